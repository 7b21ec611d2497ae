/*
 * Checks device-native linking, where an installation gets a session with its own key and no
 * browser, from the smallest parts up to the whole road. The first tests cover the strict readers,
 * the token and identifier forms, the presence metadata, the admission work and the challenge
 * rules, with the time passed in where it matters. The fixture tests then run the road itself: the
 * client posts for a challenge, checks it, posts its proof, checks the answer and stores the
 * session. Most tables start from one valid value and change a single thing per case, so a refusal
 * can be traced to its edit.
 */
#include "corvanthel/gateway_enrollment/device_native.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/linked_session/session_credential.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "linked_session_fixture.hpp"
#include "remote_services.hpp"
#include "scratch_environment.hpp"

namespace corvanthel {
namespace {

using namespace std::chrono_literals;
using encoding::Base64Alphabet;
using encoding::Padding;
using json::Value;
using Kind = DesktopCoreError::Kind;

// Without padding 32 bytes give 43 characters: ten groups of three bytes make 40, and the two
// bytes left over make three more.
std::string b64u(const std::vector<std::uint8_t>& bytes) {
    return encoding::base64_encode(bytes, Base64Alphabet::UrlSafe, Padding::Unpadded);
}

// Builds tag, middle and last part, joined by dots. The defaults make a valid token, with the
// shortest middle accepted, 32 characters, and a last part of 43, so a test can vary one part
// alone.
std::string token(std::size_t middle = 32, std::string_view last = std::string(43, 'c')) {
    return std::string(challenge_token_tag) + "." + std::string(middle, 'b') + "." +
           std::string(last);
}

// Good enough for the readers, which judge only the form. The digest and the expiry do not fit any
// real request, so the rule checks further down replace both.
Value challenge_json() {
    return {{"contractFamily", "vidudovu-device-native-challenge"},
            {"contractVersion", "1"},
            {"challengeId", token()},
            {"nonce", b64u(std::vector<std::uint8_t>(32, 1))},
            {"requestMethod", "POST"},
            {"requestPath", "/actor/device-native-memberships"},
            {"requestBodySha256", "sha256:" + std::string(64, '0')},
            {"expiresAt", "2026-06-01T00:01:00Z"}};
}

// The routing attestation is made for the same token the answer carries. The four presence members
// are there but empty, which means that no presence is claimed; having only some of them filled
// would be invalid.
Value bootstrap_json() {
    return {{"contractFamily", "vidudovu-device-native-session-bootstrap"},
            {"contractVersion", "1"},
            {"principalId", "principal-1"},
            {"accountSpaceId", "as_space"},
            {"accountSpaceRevision", 1},
            {"actorRegistrationId", "actor-reg-1"},
            {"deviceCredentialId", "dnc_1234"},
            {"accessToken", test::test_token()},
            {"routingAttestation", test::attestation_for(test::test_token())},
            {"deviceId", "device-1"},
            {"appInstanceId", std::string(test::instance_id)},
            {"applicationId", std::string(test::app_id)},
            {"platform", "macos"},
            {"signerIdentity", "signer-1"},
            {"assuranceClass", "device_key_unattested_desktop"},
            {"runtimeFamilies", {"home"}},
            {"lantroveAuthorityGranted", false},
            {"lantroveHostPresencePublicKey", ""},
            {"lantroveHostPresenceProvider", ""},
            {"lantroveHostPresenceAssuranceClass", ""},
            {"lantroveHostPresenceVerifiedAt", ""},
            {"expiresAt", "2100-01-01T00:00:00Z"}};
}

std::string text(const Value& value) {
    return *json::write_compact(value);
}

TEST(DeviceNativeRecords, ReadersAreStrict) {
    using Edit = std::function<void(Value&)>;
    // An unknown member is refused even when it is null. The two optional members differ: either
    // may be missing, but null is accepted only for the credential id. Revision 0 passes here
    // because the reader checks just the type; the road refuses it later as an invalid session.
    const struct {
        const char* name;
        bool challenge; // else the session bootstrap
        Edit edit;
        bool accepted;
    } cases[] = {
        {"challenge as sent", true, [](Value&) {}, true},
        {"challenge with an unknown null member", true, [](Value& v) { v["extra"] = nullptr; },
         false},
        {"challenge version as a number", true, [](Value& v) { v["contractVersion"] = 1; }, false},
        {"challenge without its nonce", true, [](Value& v) { v.erase("nonce"); }, false},
        {"answer as sent", false, [](Value&) {}, true},
        {"answer with an unknown member", false, [](Value& v) { v["extra"] = nullptr; }, false},
        {"answer without credential id and routing", false,
         [](Value& v) {
             // Both optional members are dropped together, and the answer still has to be read.
             v.erase("deviceCredentialId");
             v.erase("routingAttestation");
         },
         true},
        {"null credential id", false, [](Value& v) { v["deviceCredentialId"] = nullptr; }, true},
        {"null routing attestation", false, [](Value& v) { v["routingAttestation"] = nullptr; },
         false},
        {"revision -1", false, [](Value& v) { v["accountSpaceRevision"] = -1; }, false},
        {"revision 1.5", false, [](Value& v) { v["accountSpaceRevision"] = 1.5; }, false},
        {"revision text", false, [](Value& v) { v["accountSpaceRevision"] = "1"; }, false},
        {"revision 0 is read", false, [](Value& v) { v["accountSpaceRevision"] = 0; }, true},
        {"authority granted as text", false,
         [](Value& v) { v["lantroveAuthorityGranted"] = "false"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The value goes through its text form, so the parser is tested along with the reader.
        Value value = c.challenge ? challenge_json() : bootstrap_json();
        c.edit(value);
        const bool read = c.challenge
                              ? read_device_native_challenge_text(text(value)).has_value()
                              : read_device_native_session_bootstrap_text(text(value)).has_value();
        EXPECT_EQ(read, c.accepted);
    }
    // The same reader without the text step. A credential id that is present is kept, and a null
    // one becomes none, just like a missing one.
    auto absent = read_device_native_session_bootstrap(bootstrap_json());
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->device_credential_id, "dnc_1234");
    Value null_id = bootstrap_json();
    null_id["deviceCredentialId"] = nullptr;
    EXPECT_FALSE(read_device_native_session_bootstrap(null_id)->device_credential_id);
}

TEST(DeviceNativeRecords, ArrayFormAndTextRules) {
    Value array = Value::array();
    for (const char* key : {"contractFamily", "contractVersion", "challengeId", "nonce",
                            "requestMethod", "requestPath", "requestBodySha256", "expiresAt"}) {
        // In the array form the position takes the place of the name, so this order is part of the
        // format. Swapping two keys would put a value into the wrong field without any sign of it,
        // as they are all texts.
        array.push_back(challenge_json()[key]);
    }
    auto whole = read_device_native_challenge(array);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole, read_device_native_challenge(challenge_json()));
    // Seven elements are left. The reader refuses them and does not fill in a default, and its
    // message names the struct and the eight elements it wanted.
    array.erase(array.size() - 1);
    auto short_array = read_device_native_challenge(array);
    ASSERT_FALSE(short_array);
    EXPECT_NE(short_array.error().message.find("struct DeviceNativeChallenge with 8 elements"),
              std::string::npos);
    // The session answer has 22 members, and the count in the message must say so even when just
    // one element was sent.
    auto short_answer = read_device_native_session_bootstrap(Value::array({"x"}));
    ASSERT_FALSE(short_answer);
    EXPECT_NE(short_answer.error().message.find("struct DeviceNativeSessionBootstrap with 22"),
              std::string::npos);
    // A plain text is neither an object nor an array, and the message still has to name the struct
    // that was expected.
    auto other = read_device_native_challenge(Value("text"));
    ASSERT_FALSE(other);
    EXPECT_NE(other.error().message.find("struct DeviceNativeChallenge"), std::string::npos);

    const std::string body = text(challenge_json());
    // White space after the value is allowed, anything else is not, so a second value cannot hide
    // behind the first.
    EXPECT_TRUE(read_device_native_challenge_text(body + " \t\r\n"));
    EXPECT_FALSE(read_device_native_challenge_text(body + "x"));
    std::string repeated = body;
    // Position 1 is right behind the opening brace, so the nonce now stands in the object twice.
    // The reader must refuse this, as picking the first or the last would let two readers see
    // different challenges.
    repeated.insert(1, R"("nonce":"x",)");
    EXPECT_FALSE(read_device_native_challenge_text(repeated));
}

TEST(DeviceNativeRecords, TokenAndIdentifierForms) {
    // The middle part may have 32 to 3900 characters, and each end is tested together with its
    // neighbour outside. The cases with "+" and "/" keep the last part at 43 characters, so only
    // the alphabet can be the reason for the refusal.
    const struct {
        std::string text;
        bool token;
    } tokens[] = {
        {token(), true},
        {token(3900), true},
        {token() + ".", false},
        {token(31), false},
        {token(3901), false},
        {token(32, std::string(42, 'c') + "+"), false},
        {token(32, std::string(42, 'c') + "/"), false},
        {token(32, std::string(44, 'c')), false},
        {"vdct2." + std::string(32, 'b') + "." + std::string(43, 'c'), false},
    };
    for (const auto& t : tokens) {
        // Cut to 60 characters because the longest tokens have several thousand; the beginning is
        // enough to find the case.
        SCOPED_TRACE(t.text.substr(0, 60));
        EXPECT_EQ(is_device_native_challenge_token(t.text), t.token);
    }
    // The shortest accepted id here has three characters and the longest has as many as the second
    // argument allows, 256. "_" is refused at the start, while "@", "+" and ":" may stand further
    // in.
    const struct {
        std::string text;
        bool valid;
    } ids[] = {{"a@b", true},
               {"a+b:c", true},
               {"ab", false},
               {std::string(256, 'a'), true},
               {std::string(257, 'a'), false},
               {"_ab", false},
               {"a b", false}};
    for (const auto& id : ids) {
        SCOPED_TRACE(id.text.substr(0, 20));
        EXPECT_EQ(is_device_native_identifier(id.text, 256), id.valid);
    }
}

TEST(DeviceNativeRecords, PresenceMetadata) {
    const auto now = test::test_now();
    auto host_key = crypto::p256_generate();
    auto app_key = crypto::p256_generate();
    ASSERT_TRUE(host_key && app_key);
    // An uncompressed P-256 point has 65 bytes, that is 21 groups of three and two bytes over, so
    // its padded base64 ends in one "=". The last case of the table cuts off exactly that
    // character.
    const std::string host_text =
        "p256:x963:" + encoding::base64_encode(*crypto::p256_public_key(*host_key));
    const std::string app_text =
        "p256:x963:" + encoding::base64_encode(*crypto::p256_public_key(*app_key));
    // Times are given relative to now, so the results do not depend on when the test runs.
    auto at = [&](std::chrono::seconds offset) { return rfc3339::format_utc(now + offset); };
    using Edit = std::function<void(DeviceNativeSessionBootstrap&)>;
    // The four presence members belong together: all empty or all valid. The verification time may
    // lie a little ahead, to allow for clocks that differ: 4 s pass and 6 s do not. There is no
    // limit on its age, as the case from a year ago shows.
    const struct {
        const char* name;
        Edit edit;
        bool valid;
    } cases[] = {
        {"all four empty", [](auto& a) { a.lantrove_host_presence_public_key.clear(); }, true},
        {"complete", [](auto&) {}, true},
        {"provider only",
         [](auto& a) {
             // Three of the four are emptied and the provider stays, which is neither "none" nor
             // "complete".
             a.lantrove_host_presence_public_key.clear();
             a.lantrove_host_presence_assurance_class.clear();
             a.lantrove_host_presence_verified_at.clear();
         },
         false},
        {"gateway key as presence key",
         [&](auto& a) { a.lantrove_host_presence_public_key = app_text; }, false},
        {"provider and class swapped",
         [](auto& a) {
             // After the swap no member is empty, so a check that only looks for missing values
             // would let this pass. Each text has to match in its own place.
             std::swap(a.lantrove_host_presence_provider, a.lantrove_host_presence_assurance_class);
         },
         false},
        {"verified 4 s ahead", [&](auto& a) { a.lantrove_host_presence_verified_at = at(4s); },
         true},
        {"verified 6 s ahead", [&](auto& a) { a.lantrove_host_presence_verified_at = at(6s); },
         false},
        {"verified a year ago",
         [&](auto& a) { a.lantrove_host_presence_verified_at = at(-86400s * 365); }, true},
        {"key with its padding removed",
         [&](auto& a) { a.lantrove_host_presence_public_key.pop_back(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceNativeSessionBootstrap answer;
        // The setup depends on the case name. If that name is changed only in the table, the other
        // three members get filled here, and the case then tests an incomplete set instead of an
        // empty one.
        const bool clear_all = std::string_view(c.name) == "all four empty";
        if (!clear_all) {
            answer.lantrove_host_presence_public_key = host_text;
            answer.lantrove_host_presence_provider = std::string(presence_provider_name);
            answer.lantrove_host_presence_assurance_class = std::string(presence_assurance_class);
            answer.lantrove_host_presence_verified_at = at(0s);
        }
        c.edit(answer);
        // The first argument is the gateway's public key, against which the presence key is
        // compared. The two must differ, or the presence would add nothing to the key already in
        // use.
        EXPECT_EQ(answer.valid_presence_metadata(app_text, now), c.valid);
    }
}

// The last value is not a real key. The work and the digest take it as text, so any fixed string
// will do.
const DeviceNativeScope scope{"macos", "com.tessiverde.desktop.corvanthel", "signer-1",
                              "desktop-instance-0001", "p256:x963:AAAA"};

TEST(AdmissionWork, FirstCounterWithEighteenZeroBitsWins) {
    // Two zero bytes give 16 bits and 0x3F, binary 00111111, gives two more, 18 in all. That is
    // exactly the amount the admission work needs.
    EXPECT_EQ(leading_zero_bits(crypto::Sha256Digest{0, 0, 0x3F}), 18u);
    EXPECT_EQ(leading_zero_bits(crypto::Sha256Digest{0x80}), 0u);
    // A digest of zeros has no set bit to stop at, so the count must end at 256 and not run past
    // the last byte.
    EXPECT_EQ(leading_zero_bits(crypto::Sha256Digest{}), 256u);

    // The second start is 2^128 - 6, so only six candidates are left before the count wraps to 0.
    // About 2^18 tries are needed on average, so this search practically always crosses the wrap.
    const unsigned __int128 starts[] = {0, ~static_cast<unsigned __int128>(0) - 5};
    for (const auto start : starts) {
        auto work = device_native_admission_work_from(scope, start, 29'650'000);
        ASSERT_TRUE(work);
        // The minute goes in as a number and comes back as decimal text, which is the form it has
        // in the hashed text.
        EXPECT_EQ(work->issued_at_minute, "29650000");
        // 32 hex digits are 16 bytes, the full width of the 128-bit counter, with leading zeros
        // kept.
        EXPECT_EQ(work->nonce.size(), 32u);
        EXPECT_TRUE(admission_work_holds(scope, *work));
        auto nonce = encoding::hex_decode(work->nonce);
        ASSERT_TRUE(nonce);
        unsigned __int128 found = 0;
        for (std::uint8_t byte : *nonce) {
            // Reads the bytes with the highest first, which is also how the search writes its
            // counter; the other order would make the loop below start or stop at the wrong place.
            found = (found << 8) | byte;
        }
        // Every earlier candidate falls short; the count wraps past 2^128 - 1.
        for (unsigned __int128 candidate = start; candidate != found; ++candidate) {
            // The decoded nonce only serves as a buffer of 16 bytes, and the loop overwrites all
            // of them. The byte at index 15 gets the lowest eight bits, with shift 0, and the one
            // at index 0 gets the highest, with shift 120.
            auto earlier = *encoding::hex_decode(work->nonce);
            for (int i = 15; i >= 0; --i) {
                earlier[static_cast<std::size_t>(i)] =
                    static_cast<std::uint8_t>(candidate >> (8 * (15 - i)));
            }
            // Hashes each candidate again from the start up to the found one, so a search that
            // skips a solution fails here. The loop ends on equality and not on "less than",
            // because after a wrap the found value is smaller than the start.
            ASSERT_LT(leading_zero_bits(crypto::sha256(
                          admission_text(scope, "29650000", encoding::hex_encode_lower(earlier)))),
                      18u);
        }
    }
    auto text = admission_text(scope, "1", std::string(32, '0'));
    // Eight lines, each closed by a line feed: the tag, the five scope values, the minute and the
    // nonce. The last line feed belongs to the hashed text too.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8);
    EXPECT_TRUE(text.starts_with("corvanthel.device-native-desktop-admission-work.v1\nmacos\n"));
    EXPECT_TRUE(text.ends_with("\n1\n" + std::string(32, '0') + "\n"));
}

TEST(DeviceNativeChallengeChecks, EachRuleInTurn) {
    const auto now = test::test_now();
    const std::string digest = *device_native_scope_digest(scope);
    // The same five members and values, but written through a JSON value, which puts them in an
    // order of its own. The digest depends on the order of the members, so this one must not be
    // accepted in place of the real one.
    const std::string sorted_digest = sha256_reference(
        *json::write_compact(Value{{"platform", scope.platform},
                                   {"applicationId", scope.application_id},
                                   {"signerIdentity", scope.signer_identity},
                                   {"appInstanceId", scope.app_instance_id},
                                   {"appInstancePublicKey", scope.app_instance_public_key}}));
    // Takes the readable challenge and makes it fit: the digest of this scope, and an expiry 60 s
    // ahead, well inside the limit.
    auto good = [&] {
        auto c = *read_device_native_challenge(challenge_json());
        c.request_body_sha256 = digest;
        c.expires_at = rfc3339::format_utc(now + 60s);
        return c;
    };
    // 43 characters hold 258 bits, two more than 32 bytes need, so the last character has two
    // spare low bits that must be zero. "B" stands for 000001 and sets one of them. A lenient
    // decoder would still return 32 bytes, and one nonce could then be written in several ways.
    std::vector<std::uint8_t> thirty_two(32, 0xFB);
    std::string spare = b64u(thirty_two);
    spare.back() = 'B'; // "-" with a spare bit set at the end
    using Edit = std::function<void(DeviceNativeChallenge&)>;
    // The expiry must be later than now and at most 125 s ahead. Exactly 125 s passes, and one
    // nanosecond more does not, so the comparison must not round to whole seconds. The boundary
    // cases write nine decimals for that reason.
    const struct {
        const char* name;
        Edit edit;
        bool accepted;
    } cases[] = {
        {"as issued", [](auto&) {}, true},
        {"expires in exactly 125 s",
         [&](auto& c) { c.expires_at = rfc3339::format_utc(now + 125s, 9); }, true},
        {"125 s and 1 ns",
         [&](auto& c) { c.expires_at = rfc3339::format_utc(now + 125s + 1ns, 9); }, false},
        {"126 s", [&](auto& c) { c.expires_at = rfc3339::format_utc(now + 126s); }, false},
        {"expires now", [&](auto& c) { c.expires_at = rfc3339::format_utc(now, 9); }, false},
        {"already past", [&](auto& c) { c.expires_at = rfc3339::format_utc(now - 1s); }, false},
        {"expiry unreadable", [](auto& c) { c.expires_at = "soon"; }, false},
        {"padded nonce", [](auto& c) { c.nonce += "="; }, false},
        {"nonce with +", [](auto& c) { c.nonce[0] = '+'; }, false},
        {"nonce with /", [](auto& c) { c.nonce[0] = '/'; }, false},
        {"31-byte nonce", [](auto& c) { c.nonce = b64u(std::vector<std::uint8_t>(31, 1)); }, false},
        {"33-byte nonce", [](auto& c) { c.nonce = b64u(std::vector<std::uint8_t>(33, 1)); }, false},
        {"nonce with spare bits", [&](auto& c) { c.nonce = spare; }, false},
        {"digest over sorted members", [&](auto& c) { c.request_body_sha256 = sorted_digest; },
         false},
        {"other family", [](auto& c) { c.contract_family += "-x"; }, false},
        {"version 2", [](auto& c) { c.contract_version = "2"; }, false},
        {"bad token", [](auto& c) { c.challenge_id = "x"; }, false},
        {"GET", [](auto& c) { c.request_method = "GET"; }, false},
        {"other path", [](auto& c) { c.request_path = "/actor/other"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto challenge = good();
        c.edit(challenge);
        // The expected digest is passed in by the caller, so the challenge is measured against the
        // client's own scope and not against anything it says about itself.
        auto checked = check_device_native_challenge(challenge, digest, now);
        EXPECT_EQ(checked.has_value(), c.accepted);
        if (!checked) {
            EXPECT_EQ(checked.error().kind(), Kind::InvalidAlignmentBootstrap);
        }
    }
}

// The road against the local auth host, in a temporary home.
class DeviceNativeRoadTest : public ::testing::Test {
  protected:
    // The members are built before this body runs, so the store and the services are ready, but
    // the enrollment has to wait until HOME is redirected. EXPECT is used because ASSERT cannot
    // stand in a constructor.
    DeviceNativeRoadTest() {
        env_.set("HOME", home_.path());
        auto built = DesktopLantroveGatewayEnrollment::load_or_create_in(
            store_, test::app_id, test::instance_id, services_.trust());
        EXPECT_TRUE(built);
        enrollment_.emplace(std::move(*built));
    }

    // Gives a road that passes the local checks. The platform is the host's own word and not a
    // fixed one, so the tests do not depend on the system they run on.
    DeviceNativeRoad road(std::vector<std::string> families = {"home"}) const {
        return {services_.auth_url(), services_.hub_url(),
                VerifiedApplicationIdentity{std::string(host_platform_word),
                                            std::string(test::app_id), "signer-identity-1"},
                std::move(families)};
    }

    std::expected<DesktopLinkedSession, DesktopCoreError> run(const DeviceNativeRoad& r) const {
        return bootstrap_device_native_session(*enrollment_, r);
    }

    // Asks the store under the account name that belongs to the session, and so does not depend on
    // what the road returned.
    [[nodiscard]] bool session_stored() const {
        return store_.get(test::app_id, linked_session_account(test::instance_id)).has_value();
    }
    // The credential id has an entry of its own, named by a prefix and the instance id, apart from
    // the session. One can therefore exist without the other, and the tests look at them
    // separately.
    [[nodiscard]] bool credential_id_stored() const {
        return store_
            .get(test::app_id,
                 std::string(source_absent_credential_id_prefix) + std::string(test::instance_id))
            .has_value();
    }

    testing::TempDir home_;
    testing::EnvGuard env_;
    testing::LocalRemoteServices services_;
    CredentialStore store_ = CredentialStore::in_memory();
    std::optional<DesktopLantroveGatewayEnrollment> enrollment_;
};

TEST_F(DeviceNativeRoadTest, FreshInstallationLinksItselfWithoutABrowser) {
    auto session = run(road());
    ASSERT_TRUE(session) << session.error().to_string();
    EXPECT_EQ(session->auth_provider, "device_native");
    EXPECT_EQ(session->assurance_class, "device_key_unattested_desktop");
    EXPECT_EQ(session->actor_base_url, services_.hub_server().origin());
    EXPECT_EQ(session->runtime_families, std::vector<std::string>{"home"});

    // Reads the session back with the identity it was issued for. Being equal to the returned one
    // shows that storing loses no field.
    auto stored =
        load_linked_session_from_store(store_, test::app_id, test::instance_id, road().identity);
    ASSERT_TRUE(stored) << stored.error().to_string();
    EXPECT_EQ(*stored, *session);
    const auto issued = services_.sessions();
    ASSERT_EQ(issued.size(), 1u);
    // The session on the server's side is tied to the enrollment's key, so the proof was made with
    // that key.
    EXPECT_EQ(issued[0].app_instance_public_key, enrollment_->public_key());
    EXPECT_TRUE(enrollment_->source_absent_credential_id().has_value());
    // One request for the challenge and one for the session; a retry or an extra round trip would
    // raise the count.
    EXPECT_EQ(services_.auth_server().requests().size(), 2u);
}

TEST_F(DeviceNativeRoadTest, IdentityAndFamiliesAreCheckedBeforeAnyRequest) {
    using Edit = std::function<void(DeviceNativeRoad&)>;
    // The platform word is compared exactly, so "MacOS" fails for its capital letters alone. These
    // cases carry the same error kind as a bad challenge, so the kind does not tell at which step
    // the road stopped.
    const struct {
        const char* name;
        Edit edit;
    } cases[] = {
        {"other application", [](auto& r) { r.identity.application_id = "com.other.app"; }},
        {"MacOS", [](auto& r) { r.identity.platform = "MacOS"; }},
        {"ios", [](auto& r) { r.identity.platform = "ios"; }},
        {"signer too short", [](auto& r) { r.identity.signer_identity = "ab"; }},
        {"no families", [](auto& r) { r.runtime_families.clear(); }},
        {"nine families", [](auto& r) { r.runtime_families.assign(9, "home"); }},
        {"family a", [](auto& r) { r.runtime_families = {"a"}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = road();
        c.edit(r);
        auto session = run(r);
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error().kind(), Kind::InvalidAlignmentBootstrap);
    }
    // Looks at the server once, after all cases. An identity or family list that cannot succeed
    // must not even cause a request for a challenge.
    EXPECT_TRUE(services_.auth_server().requests().empty());
}

TEST_F(DeviceNativeRoadTest, ChallengeWindowAsTheClientSeesIt) {
    // At 126 s the refusal needs a quick run: the client measures the time that is left, and once
    // a full second has passed the challenge would be back inside the limit.
    services_.set_challenge_lifetime(126s);
    auto late = run(road());
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind(), Kind::InvalidAlignmentBootstrap);
    // 125 s is the longest lifetime the client accepts, and the time spent on the way only
    // shortens what is left.
    services_.set_challenge_lifetime(125s);
    EXPECT_TRUE(run(road()));
}

TEST_F(DeviceNativeRoadTest, RefusalsCarryTheirFixedTextsAndBodiesStayUnread) {
    // Both refusals have the same status and the same beginning, so the closing phrase is the one
    // sign of which step failed. The body of the reply must not show up in the text.
    const struct {
        std::string_view path;
        std::string_view text;
    } cases[] = {
        {device_native_challenge_path, "Vidudovu rejected the device-native challenge"},
        {device_native_session_bootstrap_path, "Vidudovu rejected the device-native proof"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Each case has servers of its own. A refusal scripted for the challenge path would
        // otherwise remain in the second case and end the road before the proof is sent.
        testing::LocalRemoteServices services;
        services.auth_server().reply("POST", std::string(c.path),
                                     {.status = 404, .body = "no such thing here"});
        // Made over the fixture's store but with the trust roots of this case's servers, which the
        // fixture's own enrollment does not have.
        auto enrollment = DesktopLantroveGatewayEnrollment::load_or_create_in(
            store_, test::app_id, test::instance_id, services.trust());
        ASSERT_TRUE(enrollment);
        auto r = road();
        r.auth_base_url = services.auth_url();
        auto session = bootstrap_device_native_session(*enrollment, r);
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error().to_string(),
                  "actor-hub rejected the request (404 Not Found): " + std::string(c.text));
    }
    EXPECT_FALSE(session_stored());
}

TEST_F(DeviceNativeRoadTest, ChallengeWithAMemberMoreIsARequestFailure) {
    // An answer that cannot be read counts as a failed request, while a readable challenge that
    // breaks a rule is an invalid bootstrap. The added member is null, so its name alone causes
    // the refusal, and the error has to show that name.
    Value challenge = challenge_json();
    challenge["extra"] = nullptr;
    services_.auth_server().reply("POST", std::string(device_native_challenge_path),
                                  {.body = text(challenge)});
    auto session = run(road());
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind(), Kind::ActorHubRequestFailed);
    EXPECT_NE(session.error().to_string().find("unknown field `extra`"), std::string::npos);
}

TEST_F(DeviceNativeRoadTest, AnswerChecks) {
    // Captured by reference, because the key exists only once the loop has made the enrollment.
    // The edit runs later, when the server answers, and by then sees the key of its own case.
    std::string app_key; // the key of the enrollment each case makes
    using Edit = std::function<void(DeviceNativeSessionBootstrap&)>;
    const struct {
        const char* name;
        Edit edit;
        Kind kind;
        // True for the short token alone. That refusal comes after the credential id has been
        // stored, so the id stays behind while the session does not; the other defects are found
        // before anything is written.
        bool credential_id_kept = false;
    } cases[] = {
        {"authority granted", [](auto& a) { a.lantrove_authority_granted = true; },
         Kind::InvalidStoredSession},
        {"families in another order", [](auto& a) { a.runtime_families = {"work", "home"}; },
         Kind::InvalidStoredSession},
        {"revision 0", [](auto& a) { a.account_space_revision = 0; }, Kind::InvalidStoredSession},
        {"presence key is the gateway key",
         [&](auto& a) {
             // The other three members are valid and the time lies in the past, so the only defect
             // is that the presence key equals the gateway key.
             a.lantrove_host_presence_public_key = app_key;
             a.lantrove_host_presence_provider = std::string(presence_provider_name);
             a.lantrove_host_presence_assurance_class = std::string(presence_assurance_class);
             a.lantrove_host_presence_verified_at = "2020-01-01T00:00:00Z";
         },
         Kind::InvalidStoredSession},
        {"other app instance", [](auto& a) { a.app_instance_id = "other-instance"; },
         Kind::InvalidStoredSession},
        {"expired", [](auto& a) { a.expires_at = "2020-01-01T00:00:00Z"; },
         Kind::ActorAccountRequired},
        {"expiry unreadable", [](auto& a) { a.expires_at = "tomorrow"; },
         Kind::InvalidStoredSession},
        {"credential id of two characters", [](auto& a) { a.device_credential_id = "ab"; },
         Kind::InvalidStoredSession},
        {"short token", [](auto& a) { a.access_token = "short"; }, Kind::InvalidStoredSession,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new home and a new store for each case. The short token leaves a credential id behind,
        // and an entry like that would spoil the checks of a later case in a shared store.
        testing::TempDir home;
        env_.set("HOME", home.path());
        CredentialStore store = CredentialStore::in_memory();
        auto enrollment = DesktopLantroveGatewayEnrollment::load_or_create_in(
            store, test::app_id, test::instance_id, services_.trust());
        ASSERT_TRUE(enrollment);
        app_key = enrollment->public_key();
        // The server grants the same families, in the same order, as the road below asks for. Only
        // then is the reordered list of the second case a defect of the answer.
        services_.set_runtime_families({"home", "work"});
        services_.edit_session_answers(c.edit);
        auto session = bootstrap_device_native_session(*enrollment, road({"home", "work"}));
        ASSERT_FALSE(session);
        // An expired session has a kind of its own, ActorAccountRequired. An expiry that cannot be
        // read is an invalid session instead, so the two must not be mixed up.
        EXPECT_EQ(session.error().kind(), c.kind) << session.error().to_string();
        EXPECT_FALSE(store.get(test::app_id, linked_session_account(test::instance_id)));
        EXPECT_EQ(enrollment->source_absent_credential_id().has_value(), c.credential_id_kept);
    }
}

TEST_F(DeviceNativeRoadTest, AnswerWithoutExtrasStoresNoCredentialId) {
    // Without the optional members the link still succeeds. No entry may then be written for the
    // credential id, not even an empty one, since its mere presence would count as having an id.
    services_.set_session_extras(false, false);
    auto session = run(road());
    ASSERT_TRUE(session) << session.error().to_string();
    EXPECT_TRUE(session_stored());
    EXPECT_FALSE(credential_id_stored());
}

TEST_F(DeviceNativeRoadTest, StalledOrOversizedAnswersEndTheRoad) {
    // Announces 500 bytes, sends one and then falls silent, so the connection stays open and only
    // the client's own guard can end the wait.
    services_.auth_server().shaped(
        "POST", std::string(device_native_challenge_path),
        testing::ShapedReply{.declared_length = 500, .pieces = {"{"}, .stall = true});
    // Gives up when less than one byte per second arrives for one second. The road takes this
    // client as an argument here so that the test need not sit out the usual, longer guard.
    auto impatient =
        stall_guarded_builder().low_speed_abort(1, 1s).trust_roots(services_.trust()).build();
    ASSERT_TRUE(impatient);
    auto stalled = bootstrap_device_native_session_using_http(*enrollment_, road(), *impatient);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().kind(), Kind::ActorHubRequestFailed);

    // The announced length is one byte over the limit, although a single byte is sent. The error
    // kind differs from that of the stalled reply, which shows that the size was the reason and
    // not the missing rest.
    services_.auth_server().shaped(
        "POST", std::string(device_native_challenge_path),
        testing::ShapedReply{.declared_length = generous_reply_limit + 1, .pieces = {"{"}});
    auto oversized = run(road());
    ASSERT_FALSE(oversized);
    EXPECT_EQ(oversized.error().kind(), Kind::InvalidRuntimeContract);
}

} // namespace
} // namespace corvanthel
