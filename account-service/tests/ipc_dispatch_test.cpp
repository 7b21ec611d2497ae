/*
 * Sends JSON requests through decoding, dispatch and answer writing against a DeviceAccountService
 * opened on an encrypted vault in a temporary directory. The fixture fills the vault, keeps its
 * key in an in-memory keychain, pins the service clock and plugs in a fake presence authority that
 * records its calls. Tests compare the answer text first, then look at the vault revision, the
 * snapshots, the audit trail and the recorded calls to see what really ran. Refusals must leave
 * those untouched, while accepted requests must leave the expected trace.
 */
#include "corvanthel/account_service/requests/ipc_dispatch.hpp"

#include "corvanthel/account_service/bootstrap/bootstrap_records.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/platform/keychain.hpp"
#include "vault_fixtures.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace corvanthel::account_service {
namespace {

using namespace testing;
using Kind = VaultError::Kind;
namespace fs = std::filesystem;

// The default caller of run(). Its platform and signer are the ones the policy in open_with() is
// built with, and the fixture adds no identity slot for "inst-src", so it acts under its own
// instance id.
const VerifiedCaller dispatch_desktop{"macos", desktop_app, "inst-src", "TEAM.signer"};
// Its fresh identity slot names "act-2" as active and "cand-2" as pending.
const VerifiedCaller fresh_caller{"macos", desktop_app, "phys-2", "TEAM.signer"};
// The instant the service clock is pinned to. The tests below place the accepted "now" of a
// request between 60 s before it and 30 s after it, which is 10:00:00Z to 10:01:30Z, both ends
// included.
const char* const clock_text = "2026-01-01T10:01:00Z";
// Lies 29 minutes after the pinned clock, so the candidate is live by default; one test moves the
// clock to exactly this instant.
const std::string pending_candidate_expiry = "2026-01-01T10:30:00Z";

// Records what the dispatcher handed over and answers with fixed records.
class FakeAuthority final : public FirstNativeLantroveHostPresenceAuthority {
  public:
    // Kept apart from the fake and shared by pointer, because the service takes ownership of the
    // authority and the test still has to read what was recorded.
    struct Calls {
        std::vector<std::string> operations;
        std::optional<VerifiedCaller> verified;
        std::optional<VerifiedCaller> presence;
        // Two levels on purpose. An empty outer value means no assertion was requested; a filled
        // outer value with an empty inner one means the dispatcher asked and passed no binding.
        std::optional<std::optional<LantroveHostPresenceEnrollmentBinding>> binding;
    };
    explicit FakeAuthority(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}

    std::expected<LantroveHostPresenceEnrollmentDescriptor, VaultError>
    initialize(const VerifiedCaller& caller) override {
        // The call is noted before the answer is built, and it is the only trace that tells this
        // method from descriptor(), since both return the same record.
        note("initialize", caller);
        return descriptor_record();
    }
    std::expected<LantroveHostPresenceEnrollmentDescriptor, VaultError>
    descriptor(const VerifiedCaller& caller) override {
        note("descriptor", caller);
        return descriptor_record();
    }
    std::expected<LantroveHostPresenceEnrollmentPreparation, VaultError>
    prepare_enrollment_for_logical_credential(LantroveHostPresenceEnrollmentPreparationRequest,
                                              const VerifiedCaller& verified,
                                              const VerifiedCaller& presence) override {
        note("prepare", verified);
        // Both callers are recorded because they can differ: the verified one made the connection,
        // while the presence one may carry the instance id named in the request.
        calls_->presence = presence;
        return LantroveHostPresenceEnrollmentPreparation{
            "prep-contract", "ch-1", json::OrderedValue::object(), json::OrderedValue::object(),
            json::OrderedValue::object()};
    }
    std::expected<FirstNativeLantroveHostPresenceOutcome, VaultError>
    assertion_for_logical_credential(
        FirstNativeLantroveHostPresenceRequest, const VerifiedCaller& verified,
        const VerifiedCaller& presence,
        std::optional<LantroveHostPresenceEnrollmentBinding> binding) override {
        note("assertion", verified);
        calls_->presence = presence;
        // Assigning an empty binding still fills the outer optional, which is how the tests tell
        // "called without a binding" from "not called".
        calls_->binding = std::move(binding);
        return FirstNativeLantroveHostPresenceOutcome{"outcome-contract", "unavailable",
                                                      "not_enrolled", std::nullopt};
    }

  private:
    // Operations pile up over the life of the fixture, while the caller is overwritten by each
    // call, so a test sees only the last one.
    void note(const char* operation, const VerifiedCaller& verified) {
        calls_->operations.emplace_back(operation);
        calls_->verified = verified;
    }
    static LantroveHostPresenceEnrollmentDescriptor descriptor_record() {
        json::OrderedValue enrollment = json::OrderedValue::object();
        // This must stay the key whose digest commit_request() puts in the receipt, or otherwise
        // valid commits would be refused.
        enrollment["publicKey"] = p256_key_text(2);
        return {"descriptor-contract", enrollment, "macos_keychain_access_control_p256",
                "macos_local_authentication_per_use"};
    }
    std::shared_ptr<Calls> calls_;
};

// Writes the receipt as it stands, signature included, without checking it, so a test can also
// send one that has expired.
std::string receipt_json(const ActorLifecycleReceipt& r) {
    json::OrderedValue o = json::OrderedValue::object();
    o["contract"] = r.contract;
    o["receiptId"] = r.receipt_id;
    o["operation"] = r.operation;
    o["deviceAccountId"] = r.device_account_id;
    o["enrollmentId"] = r.enrollment_id;
    o["actorRuntimeId"] = r.actor_runtime_id;
    o["actorTrustKeyId"] = r.actor_trust_key_id;
    o["issuedAt"] = r.issued_at;
    o["expiresAt"] = r.expires_at;
    o["actorSignature"] = r.actor_signature;
    return o.dump();
}

std::string delivery_json(const BootstrapDelivery& d) {
    return encode_json(d).dump();
}

// A request of one kind with a payload object given as JSON text.
std::string req(const std::string& kind, const std::string& payload = "") {
    // Without a payload the member is left out altogether, not sent as null or as an empty object.
    if (payload.empty()) {
        return R"({"operation":")" + kind + R"("})";
    }
    return R"({"operation":")" + kind + R"(","payload":)" + payload + "}";
}

// Tests vary two things: the registration, by which a stored binding is looked up, and the
// instance, which the caller must be entitled to act for.
std::string presence_request(const std::string& registration, const std::string& instance) {
    return R"({"request":{"contract":"c","activationIntent":"i","actorRealm":"realm-1",)"
           R"("principalId":"principal-1","actorRegistrationId":")" +
           registration + R"(","platform":"macos","applicationId":")" + desktop_app +
           R"(","appInstanceId":")" + instance +
           R"(","installationPublicKey":"k","hostKey":{"algorithm":"a","custodyClass":"c",)"
           R"("publicKey":"p","userPresenceRequired":true}}})";
}

