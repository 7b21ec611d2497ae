// The auth host's source-absent recovery endpoints, served on the local fake
// auth host: a recovery authority that answers a target request only when its
// digest and the installation's gateway signature check out and it names the
// credential and device the authority knows, with a record it signs with its
// own Ed25519 key; and an admission endpoint that accepts only a signed,
// digest-exact request for a target it issued. Windows are judged from the
// request's own times, so a test may move the installation's clock. Tests
// rewrite records and answers and read back what the authority saw.
#pragma once

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/gateway_enrollment/source_absent_admission.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote_services.hpp"

namespace corvanthel::testing {

// Fills in the record digest and the issuer's members, then signs.
[[nodiscard]] SourceAbsentRecoveryTargetRecord
signed_target_record(SourceAbsentRecoveryTargetRecord record, const crypto::Ed25519KeyPair& issuer,
                     std::string_view issuer_key_id);

// What the authority knows of the lost source and of the recovering device.
struct RecoveryAuthorityFacts {
    std::string issuer_realm_id = "vidudovu-realm-recovery";
    std::string issuer_runtime_id = "vidudovu-runtime-recovery";
    std::string issuer_key_id = "recovery-key-1";
    std::string source_vidudovu_realm_id = "vidudovu-realm-source";
    std::string replacement_actor_member_id = "member-replacement-1";
    std::string replacement_actor_origin = "https://actor.example/";
    std::string replacement_actor_runtime_id = "actor-runtime-1";
    std::string replacement_actor_trust_key_ref = "ed25519:actor-trust-1";
    std::string principal_id;
    std::string credential_id;
    std::string device_id;
};

// What the authority knows of one recovering installation.
struct RecoveringInstallation {
    std::string principal_id;
    std::string credential_id;
    std::string device_id;
};
// By the app instance a request names; none for one the authority does not know.
using RecoveringInstallationLookup =
    std::function<std::optional<RecoveringInstallation>(std::string_view app_instance_id)>;

class AuthSourceAbsentRecovery {
  public:
    // Serves the one installation the facts name.
    AuthSourceAbsentRecovery(LocalRemoteServices& services, RecoveryAuthorityFacts facts);
    // Serves whichever installation the lookup knows; the facts' principal,
    // credential and device are not used.
    AuthSourceAbsentRecovery(LocalRemoteServices& services, RecoveryAuthorityFacts facts,
                             RecoveringInstallationLookup installations);
    ~AuthSourceAbsentRecovery();
    AuthSourceAbsentRecovery(const AuthSourceAbsentRecovery&) = delete;
    AuthSourceAbsentRecovery& operator=(const AuthSourceAbsentRecovery&) = delete;

    [[nodiscard]] const RecoveryAuthorityFacts& facts() const;
    [[nodiscard]] const std::string& issuer_key_id() const;
    [[nodiscard]] crypto::Ed25519PublicKey issuer_public_key() const;
    // The authority's own vidudovu origin (the fake auth host's).
    [[nodiscard]] Url origin() const;

    // Seconds from the request's issue time to the record's expiry (default 60).
    void set_target_lifetime(std::int64_t seconds);
    // Rewrites each record before it is signed, or the signed answer's JSON.
    void edit_records(std::function<void(SourceAbsentRecoveryTargetRecord&)> edit);
    void edit_target_answers(std::function<void(json::Value&)> edit);
    // Rewrites each admission answer (the whole JSON object).
    void edit_admission_answers(std::function<void(json::Value&)> edit);

    [[nodiscard]] std::size_t target_requests() const;
    [[nodiscard]] std::size_t admissions_accepted() const;
    // Whether an admission of this app instance was accepted.
    [[nodiscard]] bool admitted(std::string_view app_instance_id) const;
    // Why the last request was refused; empty when it was answered.
    [[nodiscard]] std::string last_refusal() const;
    [[nodiscard]] std::vector<RecordedRequest> requests() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace corvanthel::testing
