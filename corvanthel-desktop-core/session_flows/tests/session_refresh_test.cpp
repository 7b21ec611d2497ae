#include "corvanthel/session_flows/session_refresh.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/linked_session/session_credential.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "linked_session_fixture.hpp"
#include "remote_services.hpp"
#include "scratch_environment.hpp"
#include "vidudovu_roads.hpp"

namespace corvanthel {
namespace {

using namespace std::chrono_literals;
using json::Value;
using Kind = DesktopCoreError::Kind;

// The baseline the tables edit. The single family "home" goes with the application id that
// valid_session() sets: the "device native" case below accepts this pair unedited, while a sibling
// application that keeps "home" is refused.
DesktopLinkedSession refreshable() {
    DesktopLinkedSession s = test::valid_session();
    s.actor_base_url = "https://actor.example";
    s.runtime_families = {"home"};
    return s;
}

// Covers two properties: equivalent spellings of the actor URL end up as one origin in the scope,
// and the digest reacts to a change in each field edited below.
TEST(RefreshScope, DigestOverDeclarationOrderAndNormalisedActor) {
    DesktopLinkedSession s = refreshable();
    auto scope = refresh_scope(s, "p256:x963:KEY");
    ASSERT_TRUE(scope);
    // The digest is pinned as a literal. Comparing two computed digests would still pass if field
    // order or encoding changed on both sides; this line would not.
    EXPECT_EQ(*refresh_scope_digest(*scope),
              "sha256:3ce6c80fee37da853cf1dcce204c09557a3020f8f2fedd82a2c9da370a11de86");
    // Scheme and host in upper case, the default port 443, a doubled trailing slash and a single
    // one must all reduce to the same origin. Otherwise one session would yield different digests
    // depending on how its URL was written.
    for (const char* same : {"HTTPS://Actor.Example", "https://actor.example:443/",
                             "https://actor.example//", "https://actor.example/"}) {
        s.actor_base_url = same;
        auto again = refresh_scope(s, "p256:x963:KEY");
        ASSERT_TRUE(again) << same;
        EXPECT_EQ(again->actor_base_url, "https://actor.example") << same;
    }
    // An actor URL that cannot be parsed is reported as a fault of the stored session, not as a
    // separate URL error.
    s.actor_base_url = "not a url";
    EXPECT_EQ(refresh_scope(s, "k").error().kind(), Kind::InvalidStoredSession);
    // Every field is covered.
    using Edit = std::function<void(SessionRefreshScope&)>;
    // The edits act on a finished scope, after normalisation, so even the altered actor URL
    // reaches the digest as written. Nothing enumerates the struct's fields, so a field added to
    // SessionRefreshScope needs its own entry here.
    const Edit edits[] = {
        [](auto& x) { x.platform = "linux"; },
        [](auto& x) { x.application_id += "x"; },
        [](auto& x) { x.signer_identity += "x"; },
        [](auto& x) { x.app_instance_id += "x"; },
        [](auto& x) { x.app_instance_public_key += "x"; },
        [](auto& x) { x.principal_id += "x"; },
        [](auto& x) { x.actor_registration_id += "x"; },
        [](auto& x) { x.actor_base_url += "x"; },
    };
    for (const Edit& edit : edits) {
        // A fresh copy for each edit keeps the changes from piling up, so a differing digest can
        // be put down to one field.
        SessionRefreshScope changed = *scope;
        edit(changed);
        EXPECT_NE(*refresh_scope_digest(changed), *refresh_scope_digest(*scope));
    }
}

// Thirty-two bytes are 256 bits, which take 43 unpadded characters (258 bits) and leave two bits
// over in the last one. With fill 1 the last character is 'E' (000100); the "nonce leftover bits"
// case turns it into 'F' (000101), which sets one of those spare bits.
std::string b64u32(std::uint8_t fill) {
    return encoding::base64_encode(std::vector<std::uint8_t>(32, fill),
                                   encoding::Base64Alphabet::UrlSafe, encoding::Padding::Unpadded);
}

TEST(RefreshProof, EveryChallengeRule) {
    // A fixed clock makes the expiry cases exact to the nanosecond, with no tolerance for the time
    // the test takes.
    const rfc3339::Instant now = rfc3339::parse("2026-06-01T00:00:00Z")->instant;
    const std::string digest = "sha256:" + std::string(64, 'a');
    auto challenge = [&] {
        // A challenge that passes as it stands, one minute from expiry. Its id has three parts
        // split by dots: the tag "dnrf1", 32 characters and 43 characters. The body digest is the
        // same string that is later passed to refresh_proof as the expected one.
        return DeviceNativeChallenge{.contract_family = std::string(refresh_challenge_family),
                                     .contract_version = "1",
                                     .challenge_id = "dnrf1." + std::string(32, 'b') + "." +
                                                     std::string(43, 'c'),
                                     .nonce = b64u32(1),
                                     .request_method = "POST",
                                     .request_path = std::string(refresh_complete_path),
                                     .request_body_sha256 = digest,
                                     .expires_at = "2026-06-01T00:01:00Z"};
    };
    using Edit = std::function<void(DeviceNativeChallenge&)>;
    // Each row breaks or stretches a single rule. The expiry must lie after now and at most 125 s
    // ahead, so 00:02:05 passes and one nanosecond more fails. An offset is converted first:
    // 02:01:00+02:00 is 00:01:00Z and passes, whereas a time without an offset is refused.
    const struct {
        const char* name;
        Edit edit;
        bool accepted;
    } cases[] = {
        {"as issued", [](auto&) {}, true},
        {"125 s", [](auto& c) { c.expires_at = "2026-06-01T00:02:05Z"; }, true},
        {"125 s and a nanosecond", [](auto& c) { c.expires_at = "2026-06-01T00:02:05.000000001Z"; },
         false},
        {"expires now", [](auto& c) { c.expires_at = "2026-06-01T00:00:00Z"; }, false},
        {"offset", [](auto& c) { c.expires_at = "2026-06-01T02:01:00+02:00"; }, true},
        {"no offset", [](auto& c) { c.expires_at = "2026-06-01T00:01:00"; }, false},
        {"nonce padded", [](auto& c) { c.nonce += "="; }, false},
        {"nonce leftover bits", [](auto& c) { c.nonce.back() = 'F'; }, false},
        {"nonce of 31 bytes",
         [](auto& c) {
             // Thirty-one bytes encode to 42 characters: ten full triples give 40 and the last
             // byte gives two more. The text is valid base64url, so it is the decoded length that
             // is wrong.
             c.nonce = encoding::base64_encode(std::vector<std::uint8_t>(31, 1),
                                               encoding::Base64Alphabet::UrlSafe,
                                               encoding::Padding::Unpadded);
         },
         false},
        {"nonce of 33 bytes",
         [](auto& c) {
             // Thirty-three bytes divide evenly into eleven triples, giving 44 characters with no
             // spare bits, so again the length alone is at fault.
             c.nonce = encoding::base64_encode(std::vector<std::uint8_t>(33, 1),
                                               encoding::Base64Alphabet::UrlSafe,
                                               encoding::Padding::Unpadded);
         },
         false},
        {"family", [](auto& c) { c.contract_family = "vidudovu-device-native-challenge"; }, false},
        {"version", [](auto& c) { c.contract_version = "2"; }, false},
        {"second part 31",
         [](auto& c) {
             // The second part has a minimum of 32 characters, not a fixed length: 31 fails here,
             // while the 8192-byte case below passes with a far longer one.
             c.challenge_id = "dnrf1." + std::string(31, 'b') + "." + std::string(43, 'c');
         },
         false},
        {"third part 42",
         [](auto& c) {
             // The third part is fixed at 43 characters, so this row and the next try one less and
             // one more.
             c.challenge_id = "dnrf1." + std::string(32, 'b') + "." + std::string(42, 'c');
         },
         false},
        {"third part 44",
         [](auto& c) {
             c.challenge_id = "dnrf1." + std::string(32, 'b') + "." + std::string(44, 'c');
         },
         false},
        {"four parts", [](auto& c) { c.challenge_id += ".d"; }, false},
        {"dnrf2", [](auto& c) { c.challenge_id[4] = '2'; }, false},
        {"plus sign", [](auto& c) { c.challenge_id[10] = '+'; }, false},
        {"slash", [](auto& c) { c.challenge_id[10] = '/'; }, false},
        {"8192 bytes",
         [](auto& c) {
             // The tag with its dot (6), the second dot (1) and the third part (43) make 50 fixed
             // characters. Filling the middle with 8192 - 50 = 8142 therefore lands exactly on the
             // largest accepted id.
             c.challenge_id = "dnrf1." + std::string(8192 - 50, 'b') + "." + std::string(43, 'c');
         },
         true},
        {"8193 bytes",
         [](auto& c) {
             c.challenge_id = "dnrf1." + std::string(8193 - 50, 'b') + "." + std::string(43, 'c');
         },
         false},
        {"method lower case", [](auto& c) { c.request_method = "post"; }, false},
        {"path with slash", [](auto& c) { c.request_path += "/"; }, false},
        {"digest upper case",
         [&](auto& c) { c.request_body_sha256 = "sha256:" + std::string(64, 'A'); }, false},
        {"digest without prefix", [&](auto& c) { c.request_body_sha256 = std::string(64, 'a'); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceNativeChallenge ch = challenge();
        c.edit(ch);
        auto proof = refresh_proof(ch, digest, now);
        // A mismatch ends the whole test here, because reading error() from a successful proof
        // below would be invalid. The trace names the row that failed.
        ASSERT_EQ(proof.has_value(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(proof.error().kind(), Kind::InvalidStoredSession);
        }
    }
    // The exact text of the proof: six lines, each ended by a newline, the last included. The
    // nonce goes in as its encoded text, not as the decoded bytes. Any change of order or
    // separator alters the proof and must show up here.
    EXPECT_EQ(*refresh_proof(challenge(), digest, now),
              "corvanthel.device-native-session-refresh-proof.v1\nPOST\n"
              "/api/device-native/session-refresh/complete\n" +
                  challenge().challenge_id + "\n" + digest + "\n" + b64u32(1) + "\n");
}

// Decides from the session alone whether it is of a renewable kind. The application id and the
// runtime family are judged together, and exactly one family is allowed, so "home" plus
// "palavorin" fails although each is accepted with its own application.
TEST(RefreshableSessions, RenewableKinds) {
    using Edit = std::function<void(DesktopLinkedSession&)>;
    const struct {
        const char* name;
        Edit edit;
        bool renewable;
    } cases[] = {
        {"device native", [](auto&) {}, true},
        {"browser", [](auto& s) { s.auth_provider = "desktop_browser_authorization"; }, true},
        {"readmitted", [](auto& s) { s.assurance_class = "device_key_current_writer_readmitted"; },
         true},
        {"sibling",
         [](auto& s) {
             // Both members have to change together; the next row changes the application id alone
             // and is refused.
             s.application_id = "com.tessiverde.desktop.palavorin";
             s.runtime_families = {"palavorin"};
         },
         true},
        {"sibling with home",
         [](auto& s) { s.application_id = "com.tessiverde.desktop.palavorin"; }, false},
        {"two families", [](auto& s) { s.runtime_families = {"home", "palavorin"}; }, false},
        {"aligned", [](auto& s) { s.auth_provider = "lantrove_alignment_bootstrap"; }, false},
        {"other assurance", [](auto& s) { s.assurance_class = "lantrove_aligned"; }, false},
        {"other application", [](auto& s) { s.application_id = "com.tessiverde.desktop.other"; },
         false},
    };
    for (const auto& c : cases) {
        DesktopLinkedSession s = refreshable();
        c.edit(s);
        EXPECT_EQ(renewable_account_session(s), c.renewable) << c.name;
    }
}

// The account service as the refresh sees it: who the caller is and its accounts.
class CallerTransport final : public AccountServiceTransport {
  public:
    // Answers the two operations a refresh is expected to use and turns any other into an error,
    // so an added call to the account service makes the refresh fail instead of passing unnoticed.
    std::expected<Value, std::string> exchange(Value request) override {
        const std::string operation = request.value("operation", "");
        if (operation == "describe_caller") {
            ++callers;
            return Value{{"result", "caller"},
                         {"payload",
                          {{"platform", "macos"},
                           {"applicationId", std::string(test::app_id)},
                           {"appInstanceId", std::string(test::instance_id)},
                           {"signerIdentity", "team.signer"}}}};
        }
        if (operation == "list_accounts") {
            ++lists;
            // The hook runs after the count goes up and before the accounts are read, so a change
            // it makes already shows in the answer to that same listing.
            if (on_list) {
                on_list(lists);
            }
            return Value{{"result", "accounts"}, {"payload", accounts}};
        }
        return std::unexpected("unexpected " + operation);
    }
    // Empty by default: the plain refresh succeeds with no device account listed.
    Value accounts = Value::array();
    // Receives the number of the listing, counted from 1, which lets a test step in at a chosen
    // point of the refresh.
    std::function<void(int)> on_list;
    int callers = 0;
    int lists = 0;
};

// Holds one installed session together with the services that know it. A refresh does not update
// session_, so a test that refreshes twice must take over the result first.
class SessionRefreshTest : public ::testing::Test {
  protected:
    // The body runs after the members are built. The hub's origin is known only then, so it
    // replaces the placeholder URL before the session is installed and registered. The check on
    // the gateway is an EXPECT because a fatal assertion cannot be used in a constructor.
    SessionRefreshTest() {
        env_.set("HOME", home_.path());
        auto gateway = DesktopLantroveGatewayEnrollment::load_or_create_in(
            store_, test::app_id, test::instance_id, services_.trust());
        EXPECT_TRUE(gateway);
        session_.actor_base_url = services_.hub_server().origin();
        install(session_, test::test_token());
        // The service gets the session's own values, so an unedited answer agrees with what is
        // stored and the answer tests can change one member at a time.
        services_.roads().register_refreshable(
            session_.actor_registration_id,
            {{"deviceId", session_.device_id},
             {"accountSpaceId", session_.account_space_id},
             {"accountSpaceRevision", session_.account_space_revision},
             {"assuranceClass", session_.assurance_class},
             {"runtimeFamilies", session_.runtime_families}});
    }

    // Wraps the session with a token and a matching attestation and writes it to the slot that
    // stored() reads, replacing what was there. A failed ASSERT leaves this method only; the
    // calling test carries on.
    void install(const DesktopLinkedSession& session, const std::string& token) {
        auto built = DesktopInstalledSessionCredential::new_with_routing(
            token, test::attestation_for(token), session);
        ASSERT_TRUE(built) << built.error().to_string();
        ASSERT_TRUE(store_.set_validated(test::app_id, linked_session_account(test::instance_id),
                                         std::move(*built->serialize())));
    }

    std::expected<DesktopLinkedSession, DesktopCoreError>
    refresh(const std::optional<Url>& target = std::nullopt) {
        // Passes session_ as the session the caller expects to find, while the store supplies the
        // installed one. Without a target the session is renewed at its own actor; with one it is
        // to move there.
        return refresh_from_store(services_.auth_url(), session_, accounts_, store_, target,
                                  services_.trust());
    }

    [[nodiscard]] DesktopLinkedSession stored() const {
        // The view points into a temporary returned by get(), which lives until the end of this
        // full expression, so decoding has to happen inside it.
        auto loaded = DesktopInstalledSessionCredential::decode(
            store_.get(test::app_id, linked_session_account(test::instance_id))->view());
        return loaded->session();
    }

    testing::TempDir home_;
    testing::EnvGuard env_;
    testing::LocalRemoteServices services_;
    // Starts in memory; the keychain test swaps in another store, after which install() and
    // stored() follow it.
    CredentialStore store_ = CredentialStore::in_memory();
    DesktopLinkedSession session_ = refreshable();
    // Shared with the client below, so tests can still alter the accounts or the hook and read the
    // counters. It has to be declared before accounts_, which is initialised from it.
    std::shared_ptr<CallerTransport> transport_ = std::make_shared<CallerTransport>();
    DeviceAccountClient accounts_{transport_};
};

TEST_F(SessionRefreshTest, RenewsTheInstalledSession) {
    auto refreshed = refresh();
    ASSERT_TRUE(refreshed) << refreshed.error().to_string();
    // What the caller gets back and what was committed must be the same session.
    EXPECT_EQ(stored(), *refreshed);
    // Renewal moves the expiry but keeps the time of linking, which belongs to the original link.
    EXPECT_NE(refreshed->expires_at, session_.expires_at);
    EXPECT_EQ(refreshed->linked_at, session_.linked_at);
    EXPECT_EQ(refreshed->actor_base_url, services_.hub_server().origin());
    EXPECT_EQ(services_.roads().refreshes_completed(), 1u);
    // One listing at the start, then four rechecks and the commit's own.
    EXPECT_EQ(transport_->callers, 5);
    // Exact counts rather than minimums: a dropped recheck would leave the refresh successful and
    // be noticed only here.
    EXPECT_EQ(transport_->lists, 6);
    // The refreshed session refreshes again.
    session_ = *refreshed;
    // The assignment above is needed because the store now holds the renewed session, and a
    // refresh has to be given the session that is installed.
    ASSERT_TRUE(refresh());
}

// A session written by someone else during the refresh must survive, and the refresh must give up
// instead of overwriting it.
TEST_F(SessionRefreshTest, AnotherWriterMidwayWins) {
    const DesktopLinkedSession newer = [&] {
        DesktopLinkedSession s = session_;
        s.expires_at = "2099-01-01T00:00:00Z";
        return s;
    }();
    // The edit hook serves purely as a moment in time: it leaves the challenge as it is and
    // installs the newer session while the challenge is being issued.
    services_.roads().edit_refresh_challenges([&](Value&) { install(newer, test::test_token()); });
    auto refreshed = refresh();
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().kind(), Kind::InvalidStoredSession);
    EXPECT_EQ(stored(), newer);
    // Zero completions show that the change was noticed before the completing request, not just at
    // the commit.
    EXPECT_EQ(services_.roads().refreshes_completed(), 0u);
}

TEST_F(SessionRefreshTest, AccountAddedMidwayStopsTheRefresh) {
    transport_->on_list = [&](int count) {
        // The third listing falls in the middle of the rechecks, after the initial listing has
        // seen no account. The new account already appears in this third answer.
        if (count == 3) {
            transport_->accounts = Value::array({Value{{"selected", true}}});
        }
    };
    auto refreshed = refresh();
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(stored(), session_);
}

// Being renewable is not enough for this refresh: the store lookup accepts a browser session, yet
// the refresh itself refuses it, without a request to the auth server.
TEST_F(SessionRefreshTest, BrowserSessionIsRefusedAtTheSelection) {
    session_.auth_provider = "desktop_browser_authorization";
    install(session_, test::test_token());
    auto refreshable_now = refreshable_session_from_store(store_, test::app_id, test::instance_id,
                                                          test::verified_identity());
    ASSERT_TRUE(refreshable_now);
    auto refreshed = refresh();
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().kind(), Kind::InvalidStoredSession);
    EXPECT_TRUE(services_.auth_server().requests().empty());
}

TEST_F(SessionRefreshTest, AnswerWindowsAndChecks) {
    using Edit = std::function<void(Value&)>;
    const std::string actor = services_.hub_server().origin();
    // The expiry limit is seven days plus five seconds, 604,800 + 5 = 604,805 s. Those edits use
    // the real clock when the answer is made, and the time left shrinks until the client checks
    // it, so the row one second over relies on that check coming within a second.
    const struct {
        const char* name;
        Edit edit;
        bool accepted;
    } cases[] = {
        {"seven days and five seconds",
         [](Value& a) { a["expiresAt"] = rfc3339::format_utc(current_instant() + 604'805s, 3); },
         true},
        {"seven days and six seconds",
         [](Value& a) { a["expiresAt"] = rfc3339::format_utc(current_instant() + 604'806s, 3); },
         false},
        {"trailing slash on the actor", [&](Value& a) { a["actorBaseUrl"] = actor + "/"; }, true},
        {"actor with a path", [&](Value& a) { a["actorBaseUrl"] = actor + "/x"; }, false},
        {"other actor", [](Value& a) { a["actorBaseUrl"] = "https://127.0.0.1:1"; }, false},
        {"authority granted", [](Value& a) { a["lantroveAuthorityGranted"] = true; }, false},
        {"new account space, any revision",
         [](Value& a) {
             // The revision may not go down within one account space, as the next row shows. Under
             // a new space id the old revision is no yardstick, so 1 is accepted.
             a["accountSpaceId"] = "as_moved";
             a["accountSpaceRevision"] = 1;
         },
         true},
        {"revision one lower",
         [&](Value& a) { a["accountSpaceRevision"] = session_.account_space_revision - 1; }, false},
        {"registration", [](Value& a) { a["actorRegistrationId"] = "actor-reg-2"; }, false},
        {"assurance",
         [](Value& a) { a["assuranceClass"] = "device_key_current_writer_readmitted"; }, false},
        {"families", [](Value& a) { a["runtimeFamilies"] = {"home", "palavorin"}; }, false},
        {"family",
         [](Value& a) { a["contractFamily"] = "vidudovu-device-native-session-bootstrap"; }, false},
        {"member more", [](Value& a) { a["extra"] = 1; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An accepted row has replaced the stored session, so the original goes back in before
        // each run; session_ itself stays unchanged throughout.
        install(session_, test::test_token());
        // Each edit takes the place of the one before; otherwise a refused row would spoil the
        // accepted rows after it.
        services_.roads().edit_refresh_answers(c.edit);
        auto refreshed = refresh();
        ASSERT_EQ(refreshed.has_value(), c.accepted)
            << (refreshed ? "" : refreshed.error().to_string());
        if (c.accepted) {
            EXPECT_EQ(stored(), *refreshed);
        } else {
            EXPECT_EQ(refreshed.error().kind(), Kind::InvalidStoredSession);
            // A refused answer must leave the installed session exactly as it was.
            EXPECT_EQ(stored(), session_);
        }
    }
}

// The same 125 s limit as in the proof table, now through the whole refresh and against the
// running clock.
TEST_F(SessionRefreshTest, ChallengeWindowAsTheClientSeesIt) {
    services_.roads().set_refresh_challenge_lifetime(125s);
    ASSERT_TRUE(refresh());
    // Brings the expected session in line with the store, so that the second refusal comes from
    // the challenge and not from an outdated session.
    session_ = stored();
    services_.roads().set_refresh_challenge_lifetime(126s);
    auto refused = refresh();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::InvalidStoredSession);
    // Still the one completion from the first refresh: the overlong challenge was refused before
    // anything was completed.
    EXPECT_EQ(services_.roads().refreshes_completed(), 1u);
}

TEST_F(SessionRefreshTest, MoveToAnotherActorOrigin) {
    const Url target = *Url::parse("https://127.0.0.1:9/");
    services_.roads().set_refresh_destination("https://127.0.0.1:9");
    // The service already names the right destination, but the answer keeps the old assurance
    // class. A move requires the readmitted class, just as a refresh without a target refuses it
    // in the answer table.
    auto unchanged_assurance = refresh(target);
    ASSERT_FALSE(unchanged_assurance);
    EXPECT_EQ(unchanged_assurance.error().kind(), Kind::InvalidStoredSession);

    services_.roads().edit_refresh_answers(
        [](Value& a) { a["assuranceClass"] = "device_key_current_writer_readmitted"; });
    auto moved = refresh(target);
    ASSERT_TRUE(moved) << moved.error().to_string();
    // The target was given with a trailing slash; the session keeps the normalised origin.
    EXPECT_EQ(moved->actor_base_url, "https://127.0.0.1:9");
    EXPECT_EQ(moved->assurance_class, "device_key_current_writer_readmitted");

    // The same origin after normalisation is no move at all.
    session_ = *moved;
    // A target equal to the current origin is refused, not quietly treated as a plain renewal.
    auto same = refresh(*Url::parse("https://127.0.0.1:9"));
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error().kind(), Kind::InvalidStoredSession);
}

TEST_F(SessionRefreshTest, RefusedBeforeAnyRequest) {
    using Edit = std::function<void(DesktopLinkedSession&)>;
    const struct {
        const char* name;
        Edit edit;
    } cases[] = {
        {"platform ios", [](auto& s) { s.platform = "ios"; }},
        {"actor with a path", [](auto& s) { s.actor_base_url += "/hub"; }},
        {"two families", [](auto& s) { s.runtime_families = {"home", "palavorin"}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts again from the baseline, because the edits act on the fixture's own session and
        // would otherwise add up from row to row.
        session_ = refreshable();
        session_.actor_base_url = services_.hub_server().origin();
        c.edit(session_);
        install(session_, test::test_token());
        EXPECT_FALSE(refresh());
    }
    auto plain_http = refresh_from_store(*Url::parse("http://auth.test/"), session_, accounts_,
                                         store_, std::nullopt, services_.trust());
    ASSERT_FALSE(plain_http);
    // The request log runs across the whole loop, so this one check covers each row above.
    EXPECT_TRUE(services_.auth_server().requests().empty());
}

TEST_F(SessionRefreshTest, SourceAbsentMoveOverTheKeychain) {
    // Set before the store is opened. The functions under test take no store argument and find the
    // session through the keychain themselves, so the fixture's store has to be of the same kind.
    env_.set("CORVANTHEL_KEYCHAIN", "file");
    store_ = CredentialStore::keychain();
    // The constructor's gateway enrollment and session went into the in-memory store that was just
    // replaced, so both have to be set up again in this one.
    ASSERT_TRUE(DesktopLantroveGatewayEnrollment::load_or_create_in(store_, test::app_id,
                                                                    test::instance_id));
    install(session_, test::test_token());
    ASSERT_EQ(session_refresh::refreshable_session(test::app_id, test::instance_id,
                                                   test::verified_identity()),
              session_);

    // The session's own origin, however written, is no move: refused before
    // the account service is asked.
    for (const std::string& same :
         {services_.hub_server().origin(), services_.hub_server().origin() + "/"}) {
        auto refused = session_refresh::refresh_source_absent(
            services_.auth_url(), *Url::parse(same), session_, accounts_, services_.trust());
        ASSERT_FALSE(refused) << same;
        EXPECT_EQ(refused.error().kind(), Kind::InvalidStoredSession);
    }
    // Neither a caller lookup nor a listing has happened, so the comparison of origins comes
    // before any contact with the account service.
    EXPECT_EQ(transport_->callers + transport_->lists, 0);

    services_.roads().set_refresh_destination("https://127.0.0.1:9");
    services_.roads().edit_refresh_answers(
        [](Value& a) { a["assuranceClass"] = "device_key_current_writer_readmitted"; });
    auto moved = session_refresh::refresh_source_absent(services_.auth_url(),
                                                        *Url::parse("https://127.0.0.1:9/"),
                                                        session_, accounts_, services_.trust());
    ASSERT_TRUE(moved) << moved.error().to_string();
    EXPECT_EQ(moved->actor_base_url, "https://127.0.0.1:9");
    // Read back through the fixture's own keychain store, which shows that the move was committed
    // where later lookups will find it.
    EXPECT_EQ(stored(), *moved);
}

} // namespace
} // namespace corvanthel