// Only the instance varies, since the preparation tests are about whom the caller may act for.
// There is no "now" in this request, so time limits on the instance come from the service clock.
std::string preparation_request(const std::string& instance) {
    return R"({"request":{"contract":"c","challengeId":"ch-1","challengeRef":"r","challenge":"x",)"
           R"("expiresAt":"2026-01-01T10:05:00Z","actorRealm":"realm-1","principalId":"p",)"
           R"("actorRegistrationId":"reg-9","platform":"macos","applicationId":")" +
           std::string(desktop_app) + R"(","appInstanceId":")" + instance +
           R"(","installationPublicKey":"k"}})";
}

// The request names no app instance. The enrollment reference is the same each time, so a test
// picks the binding by registration alone.
std::string revocation_request(const std::string& registration) {
    return R"({"request":{"contract":"corvanthel.desktop.lantrove-host-presence-enrollment-revocation-request.v1",)"
           R"("actorRegistrationId":")" +
           registration + R"(","enrollmentRef":"phpe_)" + std::string(48, 'a') + R"("}})";
}

// Gives each test its own vault directory, keychain, call record and open service. Tests start
// from the populated snapshot plus one presence binding and one identity slot, and may reopen the
// service on another snapshot through open_with().
class DispatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep runs in parallel from sharing a directory.
        // Leftovers of an earlier process with the same id are removed before use.
        home_ = fs::temp_directory_path() /
                ("ipc-dispatch-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home_);
        fs::create_directories(home_);
        // Replaces the mode instead of adding to it, so that group and other access left by the
        // umask is gone before the vault is created inside.
        fs::permissions(home_, fs::perms::owner_all, fs::perm_options::replace);
        // Fixed seeds give the same keys on each run. The seeds differ, so a signature made with
        // the actor key cannot pass as one of the authority: the first key signs lifecycle
        // receipts, the second signs enrollment receipts.
        signer_ = *crypto::ed25519_keypair_from_seed(std::vector<std::uint8_t>(32, 9));
        authority_key_ = *crypto::ed25519_keypair_from_seed(std::vector<std::uint8_t>(32, 5));

        VaultSnapshot snapshot = populated_snapshot();
        // A binding for the default caller's instance and signer. It is the stored record that the
        // assertion and revocation tests look up by "reg-1".
        snapshot.lantrove_host_presence_bindings.emplace(
            "reg-1", binding("reg-1", "inst-src", "TEAM.signer"));
        // The caller connects as "phys-2", acts as "act-2", and "cand-2" may act for it until the
        // pending expiry. Three different ids make a mix-up between them visible in the answers.
        snapshot.fresh_identity_credential_slots.emplace(
            "phys-2", FreshIdentityCredentialSlotRecord{
                          std::string(logical_credential_slot_contract), "phys-2", "act-2",
                          "cand-2", pending_candidate_expiry, "", "2026-01-01T00:00:00Z"});
        // Last in SetUp, because it needs both keys and the finished snapshot. A fatal failure
        // inside it keeps GoogleTest from running the test body.
        open_with(snapshot);
    }
    void TearDown() override {
        // The service goes first, so that it no longer holds on to the vault when its directory is
        // deleted.
        service_.reset();
        fs::remove_all(home_);
    }

    // Writes a snapshot as an encrypted vault file and opens the service on it, as if the vault
    // had been left by an earlier run. It can be called again within a test, but the old service
    // has to be reset first.
    void open_with(const VaultSnapshot& snapshot) {
        const fs::path vault_path = home_ / "vault" / "device-account-vault-v3.enc";
        auto store = credential_store(keychain_);
        ASSERT_TRUE(store);
        // Checks the fixture itself, so a snapshot that breaks the vault's rules fails here and
        // not later as a puzzling refusal.
        ASSERT_TRUE(validate_snapshot(snapshot));
        auto bytes = write_snapshot(snapshot);
        ASSERT_TRUE(bytes);
        // Saving and opening go through the same keychain store; with another store the service
        // would not find the key that encrypted this file.
        ASSERT_TRUE(EncryptedVaultFile(vault_path).save_text(bytes->view(), *store));
        auto opened = DeviceAccountService::open_with_actor_sync_presence_and_receipt_policy(
            EncryptedVaultFile(vault_path), std::make_unique<OsVaultCredentialStore>(*store),
            TrustedApplicationPolicy::corvanthel_desktop("macos", "TEAM.signer"),
            ActorTrustKeys{{"actor-key", signer_->public_key()}},
            std::make_unique<FakeAuthority>(calls_),
            ActorTrustKeys{{"authority-1", authority_key_->public_key()}});
        ASSERT_TRUE(opened) << opened.error().message();
        service_.emplace(std::move(*opened));
        // Set on each opening, because a reopened service is a new object and would otherwise not
        // have the pinned time.
        service_->set_clock([] { return rfc3339::parse(clock_text)->instant; });
    }

    // The whole road: decode, dispatch, write the answer or the error object.
    std::string run(const std::string& text, const VerifiedCaller& caller = dispatch_desktop) {
        auto decoded = decode_ipc_request(text);
        EXPECT_TRUE(decoded) << text;
        // ASSERT macros need a void function, so a bad request is reported by the EXPECT above and
        // ends in a word that matches no expected answer.
        if (!decoded) {
            return "undecodable";
        }
        auto answer = handle_ipc(*service_, std::move(*decoded), caller);
        if (!answer) {
            // Builds the error object by hand, so a refusal can be compared as text in the same
            // way as a written answer.
            return R"({"error":")" + std::string(ipc_error_code(answer.error())) + R"("})";
        }
        auto written = write_ipc_response(*answer);
        EXPECT_TRUE(written);
        return written ? *written : "unwritable";
    }

    // Builds a removal receipt signed with the actor key the service trusts. Only account and
    // times vary; a field changed after this returns no longer fits the signature.
    ActorLifecycleReceipt receipt(const std::string& account_id, const std::string& issued,
                                  const std::string& expires) {
        ActorLifecycleReceipt r{std::string(lifecycle_receipt_contract),
                                "rcpt-1",
                                std::string(device_account_removal),
                                account_id,
                                "enr-" + account_id,
                                "runtime-1",
                                "actor-key",
                                issued,
                                expires,
                                ""};
        // The payload is taken while the signature field is still empty, and the signature is
        // filled in afterwards.
        auto signature =
            crypto::ed25519_sign(*signer_, crypto::bytes_of(actor_lifecycle_receipt_payload(r)));
        // The signature text names its scheme and key before the Base64 part, here
        // "Ed25519:actor-key:" followed by the encoded bytes.
        r.actor_signature =
            "Ed25519:" + r.actor_trust_key_id + ":" + encoding::base64_encode(signature);
        return r;
    }

    // A commit that would be accepted once signed. It comes back unsigned so that a test can
    // change fields first; sign_receipt() must then run, since nothing here fills the signature.
    LantroveHostPresenceEnrollmentCommitRequest commit_request() const {
        LantroveHostPresenceEnrollmentCommitRequest q;
        q.contract = "corvanthel.desktop.lantrove-host-presence-enrollment-commit-request.v1";
        q.actor_realm = "realm-1";
        q.principal_id = "principal-1";
        q.actor_registration_id = "reg-2";
        q.platform = "macos";
        q.application_id = desktop_app;
        q.app_instance_id = "inst-src";
        // Must differ from the presence key, which is key 2: a commit using one key for both roles
        // is refused below.
        q.installation_public_key = p256_key_text(3);
        auto& r = q.receipt;
        r.contract_family = "vidudovu-lantrove-host-presence-key-enrollment-receipt";
        r.contract_version = "1";
        r.enrollment_ref = "phpe_" + std::string(48, 'c');
        r.provider = "desktop_local_account_service";
        r.assurance_class = "desktop_account_service_local_user_presence";
        // The digest is taken over the key's text form, not over decoded key bytes, and of the
        // same key that the fake authority describes.
        r.public_key_digest = "sha256:" + encoding::hex_encode_lower(
                                              crypto::sha256(std::string_view(p256_key_text(2))));
        // Exactly 60 s before the pinned clock, so the receipt is not ahead of the service's time.
        r.verified_at = "2026-01-01T10:00:00Z";
        r.state = "enrolled";
        r.idempotent = false;
        r.session_refresh_required = true;
        r.authority_key_id = "authority-1";
        return q;
    }

    // The authority's signature over the receipt's lines as they stand.
    void sign_receipt(LantroveHostPresenceEnrollmentCommitRequest& q) const {
        const auto& r = q.receipt;
        std::string text = "corvanthel.vidudovu.lantrove-host-presence-key-enrollment-receipt.v1\n";
        // Sixteen lines in a fixed order follow the header: six from the request, ten from the
        // receipt. The service has to rebuild the same text, so moving or adding a line breaks the
        // signature. The authority key id is not among them; changing it leaves the text alone and
        // changes only which key is looked up.
        for (const std::string& line :
             {q.principal_id, q.actor_registration_id, q.platform, q.application_id,
              q.app_instance_id, q.installation_public_key, r.contract_family, r.contract_version,
              r.enrollment_ref, r.provider, r.assurance_class, r.public_key_digest, r.verified_at,
              r.state, std::string(r.idempotent ? "true" : "false"),
              std::string(r.session_refresh_required ? "true" : "false")}) {
            // Each line ends in a newline, the last one too, and the two flags are written as
            // "true" or "false".
            text += line + "\n";
        }
        q.receipt.authority_signature =
            encoding::base64_encode(crypto::ed25519_sign(*authority_key_, crypto::bytes_of(text)));
    }

    // Encodes the request as it is at this moment, so signing has to come before it. Fields
    // changed after signing are sent as changed, which is what the tampering cases rely on.
    static std::string commit_json(const LantroveHostPresenceEnrollmentCommitRequest& q) {
        json::OrderedValue o = json::OrderedValue::object();
        o["contract"] = q.contract;
        o["actorRealm"] = q.actor_realm;
        o["principalId"] = q.principal_id;
        o["actorRegistrationId"] = q.actor_registration_id;
        o["platform"] = q.platform;
        o["applicationId"] = q.application_id;
        o["appInstanceId"] = q.app_instance_id;
        o["installationPublicKey"] = q.installation_public_key;
        o["receipt"] = encode_json(q.receipt);
        json::OrderedValue payload = json::OrderedValue::object();
        payload["request"] = o;
        return req("commit_lantrove_host_presence_enrollment", payload.dump());
    }

    // Reads the committed state, so a test can show that a request wrote exactly once or not at
    // all by comparing two values.
    std::uint64_t revision() const { return service_->committed_snapshot().revision; }

    fs::path home_;
    // Lives as long as the fixture, so a second open_with() in the same test works with the same
    // keychain.
    std::shared_ptr<platform::Keychain> keychain_ = platform::make_memory_keychain();
    std::optional<crypto::Ed25519KeyPair> signer_;
    std::optional<crypto::Ed25519KeyPair> authority_key_;
    // Outlives the service and is handed to each new fake, so the record carries on when a test
    // reopens the vault.
    std::shared_ptr<FakeAuthority::Calls> calls_ = std::make_shared<FakeAuthority::Calls>();
    std::optional<DeviceAccountService> service_;
};

