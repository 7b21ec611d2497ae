/*
 * Runs the desktop side of a Lantrove alignment against local services and a scriptable hub, from
 * the hub's created answer to an installed session. The fixture's begin() validates that answer
 * and stores it as a pending entry; complete() then finds the entry through the enrollment, asks
 * the hub for the state and, once approved, consumes the alignment and exchanges the assertion for
 * a session. The credential store behind instance_ is the state both steps share, so tests judge
 * an outcome by reading the pending and session entries as well as the returned status. The later
 * tests call the validators and proof-text builders directly, where exact bytes and limits matter.
 */
#include "corvanthel/gateway_enrollment/host_alignment.hpp"

#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/linked_session/session_credential.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "hub_alignment.hpp"
#include "linked_app_instance.hpp"
#include "remote_services.hpp"
#include "scratch_environment.hpp"

namespace corvanthel {
namespace {

using json::Value;
using Kind = DesktopCoreError::Kind;
using namespace std::chrono_literals;

// This id ends the pending entry's account name, selects the session entry and appears as a line
// of its own in the proof texts, so setup, lookups and expected strings must all use the same
// constant.
constexpr std::string_view instance = "align-instance-0001";

// Counts newline bytes, not lines of text. A proof text ends each field with a newline, so the
// result equals its number of fields; a last field without its newline would not be counted.
std::size_t line_count(std::string_view text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// One linked app instance that aligns itself with an approver's account.
class HostAlignment : public ::testing::Test {
  protected:
    // HOME points at the scratch directory before the instance is built, so that whatever looks it
    // up during construction finds the temporary one. enrollment_ and context_ are taken from the
    // instance and so must come after emplace.
    void SetUp() override {
        env_.set("HOME", home_.path());
        instance_.emplace(services_, instance);
        enrollment_ = &instance_->enrollment();
        context_ = instance_->context();
    }

    // Without a base the instance picks the hub address itself. A test passes one only to see how
    // a client that names its hub differently is treated.
    ActorBrokerClient client(std::optional<Url> base = std::nullopt) const {
        return instance_->client(std::move(base));
    }

    // What the begin step keeps: the hub's created alignment, checked and stored.
    DesktopPendingAlignment begin() {
        // The hub and the validation below get the same key and the same family list, because
        // validation compares both with the session in the answer and refuses a difference.
        const Value created = hub_.create(context_, enrollment_->public_key(), {"home"});
        auto pending = validate_created_desktop_alignment(
            created, client(), enrollment_->public_key(), {"home"}, current_instant());
        EXPECT_TRUE(pending) << pending.error().to_string();
        // complete() gets no alignment as an argument, so this write is what links the two steps.
        // A round may start while the entry of an earlier one is still stored, as in
        // FailuresAfterApprovalKeepThePendingAlignment, and the write must succeed then too.
        EXPECT_TRUE(store_pending_alignment(*enrollment_, *pending));
        return *pending;
    }

    std::expected<DesktopAlignmentStatus, DesktopCoreError>
    complete(std::optional<Url> base = std::nullopt) const {
        // The client leads to the hub, which knows the state and hands out the assertion, while
        // the auth URL leads to the service that exchanges the assertion for a session. That is
        // why failures can be scripted on either server.
        return complete_lantrove_alignment(client(base), *enrollment_, services_.auth_url());
    }

    std::optional<std::string> stored(std::string_view account) const {
        return instance_->entry(account);
    }
    // Gives the stored text as a whole, or nullopt when there is no entry. Comparing two results
    // therefore shows both that an entry survived and that it was not rewritten.
    std::optional<std::string> pending_entry() const {
        return stored(std::string(pending_alignment_account_prefix) + std::string(instance));
    }
    std::optional<std::string> session_entry() const {
        return stored(linked_session_account(instance));
    }

    testing::TempDir home_;
    testing::EnvGuard env_;
    testing::LocalRemoteServices services_;
    // Built from services_, so it has to stay declared after it. Members are destroyed in reverse
    // order, which takes the instance down before the hub, the services and the scratch directory.
    testing::HubAlignment hub_{services_};
    std::optional<testing::LinkedAppInstance> instance_;
    // Not owned: it points at what instance_ handed out in SetUp, so replacing or resetting
    // instance_ during a test would leave it dangling.
    const DesktopLantroveGatewayEnrollment* enrollment_ = nullptr;
    ActorAppContext context_;
};

TEST_F(HostAlignment, AwaitingLeavesTheKeychainAndApprovalGivesAReadySession) {
    const auto pending = begin();
    const auto entry = pending_entry();
    // Taken before the first poll, so the comparison holds whether or not the instance already had
    // a session: two empty results are equal as well.
    const auto linked_before = session_entry();
    ASSERT_TRUE(entry);

    // Two rounds, because a desktop that waits asks again and again: the second answer must equal
    // the first, with neither entry touched in between.
    for (int i = 0; i < 2; ++i) {
        auto status = complete();
        ASSERT_TRUE(status) << status.error().to_string();
        EXPECT_EQ(*status, desktop_alignment_status(pending, "awaiting_approval"));
        EXPECT_EQ(pending_entry(), entry);
        EXPECT_EQ(session_entry(), linked_before);
    }
    // The nonce goes into the query form-encoded; the session id as it is.
    const auto targets = hub_.status_targets();
    ASSERT_FALSE(targets.empty());
    // substr(4) drops the nonce's "rdv:" prefix, whose colon is sent as %3A: "rdv:abc" would be
    // asked for as "nonce=rdv%3Aabc". The rest of the nonce is expected to need no encoding.
    EXPECT_EQ(targets[0], std::string(alignment_sessions_path) + pending.alignment_session_id +
                              "?nonce=rdv%3A" + pending.rendezvous_nonce.substr(4));

    // From here one call to complete() does all the remaining work: it reads the approved state,
    // consumes the alignment, exchanges the assertion and installs the session.
    hub_.set_state(pending.alignment_session_id, "approved");
    auto ready = complete();
    ASSERT_TRUE(ready) << ready.error().to_string();
    EXPECT_EQ(ready->state, "session_ready");
    // Compared as exact text, so the order of the members counts too. The state reads
    // "session_ready", not the hub's "approved", and the body carries no token.
    EXPECT_EQ(ready->body(), R"({"alignmentSessionId":")" + pending.alignment_session_id +
                                 R"(","state":"session_ready","deepLink":")" + pending.deep_link +
                                 R"(","shortCode":"AB12-C3D","expiresAt":")" + pending.expires_at +
                                 R"("})");
    EXPECT_FALSE(pending_entry());
    // The count covers the whole test, so it also proves that the two polls before approval
    // exchanged nothing.
    EXPECT_EQ(hub_.exchanges(), 1U);
    // The returned status says nothing about the account, so the installed session is read back
    // from the store and decoded to check whom it belongs to.
    auto credential = DesktopInstalledSessionCredential::decode(*session_entry());
    ASSERT_TRUE(credential) << credential.error().to_string();
    EXPECT_EQ(credential->session().principal_id, hub_.account().principal_id);
    EXPECT_EQ(credential->session().account_space_id, hub_.account().account_space_id);
    EXPECT_EQ(credential->session().assurance_class, "lantrove_aligned");