// One request with its caller and expected answer. The name goes into the failure message, because
// many cases share one loop and the same expected text.
struct DispatchCase {
    const char* name;
    std::string request;
    VerifiedCaller caller;
    std::string expected; // the whole answer, or its start when it ends in "..."
};

// Answers that end in "..." are compared by their start only, with those three characters cut off;
// others must match to the last byte. This suits long records of which only the first members
// matter to the test.
void expect_answer(const DispatchCase& c, const std::string& got) {
    const std::string& want = c.expected;
    if (want.ends_with("...")) {
        EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - 3))) << c.name << ": " << got;
    } else {
        EXPECT_EQ(got, want) << c.name;
    }
}

const std::string unauthorized = R"({"error":"unauthorized"})";
const std::string invalid_request = R"({"error":"invalid_request"})";

TEST_F(DispatchTest, RefusalsOfTheDispatcherLeaveTheVaultUnchanged) {
    // Each variant changes one field of the trusted caller, so the refusal can be traced to that
    // field.
    VerifiedCaller other_case = dispatch_desktop;
    other_case.application_id = "com.tessiverde.desktop.Corvanthel";
    VerifiedCaller other_signer = dispatch_desktop;
    other_signer.signer_identity = "OTHER.signer";
    VerifiedCaller linux_caller = dispatch_desktop;
    linux_caller.platform = "linux";

    // The delivery is always built for "req-1", while the outer id is free. Sending "req-2", or
    // "req-1" with a trailing space, therefore gives a mismatch between the two.
    auto delivery_of = [](const std::string& request_id, const std::string& issued,
                          const std::string& expires) {
        BootstrapDelivery d = delivery("grant-7", request("req-1", "da-1"));
        d.issued_at = issued;
        d.expires_at = expires;
        return R"({"localRequestId":")" + request_id + R"(","delivery":)" + delivery_json(d) + "}";
    };
    const std::string stale = "2026-01-01T09:59:59Z"; // 61 s behind
    const std::string ahead = "2026-01-01T10:01:31Z"; // 31 s ahead
    // Correctly signed, but it ran out at 09:04. A request can name a time inside its life, such
    // as 09:01:00Z, and is still refused, as that is a full hour behind the service clock.
    const std::string stale_receipt =
        receipt_json(receipt("da-1", "2026-01-01T09:00:00Z", "2026-01-01T09:04:00Z"));

    // The expected codes also fix the order of checks. An untrusted caller with a bad version
    // range gets "unauthorized", so policy comes first. An expired delivery for the wrong request
    // gets "grant_unavailable", so the request match comes before the time window. A delivery that
    // expires exactly at the clock is already too late. Revoking an unknown registration answers
    // "unauthorized", the same as for a binding the caller may not touch.
    const std::vector<DispatchCase> cases = {
        {"policy refuses negotiate", req("negotiate", R"({"minimumVersion":3,"maximumVersion":3})"),
         other_case, unauthorized},
        {"policy refuses describe_caller", req("describe_caller"), other_signer, unauthorized},
        {"policy refuses another platform", req("list_accounts"), linux_caller, unauthorized},
        {"policy comes before the version range",
         req("negotiate", R"({"minimumVersion":9,"maximumVersion":9})"), other_case, unauthorized},
        {"range above", req("negotiate", R"({"minimumVersion":4,"maximumVersion":9})"),
         dispatch_desktop, R"({"error":"incompatible_protocol"})"},
        {"range below", req("negotiate", R"({"minimumVersion":1,"maximumVersion":2})"),
         dispatch_desktop, R"({"error":"incompatible_protocol"})"},
        {"select 61 s behind",
         req("select_account", R"({"deviceAccountId":"da-1","now":")" + stale + R"("})"),
         dispatch_desktop, invalid_request},
        {"select 31 s ahead",
         req("select_account", R"({"deviceAccountId":"da-1","now":")" + ahead + R"("})"),
         dispatch_desktop, invalid_request},
        {"select with a date only",
         req("select_account", R"({"deviceAccountId":"da-1","now":"2026-01-01"})"),
         dispatch_desktop, invalid_request},
        {"logout stale",
         req("logout_app", R"({"deviceAccountId":"da-1","now":")" + stale + R"("})"),
         dispatch_desktop, invalid_request},
        {"remove ahead",
         req("remove_device_account",
             R"({"receipt":)" + stale_receipt + R"(,"now":")" + ahead + R"("})"),
         dispatch_desktop, invalid_request},
        {"begin stale",
         req("begin_bootstrap",
             R"({"deviceAccountId":"da-1","targetPublicKey":"k","challengeHash":"h",)"
             R"("runtimeFamilies":["evm"],"now":")" +
                 stale + R"(","expiresAt":"2026-01-01T10:05:00Z"})"),
         dispatch_desktop, invalid_request},
        {"list pending stale", req("list_pending_bootstraps", R"({"now":")" + stale + R"("})"),
         dispatch_desktop, invalid_request},
        {"reject stale",
         req("reject_bootstrap", R"({"localRequestId":"req-1","now":")" + stale + R"("})"),
         dispatch_desktop, invalid_request},
        {"deliver ready ahead", req("deliver_ready_bootstrap", R"({"now":")" + ahead + R"("})"),
         dispatch_desktop, invalid_request},
        {"deliver stale",
         req("deliver_bootstrap", R"({"grantId":"grant-1","now":")" + stale + R"("})"),
         dispatch_desktop, invalid_request},
        // The slot kinds are held to the same window, so an expired receipt cannot be replayed.
        {"describe slot far in the past",
         req("describe_fresh_identity_credential_slot", R"({"now":"2020-01-01T00:00:00Z"})"),
         fresh_caller, invalid_request},
        {"prepare slot stale",
         req("prepare_fresh_identity_credential_slot",
             R"({"expectedActiveAppInstanceId":"act-2","candidateAppInstanceId":"cand-3","now":")" +
                 stale + R"(","expiresAt":"2026-01-02T00:00:00Z"})"),
         fresh_caller, invalid_request},
        {"close slot with a replayed receipt",
         req("close_fresh_identity_old_access",
             R"({"expectedOldAppInstanceId":"act-2","candidateAppInstanceId":"cand-2",)"
             R"("closureOperationId":"fic_)" +
                 std::string(48, 'b') + R"(","receipt":)" + stale_receipt +
                 R"(,"now":"2026-01-01T09:01:00Z"})"),
         fresh_caller, invalid_request},
        {"activate slot ahead",
         req("activate_fresh_identity_credential_slot",
             R"({"expectedOldAppInstanceId":"act-2","candidateAppInstanceId":"cand-2",)"
             R"("closureOperationId":"fic_)" +
                 std::string(48, 'b') + R"(","now":")" + ahead + R"("})"),
         fresh_caller, invalid_request},
        {"delivery for another request, though expired",
         req("record_bootstrap_delivery",
             delivery_of("req-2", "2026-01-01T09:00:00Z", "2026-01-01T09:05:00Z")),
         dispatch_desktop, R"({"error":"grant_unavailable"})"},
        {"delivery whose request id differs in one byte",
         req("record_bootstrap_delivery",
             delivery_of("req-1 ", "2026-01-01T10:00:00Z", "2026-01-01T10:05:00Z")),
         dispatch_desktop, R"({"error":"grant_unavailable"})"},
        {"delivery expiring at the clock",
         req("record_bootstrap_delivery", delivery_of("req-1", "2026-01-01T10:00:00Z", clock_text)),
         dispatch_desktop, invalid_request},
        {"delivery issued 31 s ahead",
         req("record_bootstrap_delivery",
             delivery_of("req-1", "2026-01-01T10:01:31Z", "2026-01-01T10:05:00Z")),
         dispatch_desktop, invalid_request},
        {"revocation without a binding",
         req("revoke_lantrove_host_presence_enrollment", revocation_request("reg-unknown")),
         dispatch_desktop, unauthorized},
        {"presence for an instance the caller cannot act for",
         req("prepare_lantrove_host_presence_enrollment", preparation_request("inst-other")),
         dispatch_desktop, unauthorized},
        {"presence for a pending candidate of another caller's slot",
         req("first_native_lantrove_host_presence", presence_request("reg-1", "cand-2")),
         dispatch_desktop, unauthorized},
    };
    // A full copy taken once. The cases share one service, which works only as long as none of
    // them changes it.
    const VaultSnapshot before = service_->committed_snapshot();
    for (const DispatchCase& c : cases) {
        expect_answer(c, run(c.request, c.caller));
    }
    // Committed and working state are compared separately, so a change that was begun but not
    // saved would also show up.
    EXPECT_EQ(service_->committed_snapshot(), before);
    EXPECT_EQ(service_->working_snapshot(), before);
    // No refusal got as far as the presence authority, including the three cases that concern
    // presence enrollment.
    EXPECT_TRUE(calls_->operations.empty());
}

// The dispatcher is the one place the policy is checked: each of these would
// reach its operation, and several would change the vault, for a trusted caller.
TEST_F(DispatchTest, PolicyRefusesAnUntrustedCallerOfEveryKind) {
    // Platform, instance and signer stay valid; the application id alone makes this caller
    // untrusted.
    VerifiedCaller stranger = dispatch_desktop;
    stranger.application_id = "com.example.other";
    const std::string now = clock_text;
    // Issued 60 s before the clock and expiring four minutes after it, so the time window cannot
    // be what refuses this delivery.
    BootstrapDelivery d = delivery("grant-7", request("req-1", "da-1"));
    d.issued_at = "2026-01-01T10:00:00Z";
    d.expires_at = "2026-01-01T10:05:00Z";
    // Complete enough to decode, which run() insists on. Its signature is not a real one, but the
    // policy must answer before that matters.
    const std::string assertion =
        R"({"contract":"c","assertionId":"a","actorRuntimeId":"r","actorTrustKeyId":"k",)"
        R"("revision":1,"issuedAt":"t1","expiresAt":"t2","record":{"contract":)"
        R"("corvanthel.device-account.registry-record.v3","deviceAccountId":"a",)"
        R"("actorRegistrationId":"r","actorAccountSpaceId":"as_1","actorAccountSpaceRevision":1,)"
        R"("actorEndpointId":"e","selected":true,"defaultAccount":true,"display":{"label":"L"},)"
        R"("deviceFamilyId":"f","enrollmentHosts":[],"appInstances":[],)"
        R"("alignmentState":"aligned","updatedAt":"2030-01-01T00:00:00Z"},"actorSignature":"s"})";

    // Times in these requests equal the service clock and the ids fit the fixture, so that
    // "unauthorized" comes from the policy and not from a stale time.
    const std::vector<std::string> requests = {
        req("list_accounts"),
        req("list_migration_accounts"),
        req("bootstrap_disposition", R"({"preferredSourceApplicationId":""})"),
        req("describe_caller"),
        req("first_native_lantrove_host_presence", presence_request("reg-1", "inst-src")),
        req("describe_lantrove_host_presence_enrollment"),
        req("initialize_lantrove_host_presence_enrollment"),
        req("prepare_lantrove_host_presence_enrollment", preparation_request("inst-src")),
        req("revoke_lantrove_host_presence_enrollment", revocation_request("reg-1")),
        req("describe_fresh_identity_credential_slot", R"({"now":")" + now + R"("})"),
        req("begin_bootstrap", R"({"deviceAccountId":"da-1","targetPublicKey":")" +
                                   p256_key_text(4) + R"(","challengeHash":")" +
                                   std::string(64, 'a') +
                                   R"(","runtimeFamilies":["home"],"now":")" + now +
                                   R"(","expiresAt":"2026-01-01T10:05:00Z"})"),
        req("list_pending_bootstraps", R"({"now":")" + now + R"("})"),
        req("reject_bootstrap", R"({"localRequestId":"req-1","now":")" + now + R"("})"),
        req("record_bootstrap_delivery",
            R"({"localRequestId":"req-1","delivery":)" + delivery_json(d) + "}"),
        req("deliver_ready_bootstrap", R"({"now":")" + now + R"("})"),
        req("select_account", R"({"deviceAccountId":"da-1","now":")" + now + R"("})"),
        req("deliver_bootstrap", R"({"grantId":"grant-1","now":")" + now + R"("})"),
        req("logout_app", R"({"deviceAccountId":"da-1","now":")" + now + R"("})"),
        req("synchronize_actor_account", R"({"assertion":)" + assertion + "}"),
    };
    const VaultSnapshot before = service_->committed_snapshot();
    for (const std::string& text : requests) {
        EXPECT_EQ(run(text, stranger), unauthorized) << text;
    }
    EXPECT_EQ(service_->working_snapshot(), before);
    // Describing and initializing the enrollment need no vault record, so an empty list here is
    // what shows that they were stopped too.
    EXPECT_TRUE(calls_->operations.empty());
}