    // Once consumed, the pending alignment is gone for every later call.
    auto after = complete();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind(), Kind::InvalidAlignmentBootstrap);
}

// A rejected, revoked or expired alignment is an outcome, not an error: complete() succeeds and
// reports the state, but deletes the pending entry, as the session can no longer be approved. The
// call after that finds no entry and fails with the general bootstrap error.
TEST_F(HostAlignment, EndedSessionsClearThePendingAlignment) {
    for (const std::string state : {"rejected", "revoked", "expired"}) {
        const auto pending = begin();
        hub_.set_state(pending.alignment_session_id, state);
        auto status = complete();
        ASSERT_TRUE(status) << state << ": " << status.error().to_string();
        EXPECT_EQ(status->state, state);
        EXPECT_FALSE(pending_entry()) << state;
        auto next = complete();
        ASSERT_FALSE(next) << state;
        EXPECT_EQ(next.error().to_string(),
                  "desktop Lantrove alignment bootstrap is invalid or mismatched");
    }
}

// Approval alone must not cost the user the alignment. When the consume answer is unusable or the
// exchange is refused, complete() fails but leaves the pending entry byte for byte as it was, so a
// later call still has something to work with.
TEST_F(HostAlignment, FailuresAfterApprovalKeepThePendingAlignment) {
    const struct {
        std::string name;
        std::function<void()> script;
        std::string error;
    } cases[] = {
        {"a consume answer without its assertion",
         [&] { hub_.edit_consume_answers([](Value& a) { a = Value{{"other", true}}; }); },
         "desktop Lantrove alignment bootstrap is invalid or mismatched"},
        {"an exchange refused with 403",
         [&] {
             // Scripted on the auth server, because the exchange goes there and not to the hub.
             // The consume step before it must succeed for this reply to be reached.
             services_.auth_server().reply("POST", std::string(alignment_exchange_path),
                                           {.status = 403, .body = "{}"});
         },
         "actor-hub rejected the request (403 Forbidden): Vidudovu rejected the Actor alignment "
         "assertion"},
    };
    for (const auto& c : cases) {
        const auto pending = begin();
        const auto entry = pending_entry();
        // Runs after begin(), so the scripted fault meets only what complete() does and the
        // pending entry has been created normally.
        c.script();
        hub_.set_state(pending.alignment_session_id, "approved");
        auto status = complete();
        ASSERT_FALSE(status) << c.name;
        EXPECT_EQ(status.error().to_string(), c.error) << c.name;
        EXPECT_EQ(pending_entry(), entry) << c.name;
        // An empty function takes the edit away again. Left in place, it would make the next case
        // fail at the consume step, with the first case's message, before its 403 was ever asked
        // for.
        hub_.edit_consume_answers({});
    }
}