// The bounds are inclusive: 3 to 3, 0 to 3 and 3 to 65535 all hold version 3, whereas 4 to 9 and 1
// to 2 are refused in the refusal test. The answer does not depend on the range, and its full text
// is compared, so reordering members or capabilities counts as a change of protocol.
TEST_F(DispatchTest, AnyRangeHoldingThreeIsAnswered) {
    for (const char* range : {R"({"minimumVersion":3,"maximumVersion":3})",
                              R"({"minimumVersion":0,"maximumVersion":3})",
                              R"({"minimumVersion":3,"maximumVersion":65535})",
                              R"({"minimumVersion":0,"maximumVersion":65535})"}) {
        EXPECT_EQ(
            run(req("negotiate", range)),
            R"({"result":"protocol","payload":{"contract":"corvanthel.desktop.account-service.ipc.v3",)"
            R"("protocolVersion":3,"minimumClientVersion":3,)"
            R"("registryContract":"corvanthel.device-account.registry-record.v3",)"
            R"("capabilities":["account_discovery","account_selection",)"
            R"("actor_signed_account_synchronization","transactional_vault_migration_and_repair",)"
            R"("app_bootstrap_delivery","app_bootstrap_coordination","app_logout",)"
            R"("device_account_removal","first_native_lantrove_host_presence_status",)"
            R"("lantrove_host_presence_enrollment_protocol","fresh_identity_logical_credential_slot"],)"
            R"("lantrovePosture":"not_lantrove_host"}})")
            << range;
    }
}

// A caller with a slot is answered as its active instance: "phys-2" connects and is described as
// "act-2". Without a slot the connecting id is returned unchanged.
TEST_F(DispatchTest, ReadOnlyKindsAnswerForTheLogicalCaller) {
    const std::vector<DispatchCase> cases = {
        {"describe_caller answers the slot's active instance", req("describe_caller"), fresh_caller,
         R"({"result":"caller","payload":{"platform":"macos","applicationId":")" +
             std::string(desktop_app) +
             R"(","appInstanceId":"act-2","signerIdentity":"TEAM.signer"}})"},
        {"describe_caller without a slot", req("describe_caller"), dispatch_desktop,
         R"({"result":"caller","payload":{"platform":"macos","applicationId":")" +
             std::string(desktop_app) +
             R"(","appInstanceId":"inst-src","signerIdentity":"TEAM.signer"}})"},
        {"list_accounts", req("list_accounts"), dispatch_desktop,
         R"({"result":"accounts","payload":[{"contract":"corvanthel.device-account.registry-record.v3","deviceAccountId":"da-1"...)"},
        {"list_migration_accounts", req("list_migration_accounts"), dispatch_desktop,
         R"({"result":"migration_accounts","payload":[]})"},
        {"describe slot",
         req("describe_fresh_identity_credential_slot", R"({"now":"2026-01-01T10:00:30Z"})"),
         fresh_caller,
         R"({"result":"fresh_identity_credential_slot","payload":{"contract":")" +
             std::string(logical_credential_slot_contract) +
             R"(","physicalAppInstanceId":"phys-2","activeAppInstanceId":"act-2"...)"},
        {"describe presence enrollment", req("describe_lantrove_host_presence_enrollment"),
         dispatch_desktop,
         R"({"result":"lantrove_host_presence_enrollment_descriptor","payload":{"contract":"descriptor-contract"...)"},
        {"initialize answers under the descriptor word",
         req("initialize_lantrove_host_presence_enrollment"), dispatch_desktop,
         R"({"result":"lantrove_host_presence_enrollment_descriptor","payload":{"contract":"descriptor-contract"...)"},
    };
    const VaultSnapshot before = service_->committed_snapshot();
    for (const DispatchCase& c : cases) {
        expect_answer(c, run(c.request, c.caller));
    }
    EXPECT_EQ(service_->committed_snapshot(), before);
    // Initialize answers with the same result word and record as describe, so the order of
    // recorded calls is what proves that each request reached its own method.
    EXPECT_EQ(calls_->operations, (std::vector<std::string>{"descriptor", "initialize"}));
    EXPECT_EQ(calls_->verified, dispatch_desktop);
}

TEST_F(DispatchTest, WindowBoundsPassAndTheOperationRuns) {
    // The exact edges: 60 s behind, 30 s ahead, and the latter again written with an offset, since
    // 11:01:30+01:00 is 10:01:30Z. One second more on either side is refused in the refusal test.
    for (const char* now :
         {"2026-01-01T10:00:00Z", "2026-01-01T10:01:30Z", "2026-01-01T11:01:30+01:00"}) {
        // Read again in each round, because selecting the same account once more still commits a
        // new revision.
        const std::uint64_t old = revision();
        EXPECT_EQ(run(req("select_account",
                          R"({"deviceAccountId":"da-1","now":")" + std::string(now) + R"("})")),
                  R"({"result":"updated"})")
            << now;
        EXPECT_EQ(revision(), old + 1) << now;
        EXPECT_EQ(service_->committed_snapshot().audit.back().event, "account_selected");
        // The audit entry keeps the time as the client wrote it, offset included, and does not
        // turn it into UTC.
        EXPECT_EQ(service_->committed_snapshot().audit.back().occurred_at, now);
    }
}

TEST_F(DispatchTest, LogoutRunsForTheLogicalCaller) {
    // The time is 30 s behind the clock, well inside the window, so the request gets through to
    // the operation.
    EXPECT_EQ(run(req("logout_app", R"({"deviceAccountId":"da-1","now":"2026-01-01T10:00:30Z"})")),
              R"({"result":"updated"})");
    EXPECT_EQ(service_->committed_snapshot().audit.back().event, "app_logged_out");
}

TEST_F(DispatchTest, RemovalRunsForTheLogicalCaller) {
    // Valid from 10:00 to 10:04, with the request's time at 10:01, so receipt and window both
    // allow it. The account named is the one in the receipt; the request has no other field for
    // it.
    const std::string fresh_receipt =
        receipt_json(receipt("da-1", "2026-01-01T10:00:00Z", "2026-01-01T10:04:00Z"));
    EXPECT_EQ(run(req("remove_device_account",
                      R"({"receipt":)" + fresh_receipt + R"(,"now":"2026-01-01T10:01:00Z"})")),
              R"({"result":"updated"})");
    EXPECT_FALSE(service_->committed_snapshot().accounts.contains("da-1"));
    EXPECT_EQ(service_->committed_snapshot().audit.back().event, "device_account_removed");
}

// The default caller has no slot yet, so preparing one creates it: its own id becomes both the
// physical and the active instance, and "cand-9" is added as pending. The expected active id
// therefore has to be "inst-src".
TEST_F(DispatchTest, PrepareSlotRunsForTheVerifiedCaller) {
    EXPECT_EQ(
        run(req("prepare_fresh_identity_credential_slot",
                R"({"expectedActiveAppInstanceId":"inst-src","candidateAppInstanceId":"cand-9",)"
                R"("now":"2026-01-01T10:01:00Z","expiresAt":"2026-01-02T10:01:00Z"})")),
        R"({"result":"fresh_identity_credential_slot","payload":{"contract":")" +
            std::string(logical_credential_slot_contract) +
            R"(","physicalAppInstanceId":"inst-src","activeAppInstanceId":"inst-src",)"
            R"("pendingCandidateAppInstanceId":"cand-9","pendingExpiresAt":"2026-01-02T10:01:00Z",)"
            R"("completedClosureOperationId":"","updatedAt":"2026-01-01T10:01:00Z"}})");
    EXPECT_EQ(service_->committed_snapshot().audit.back().event,
              "fresh_identity_candidate_prepared");
}