TEST_F(HostAlignment, ExchangeAnswerDefectsInstallNothing) {
    // The token rows separate length from alphabet: 31 bytes are one too few, while 40 letters and
    // a "/" are 41 bytes, long enough, and fail for the character alone. The revision row shows
    // that the answer must repeat a revision the assertion carries; leaving it out does not count
    // as agreement.
    const struct {
        std::string name;
        std::function<void(Value&)> edit;
    } cases[] = {
        {"another account space", [](Value& a) { a["accountSpaceId"] = "as_other"; }},
        {"no revision while the assertion has one",
         [](Value& a) { a.erase("accountSpaceRevision"); }},
        {"a 31-byte token", [](Value& a) { a["accessToken"] = std::string(31, 'a'); }},
        {"a token holding /", [](Value& a) { a["accessToken"] = std::string(40, 'a') + "/"; }},
        {"another app instance", [](Value& a) { a["appInstanceId"] = "other-instance"; }},
        {"the device-account family",
         [](Value& a) { a["contractFamily"] = "vidudovu-native-session-bootstrap"; }},
    };
    for (const auto& c : cases) {
        hub_.edit_exchange_answers(c.edit);
        // Read anew in each round and compared after the failure, so a defective answer is shown
        // neither to install a session nor to damage the one that was there.
        const auto before = session_entry();
        const auto pending = begin();
        hub_.set_state(pending.alignment_session_id, "approved");
        auto status = complete();
        ASSERT_FALSE(status) << c.name;
        EXPECT_EQ(status.error().kind(), Kind::InvalidAlignmentBootstrap) << c.name;
        EXPECT_EQ(session_entry(), before) << c.name;
    }
    // 32 bytes of letters and "~" pass.
    hub_.edit_exchange_answers([](Value& a) {
        // 31 letters and the "~" make exactly 32 bytes, the shortest token accepted, next to the
        // 31-byte row refused above.
        a["accessToken"] = std::string(31, 'a') + "~";
        a.erase("routingAttestation"); // it paired with the token the service issued
    });
    const auto pending = begin();
    hub_.set_state(pending.alignment_session_id, "approved");
    auto status = complete();
    ASSERT_TRUE(status) << status.error().to_string();
}

TEST_F(HostAlignment, TheClientMustNameTheHubThatCreatedTheAlignment) {
    const auto pending = begin();
    EXPECT_EQ(pending.actor_base_url, services_.hub_server().origin());
    // Trailing slashes do not count when the client's base is compared with the stored one, so the
    // origin followed by "///" still matches. The hub has approved nothing, so this successful
    // call leaves the entry for the next one.
    auto slashes = complete(*Url::parse(services_.hub_server().origin() + "///"));
    ASSERT_TRUE(slashes) << slashes.error().to_string();
    auto other = complete(*Url::parse("https://localhost:1/"));
    ASSERT_FALSE(other);
    // The kind is that of a mismatched alignment, not of a failed connection. The entry must
    // survive, since a client with the right base can still complete it.
    EXPECT_EQ(other.error().kind(), Kind::InvalidAlignmentBootstrap);
    EXPECT_TRUE(pending_entry());
}

TEST_F(HostAlignment, PendingEntryLifecycle) {
    clear_pending_alignment(*enrollment_); // nothing stored: nothing happens
    auto missing = load_pending_alignment(*enrollment_);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), Kind::InvalidAlignmentBootstrap);

    const auto pending = begin();
    auto loaded = load_pending_alignment(*enrollment_);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, pending);
    // Past its expiry it is deleted by the first load.
    auto expired = load_pending_alignment(*enrollment_, current_instant() + 301s);
    // The load is told a time 301 seconds ahead, which spares the test a wait. It holds as long as
    // the alignment that begin() creates expires before then.
    ASSERT_FALSE(expired);
    EXPECT_FALSE(pending_entry());

    // The cases below write to this account directly, because text that is malformed on purpose
    // cannot come from store_pending_alignment.
    const std::string account =
        std::string(pending_alignment_account_prefix) + std::string(instance);
    // Made from the copy in memory, as the stored entry has just been deleted. It is the valid
    // text that the first case spoils: its closing brace is cut off and one more member is added
    // before a new one.
    auto text = *write_desktop_pending_alignment(pending);
    // kept covers two results that must agree: a text that loads stays stored, and one that does
    // not load is deleted by the attempt. The array form, with the values in the order of the
    // members, counts as valid.
    const struct {
        std::string name;
        std::string text;
        bool kept;
    } cases[] = {
        {"an extra member", text.substr(0, text.size() - 1) + R"(,"extra":1})", false},
        {"a link without its query",
         [&] {
             auto p = pending;
             // The writer still produces text for a link cut down to its prefix, so it is the load
             // that has to refuse it.
             p.deep_link = std::string(alignment_deep_link_prefix);
             return *write_desktop_pending_alignment(p);
         }(),
         false},
        {"another contract",
         [&] {
             auto p = pending;
             p.contract = "corvanthel.desktop.pending-lantrove-alignment.v2";
             return *write_desktop_pending_alignment(p);
         }(),
         false},
        {"not JSON", "{", false},
        {"the array form",
         *json::write_compact(
             Value::array({pending.contract, pending.actor_base_url, pending.alignment_session_id,
                           pending.rendezvous_nonce, pending.deep_link, pending.short_code,
                           pending.expires_at, pending.runtime_families})),
         true},
    };
    for (const auto& c : cases) {
        // Each write replaces what the case before left under the account, so the cases do not
        // depend on one another.
        ASSERT_TRUE(instance_->store().set_validated(desktop_application_id, account,
                                                     crypto::SecureBuffer(c.text)));
        EXPECT_EQ(load_pending_alignment(*enrollment_).has_value(), c.kept) << c.name;
        EXPECT_EQ(pending_entry().has_value(), c.kept) << c.name;
    }
}