// Passing the window is all that is shown here. The final verdict belongs to the operation and is
// left open, so the test only rules out the window's own error.
TEST_F(DispatchTest, DeliveryWindowAdmitsAnIssueThirtySecondsAhead) {
    BootstrapDelivery d = delivery("grant-7", request("req-1", "da-1"));
    // Exactly 30 s ahead of the clock, the last issue time that passes.
    d.issued_at = "2026-01-01T10:01:30Z";
    // One nanosecond after the clock, the smallest step that still counts as unexpired. It even
    // lies before the issue time, which shows that the window holds each time against the clock
    // and not against the other.
    d.expires_at = "2026-01-01T10:01:00.000000001Z";
    const std::string answer =
        run(req("record_bootstrap_delivery",
                R"({"localRequestId":"req-1","delivery":)" + delivery_json(d) + "}"));
    // Past the window, the operation gives its own verdict on the stored request.
    EXPECT_NE(answer, invalid_request);
}

TEST_F(DispatchTest, AssertionGetsTheStoredBindingOrNone) {
    EXPECT_EQ(
        run(req("first_native_lantrove_host_presence", presence_request("reg-1", "inst-src"))),
        R"({"result":"first_native_lantrove_host_presence","payload":{"contract":"outcome-contract",)"
        R"("state":"unavailable","code":"not_enrolled"}})");
    // The outer value says that the authority was asked at all; only then is the inner one worth
    // reading.
    ASSERT_TRUE(calls_->binding.has_value());
    EXPECT_EQ(*calls_->binding, binding("reg-1", "inst-src", "TEAM.signer"));
    EXPECT_EQ(calls_->presence, dispatch_desktop);

    EXPECT_EQ(
        run(req("first_native_lantrove_host_presence", presence_request("reg-none", "inst-src"))),
        R"({"result":"first_native_lantrove_host_presence","payload":{"contract":"outcome-contract",)"
        R"("state":"unavailable","code":"not_enrolled"}})");
    ASSERT_TRUE(calls_->binding.has_value());
    // An unknown registration is no error at this point. The authority is still asked, now without
    // a binding, and the answer is its own.
    EXPECT_FALSE(calls_->binding->has_value());
    // The failed lookup must not leave an empty entry under "reg-none", as indexing a map by a new
    // key would.
    EXPECT_EQ(service_->working_snapshot().lantrove_host_presence_bindings.size(), 1u);
}

TEST_F(DispatchTest, PresenceCallerMayBeThePendingCandidateOfTheCallersSlot) {
    EXPECT_EQ(
        run(req("prepare_lantrove_host_presence_enrollment", preparation_request("cand-2")),
            fresh_caller),
        R"({"result":"lantrove_host_presence_enrollment_preparation","payload":)"
        R"({"contract":"prep-contract","challengeId":"ch-1","enrollment":{},"policyEvidence":{},)"
        R"("presenceKeyProof":{}}})");
    // The presence caller is the verified caller with only its instance id replaced; platform,
    // application and signer carry over.
    VerifiedCaller expected = fresh_caller;
    expected.app_instance_id = "cand-2";
    EXPECT_EQ(calls_->presence, expected);
    // The authority still learns who really connected, and that stays "phys-2" even though the
    // request is for the candidate.
    EXPECT_EQ(calls_->verified, fresh_caller);

    // The logical instance itself is also accepted.
    EXPECT_EQ(run(req("prepare_lantrove_host_presence_enrollment", preparation_request("act-2")),
                  fresh_caller)
                  .substr(0, 60),
              R"({"result":"lantrove_host_presence_enrollment_preparation","p)");
    expected.app_instance_id = "act-2";
    EXPECT_EQ(calls_->presence, expected);
}

// The installation's presence key belongs to the verified caller: a candidate's
// commit has it described for that caller, as its initialization had.
TEST_F(DispatchTest, APendingCandidatesCommitDescribesThePresenceKeyForTheVerifiedCaller) {
    LantroveHostPresenceEnrollmentCommitRequest q = commit_request();
    // Both ids are among the signed lines, so they are set before signing.
    q.app_instance_id = "cand-2";
    q.actor_registration_id = "reg-cand";
    sign_receipt(q);
    EXPECT_EQ(run(commit_json(q), fresh_caller), R"({"result":"updated"})");
    EXPECT_EQ(calls_->verified, fresh_caller);
    // The binding is stored under the candidate's own id, although the presence key was looked up
    // for "phys-2". Storing the connecting id here would tie the enrollment to the wrong instance.
    EXPECT_EQ(service_->committed_snapshot()
                  .lantrove_host_presence_bindings.at("reg-cand")
                  .app_instance_id,
              "cand-2");
}

TEST_F(DispatchTest, PendingCandidateLapsesWithTheServiceClock) {
    // Set to the expiry itself, not past it: a candidate is already refused at the very instant it
    // expires. The slot stays in the vault unchanged, so the clock alone takes the right away.
    service_->set_clock([] { return rfc3339::parse(pending_candidate_expiry)->instant; });
    EXPECT_EQ(run(req("prepare_lantrove_host_presence_enrollment", preparation_request("cand-2")),
                  fresh_caller),
              unauthorized);
    EXPECT_TRUE(calls_->operations.empty());
}

// The request carries only a registration, so the instance to act for comes from the stored
// binding, here "inst-src", and the caller is then held against it.
TEST_F(DispatchTest, RevocationResolvesTheCallerFromTheBinding) {
    EXPECT_EQ(run(req("revoke_lantrove_host_presence_enrollment", revocation_request("reg-1"))),
              R"({"result":"updated"})");
    const VaultSnapshot& after = service_->committed_snapshot();
    // A revoked binding stays in the vault with a new state; it is not erased, which lets a
    // repeated revocation find it.
    EXPECT_EQ(after.lantrove_host_presence_bindings.at("reg-1").state, "revoked");
    EXPECT_EQ(after.audit.back().event, "lantrove_host_presence_revoked");
    // With no time in the request, the entry takes the service clock and is written with "+00:00",
    // unlike operations that keep the client's own text.
    EXPECT_EQ(after.audit.back().occurred_at, "2026-01-01T10:01:00+00:00");
    const std::uint64_t old = revision();

    // A second revocation succeeds and writes nothing.
    EXPECT_EQ(run(req("revoke_lantrove_host_presence_enrollment", revocation_request("reg-1"))),
              R"({"result":"updated"})");
    EXPECT_EQ(revision(), old);

    // Another instance cannot act for the binding's instance.
    VerifiedCaller other = dispatch_desktop;
    // Same application and signer as the owner. A different instance id is enough to be refused,
    // even though the binding is already revoked and nothing would be written.
    other.app_instance_id = "inst-other";
    EXPECT_EQ(
        run(req("revoke_lantrove_host_presence_enrollment", revocation_request("reg-1")), other),
        unauthorized);
}