TEST_F(HostAlignment, CreatedAlignmentChecks) {
    const Value created = hub_.create(context_, enrollment_->public_key(), {"home"}, 300s);
    const auto key = enrollment_->public_key();
    // Despite its name this is the moment of expiry, not the present. All times below are counted
    // back from it, which makes the limits exact and independent of the clock.
    const auto now = *rfc3339::parse(created["session"]["expiresAt"].get<std::string>());
    auto check = [&](const Value& answer, rfc3339::Instant at) {
        return validate_created_desktop_alignment(answer, client(), key, {"home"}, at);
    };
    // 300 seconds before expiry is the earliest moment at which an answer is accepted, as the
    // lifetime may be at most 300 seconds.
    auto ok = check(created, now.instant - 300s);
    ASSERT_TRUE(ok) << ok.error().to_string();
    // Every reserved byte of the signature and the nonce's ":" are percent-encoded.
    EXPECT_NE(ok->deep_link.find("&nonce=rdv%3A"), std::string::npos);
    // The raw signature here is "ab+/cd==": "+" becomes %2B, "/" becomes %2F and each "=" becomes
    // %3D. Unescaped, a "+" in a query could be read as a space.
    EXPECT_TRUE(ok->deep_link.ends_with("&signature=ab%2B%2Fcd%3D%3D"));
    EXPECT_TRUE(ok->deep_link.starts_with("corvanthel://lantrove-align?sessionId=als_"));

    // The three moments just outside the window: 301 seconds left is too long, and at the expiry
    // itself no time is left, so that moment counts as expired already.
    for (const auto at : {now.instant - 301s, now.instant, now.instant + 1s}) {
        EXPECT_FALSE(check(created, at));
    }
    // Most rows fail with the default kind. A session that is no object and an identity that
    // cannot be read keep kinds of their own, so a caller can tell them from a mismatch. Together
    // the short-code rows ask for exactly eight characters, with neither lower case nor spaces.
    const struct {
        std::string name;
        std::function<void(Value&)> edit;
        Kind kind = Kind::InvalidAlignmentBootstrap;
    } refused[] = {
        {"a fourth member", [](Value& a) { a["extra"] = 1; }},
        {"an eleventh rendezvous member", [](Value& a) { a["rendezvous"]["extra"] = "x"; }},
        {"a session that is no object", [](Value& a) { a["session"] = 1; },
         Kind::InvalidStoredSession},
        {"a lower-case short code", [](Value& a) { a["shortCode"] = "ab12-c3d"; }},
        {"a 7-character short code", [](Value& a) { a["shortCode"] = "AB12-C3"; }},
        {"a 9-character short code", [](Value& a) { a["shortCode"] = "AB12-C3DE"; }},
        {"a short code with a space", [](Value& a) { a["shortCode"] = "AB12 C3D"; }},
        {"awaiting with a challenge",
         [](Value& a) { a["session"]["consumeChallenge"] = "cch_1234"; }},
        {"a member outside the 24", [](Value& a) { a["session"]["note"] = "x"; }},
        {"other families", [](Value& a) { a["session"]["runtimeFamilies"] = {"home", "other"}; }},
        {"a session for another key",
         [](Value& a) { a["session"]["targetPublicKeyHash"] = std::string(64, '0'); }},
        {"a rendezvous for another session",
         [](Value& a) { a["rendezvous"]["alignmentSessionId"] = "als_other"; }},
        {"an unreadable identity",
         [](Value& a) { a["session"]["targetApplicationIdentity"] = "macos"; },
         Kind::InvalidActorHubContract},
    };
    for (const auto& c : refused) {
        auto answer = created;
        c.edit(answer);
        // The same moment at which the unedited answer passed, so a refusal can only come from the
        // edit.
        auto result = check(answer, now.instant - 300s);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind(), c.kind) << c.name << ": " << result.error().to_string();
    }
    // Shows where the checks stop. Hyphens in a short code have no fixed place, and a challenge
    // that is not an identifier, such as the number 7, counts as no challenge, whereas the
    // readable "cch_1234" is refused while approval is awaited.
    const struct {
        std::string name;
        std::function<void(Value&)> edit;
    } accepted[] = {
        {"eight hyphens", [](Value& a) { a["shortCode"] = "--------"; }},
        {"a challenge that is no identifier",
         [](Value& a) { a["session"]["consumeChallenge"] = 7; }},
        {"without the decision times", [](Value& a) { a["session"].erase("consumeChallenge"); }},
    };
    for (const auto& c : accepted) {
        auto answer = created;
        c.edit(answer);
        EXPECT_TRUE(check(answer, now.instant - 300s)) << c.name;
    }
}

TEST_F(HostAlignment, SessionStatesAndTheirChallenge) {
    const Value created = hub_.create(context_, enrollment_->public_key(), {"home"});
    const Value& session = created["session"];
    // The expected id and expiry are taken from the session itself, so these two comparisons hold
    // and only the state and its challenge decide.
    auto check = [&](const Value& s) {
        return validate_desktop_alignment_session(s, context_, enrollment_->public_key(), {"home"},
                                                  s["alignmentSessionId"].get<std::string>(),
                                                  s["expiresAt"].get<std::string>());
    };
    // Approved and consumed need a challenge that reads as an identifier, for which "c" does not
    // do; rejected must not have one. The 7 beside revoked counts as absent. "pending" is not a
    // state the desktop knows. A nullopt leaves the hub's own value in place.
    const struct {
        std::string state;
        std::optional<Value> challenge;
        bool valid;
    } cases[] = {
        {"approved", Value("cch_1234"), true}, {"approved", std::nullopt, false},
        {"consumed", Value("cch_1234"), true}, {"consumed", Value("c"), false},
        {"rejected", std::nullopt, true},      {"rejected", Value("cch_1234"), false},
        {"revoked", Value(7), true},           {"expired", std::nullopt, true},
        {"pending", std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto s = session;
        s["state"] = c.state;
        if (c.challenge) {
            s["consumeChallenge"] = *c.challenge;
        }
        EXPECT_EQ(check(s).has_value(), c.valid) << c.state;
    }
}

TEST_F(HostAlignment, ProofTexts) {
    // Both texts end with the family list, so the single family "home" gives exactly one closing
    // line in each.
    const std::vector<std::string> home{"home"};
    auto creation =
        alignment_creation_text(*enrollment_, {.client_nonce = "nonce\x01",
                                               .initiator_surface = "desktop_corvanthel",
                                               .approver_surface = "mobile_corvanthel",
                                               .platform = "macos",
                                               .signer_identity = "signer-identity-1",
                                               .audience = "corvanthel-rt-vidudovu",
                                               .expires_at = "2026-12-14T09:05:00Z",
                                               .runtime_families = home});
    ASSERT_TRUE(creation);
    // One field a line, the contract name first. The instance id, application id and public key
    // come from the enrollment and not from the caller's input. The control byte in the nonce
    // passes unchanged; only a newline would disturb the layout.
    EXPECT_EQ(*creation, "corvanthel.lantrove.alignment-create-proof.v1\nnonce\x01\n"
                         "desktop_corvanthel\nmobile_corvanthel\nalign_account\n" +
                             std::string(instance) + "\nmacos\n" +
                             std::string(desktop_application_id) + "\nsigner-identity-1\n" +
                             enrollment_->public_key() +
                             "\ncorvanthel-rt-vidudovu\n2026-12-14T09:05:00Z\nhome\n");
    EXPECT_EQ(line_count(*creation), 13U);

    auto consumption =
        alignment_consumption_text(*enrollment_, {.alignment_session_id = "als_1",
                                                  .rendezvous_nonce_hash = "abc",
                                                  .audience = "corvanthel-rt-vidudovu",
                                                  .consume_challenge = "cch_1",
                                                  .expires_at = "2026-12-14T09:05:00Z",
                                                  .runtime_families = home});
    ASSERT_TRUE(consumption);
    EXPECT_EQ(*consumption, "corvanthel.lantrove.alignment-consume-proof.v1\nals_1\nabc\n" +
                                std::string(instance) + "\n" + enrollment_->public_key() +
                                "\ncorvanthel-rt-vidudovu\ncch_1\n2026-12-14T09:05:00Z\nhome\n");
    EXPECT_EQ(line_count(*consumption), 9U);

    // No family at all, one of two characters, one of 129 and one with a slash: each makes the
    // builder return an error instead of a text that could be signed.
    const std::vector<std::vector<std::string>> bad_families = {
        {}, {"ab"}, {std::string(129, 'a')}, {"a/b"}};
    for (const auto& families : bad_families) {
        EXPECT_FALSE(alignment_consumption_text(*enrollment_, {.alignment_session_id = "als_1",
                                                               .rendezvous_nonce_hash = "abc",
                                                               .audience = "a",
                                                               .consume_challenge = "c",
                                                               .expires_at = "e",
                                                               .runtime_families = families}));
    }
    // A newline inside a field would add a line and shift those after it, so different inputs
    // could give the same signed text. The builder refuses it instead of escaping it.
    EXPECT_FALSE(alignment_consumption_text(*enrollment_, {.alignment_session_id = "als\n1",
                                                           .rendezvous_nonce_hash = "abc",
                                                           .audience = "a",
                                                           .consume_challenge = "c",
                                                           .expires_at = "e",
                                                           .runtime_families = home}));
    // An empty field is refused here, although it would keep its line. The exchange text below
    // does allow an empty account space id.
    EXPECT_FALSE(alignment_consumption_text(*enrollment_, {.alignment_session_id = "als_1",
                                                           .rendezvous_nonce_hash = "",
                                                           .audience = "a",
                                                           .consume_challenge = "c",
                                                           .expires_at = "e",
                                                           .runtime_families = home}));
    // The signature is deterministic: the same text gives the same bytes.
    EXPECT_EQ(enrollment_->sign(*consumption), enrollment_->sign(*consumption));
}

TEST_F(HostAlignment, ExchangeTextFromAnAssertion) {
    // The assertion holds neither the app instance nor its public key; the payload takes both from
    // the enrollment, which binds the exchange to this installation. The account space id is empty
    // on purpose.
    Value assertion = {{"alignmentSessionId", "als_1"},
                       {"accountSpaceId", ""},
                       {"accountSpaceRevision", 12},
                       {"actorRegistrationId", "areg_1"},
                       {"audience", "corvanthel-rt-vidudovu"},
                       {"actorRuntimeId", "actor-runtime-main"},
                       {"actorSignature", "c2ln"},
                       {"expiresAt", "2026-12-14T09:05:00Z"},
                       {"runtimeFamilies", {"home"}}};
    auto text = alignment_exchange_payload(*enrollment_, assertion);
    ASSERT_TRUE(text);
    // The empty account space id keeps its place as a blank line between "als_1" and "12". The
    // revision is written in decimal, and the actor's signature is part of the signed text.
    EXPECT_EQ(*text, "corvanthel.vidudovu.alignment-exchange.v1\nals_1\n\n12\nareg_1\n" +
                         std::string(instance) + "\n" + enrollment_->public_key() +
                         "\ncorvanthel-rt-vidudovu\nactor-runtime-main\nc2ln\n"
                         "2026-12-14T09:05:00Z\nhome\n");
    // A revision has to be a whole number above zero: 0, a negative number and a fraction are
    // refused, not rounded or left out.
    for (const Value& revision : {Value(0), Value(-3), Value(1.5)}) {
        auto a = assertion;
        a["accountSpaceRevision"] = revision;
        EXPECT_FALSE(alignment_exchange_payload(*enrollment_, a)) << revision.dump();
    }
    // One entry that is no string spoils the whole list. Skipping it would sign a list of families
    // other than the one in the assertion.
    assertion["runtimeFamilies"] = {"home", 3};
    EXPECT_FALSE(alignment_exchange_payload(*enrollment_, assertion));
}

} // namespace
} // namespace corvanthel