TEST_F(DispatchTest, CommitStoresOnlyAnAuthoritySignedEnrollment) {
    using Q = LantroveHostPresenceEnrollmentCommitRequest;
    // Says when a field is changed. Before signing, the signature fits the altered content, so the
    // content check itself must refuse it; after signing, the signature or its key no longer fits.
    struct Tamper {
        const char* name;
        std::function<void(Q&)> before_signing;
        std::function<void(Q&)> after_signing;
    };
    // Two cases work at an edge. A 64-byte signature is 88 Base64 characters ending in "==", so
    // dropping one leaves 87 and incomplete padding. A verification time of 10:01:31Z is one
    // second past the 30 s allowed ahead of the clock.
    const std::vector<Tamper> refusals = {
        {"a line changed after signing", nullptr, [](Q& q) { q.principal_id = "principal-2"; }},
        {"signature of another key", nullptr,
         [](Q& q) { q.receipt.authority_key_id = "authority-2"; }},
        {"signature not canonical Base64", nullptr,
         [](Q& q) { q.receipt.authority_signature.pop_back(); }},
        {"verified 31 s ahead of the clock",
         [](Q& q) { q.receipt.verified_at = "2026-01-01T10:01:31Z"; }, nullptr},
        {"installation key equal to the presence key",
         [](Q& q) { q.installation_public_key = p256_key_text(2); }, nullptr},
        {"digest of another key",
         [](Q& q) { q.receipt.public_key_digest = "sha256:" + std::string(64, '0'); }, nullptr},
        {"session refresh not required", [](Q& q) { q.receipt.session_refresh_required = false; },
         nullptr},
        {"wrong contract", [](Q& q) { q.contract += "x"; }, nullptr},
    };
    for (const Tamper& t : refusals) {
        // A new request each time, so one case's change does not carry over into the next.
        Q q = commit_request();
        // A step given as nullptr is an empty std::function, and calling that would throw.
        if (t.before_signing) {
            t.before_signing(q);
        }
        sign_receipt(q);
        if (t.after_signing) {
            t.after_signing(q);
        }
        // The answer is the same for each refusal, so a client cannot tell which check failed; the
        // case name is needed to find it here.
        EXPECT_EQ(run(commit_json(q)), unauthorized) << t.name;
    }
    EXPECT_FALSE(service_->working_snapshot().lantrove_host_presence_bindings.contains("reg-2"));

    // An instance the caller cannot act for is refused before the operation.
    calls_->operations.clear();
    Q elsewhere = commit_request();
    // Changed before signing, so the signature is good and the instance is the only thing wrong.
    elsewhere.app_instance_id = "inst-other";
    sign_receipt(elsewhere);
    EXPECT_EQ(run(commit_json(elsewhere)), unauthorized);
    // The call list was emptied beforehand, so entries from the tampered commits cannot hide or
    // fake a call made for this one.
    EXPECT_TRUE(calls_->operations.empty());

    Q good = commit_request();
    sign_receipt(good);
    EXPECT_EQ(run(commit_json(good)), R"({"result":"updated"})");
    const VaultSnapshot& after = service_->committed_snapshot();
    const auto& stored = after.lantrove_host_presence_bindings.at("reg-2");
    // The commit carries only a digest of the presence key. The stored key is the one described by
    // the authority, once its digest has matched.
    EXPECT_EQ(stored.presence_public_key, p256_key_text(2));
    // Comes from the verified caller, as the request has no field for a signer.
    EXPECT_EQ(stored.signer_identity, "TEAM.signer");
    EXPECT_EQ(stored.state, "active");
    EXPECT_EQ(after.audit.back().event, "lantrove_host_presence_enrolled");
    const std::uint64_t old = revision();

    // The same enrollment again is accepted and writes nothing.
    EXPECT_EQ(run(commit_json(good)), R"({"result":"updated"})");
    // The repeat is recognized by what is already stored, so a client that missed the first answer
    // can simply send the commit again.
    EXPECT_EQ(revision(), old);
}

TEST_F(DispatchTest, CommitStopsAtThirtyTwoBindingsButRepeatsStillSucceed) {
    VaultSnapshot snapshot = populated_snapshot();
    snapshot.lantrove_host_presence_bindings.emplace("reg-1",
                                                     binding("reg-1", "inst-src", "TEAM.signer"));
    // Thirty bindings, "reg-10" to "reg-39", join "reg-1" to make 31, leaving room for exactly one
    // more. The two-digit names cannot clash with "reg-2" and "reg-3" used below.
    for (int i = 10; i < 40; ++i) {
        const std::string registration = "reg-" + std::to_string(i);
        snapshot.lantrove_host_presence_bindings.emplace(
            registration, binding(registration, "inst-src", "TEAM.signer"));
    }
    // The service opened by SetUp must be gone before the vault file under it is written anew.
    service_.reset();
    open_with(snapshot);

    LantroveHostPresenceEnrollmentCommitRequest last = commit_request();
    sign_receipt(last);
    // Takes the 32nd and last place, so the limit itself can still be reached.
    EXPECT_EQ(run(commit_json(last)), R"({"result":"updated"})");
    const std::uint64_t full = revision();

    LantroveHostPresenceEnrollmentCommitRequest extra = commit_request();
    extra.actor_registration_id = "reg-3";
    sign_receipt(extra);
    // The request is properly signed and comes from a trusted caller, so the code is
    // "invalid_request" and not "unauthorized": what refuses it is the limit.
    EXPECT_EQ(run(commit_json(extra)), R"({"error":"invalid_request"})");
    EXPECT_FALSE(service_->working_snapshot().lantrove_host_presence_bindings.contains("reg-3"));
    // A repeat adds no entry, so it has to be recognized before the limit is applied, or a full
    // vault would refuse enrollments it already holds.
    EXPECT_EQ(run(commit_json(last)), R"({"result":"updated"})");
    EXPECT_EQ(revision(), full);
    EXPECT_EQ(service_->committed_snapshot().lantrove_host_presence_bindings.size(), 32u);
}

} // namespace
} // namespace corvanthel::account_service
