// The actor hub's side of a failover takeover: the preparation and takeover
// intents it issues for a protected profile whose candidate is this host, the
// results it answers once an approval verifies, and a software host signer.
// The builders give one valid answer each, which tests change one member at a
// time.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/recovery_promotion/recovery_promotion.hpp"
#include "corvanthel/recovery_promotion/recovery_promotion_preparation.hpp"
#include "remote_services.hpp"

namespace corvanthel::testing {

namespace rpp = recovery_promotion_preparation;

// What the hub knows of the protected profile: its writers, terms and closure.
struct TakeoverProfile {
    std::string current_writer = "m-1";
    std::string candidate = "m-2";
    std::int64_t current_term = 7;
    std::int64_t committed_log_position = 42;
    recovery_promotion::DataClosure closure{
        .checkpoint = "ckpt-42",
        .digest = recovery_promotion::digest_ref("closure", "42"),
        .object_count = 3,
        .byte_count = 4096,
    };
    std::string configuration_digest = recovery_promotion::digest_ref("configuration", "1");
    std::string fence_digest = recovery_promotion::digest_ref("fence", "m-1");
    std::string operation_digest = recovery_promotion::digest_ref("operation", "42");
};

// 64 bytes in canonical Base64: the form the hub's Ed25519 texts have.
[[nodiscard]] std::string hub_signature_text(std::string_view seed);

// A valid preparation authorization for the expectation, issued at `now`,
// living 60 s.
[[nodiscard]] rpp::PreparationAuthorization
takeover_preparation_authorization(const recovery_promotion::RecoveryPromotionExpectation& expected,
                                   std::int64_t now, const TakeoverProfile& profile = {},
                                   std::string authorization_id = "prep-auth-1");
// The hub's whole preparation answer for the authorization, every derived text
// recomputed.
[[nodiscard]] json::Value takeover_preparation_response(const rpp::PreparationAuthorization& a,
                                                        std::string actor_registration_ref,
                                                        std::string intent_id = "prep-intent-1");
// The evidence a quorum of `votes` members gives for the authorization at `now`.
[[nodiscard]] json::Value takeover_promotion_evidence(const rpp::PreparationAuthorization& a,
                                                      std::int64_t now, std::size_t votes = 3);
// The result answer carrying that evidence.
[[nodiscard]] json::Value takeover_preparation_result(const rpp::PreparationAuthorization& a,
                                                      std::string intent_id,
                                                      const json::Value& evidence,
                                                      std::int64_t consumed_at);

// The takeover authorization that follows accepted evidence, issued at `now`.
[[nodiscard]] recovery_promotion::RecoveryPromotionAuthorization
takeover_authorization(const recovery_promotion::RecoveryPromotionExpectation& expected,
                       const json::Value& evidence, std::int64_t now,
                       const TakeoverProfile& profile = {},
                       std::string authorization_id = "takeover-auth-1");
// The hub's takeover intent answer.
[[nodiscard]] json::Value
takeover_response(const recovery_promotion::RecoveryPromotionAuthorization& a,
                  std::string actor_registration_ref, std::string intent_id = "takeover-intent-1");
[[nodiscard]] json::Value
takeover_result(const recovery_promotion::RecoveryPromotionAuthorization& a, std::string intent_id,
                std::string consumed_at);

// A host key in memory; counts what it signs.
class SoftwareRecoveryHostSigner final : public recovery_promotion::RecoveryHostSigner {
  public:
    SoftwareRecoveryHostSigner();
    [[nodiscard]] std::string key_ref() const override;
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, DesktopCoreError>
    sign_preparation_authorization(std::string_view authorization_id,
                                   std::string_view message) const override;
    [[nodiscard]] std::expected<std::vector<std::uint8_t>, DesktopCoreError>
    sign_promotion_authorization(std::string_view intent_id,
                                 std::string_view message) const override;
    [[nodiscard]] const crypto::P256PublicKey& public_key() const { return public_key_; }
    [[nodiscard]] int signatures() const { return *signatures_; }
    // The next signature fails with the presence error.
    void refuse_next() const { *refuse_ = true; }

  private:
    std::shared_ptr<crypto::P256PrivateKey> key_;
    crypto::P256PublicKey public_key_{};
    std::shared_ptr<int> signatures_ = std::make_shared<int>(0);
    std::shared_ptr<bool> refuse_ = std::make_shared<bool>(false);
};

// Where a POST by hand fails the next approval submission, as
// fail_next_submissions(1) does: for runs of the standalone local services.
inline constexpr std::string_view takeover_failure_path = "/local/takeovers/failing-submission";

// One protected profile whose candidate writer is the app instance's host.
struct TakeoverAccount {
    recovery_promotion::RecoveryPromotionExpectation expected;
    // The host key the hub holds for the app instance.
    crypto::P256PublicKey host_key{};
    TakeoverProfile profile;
};
// The account of the app instance a request's proof names; none when unknown.
using TakeoverAccountLookup =
    std::function<std::optional<TakeoverAccount>(std::string_view app_instance_id)>;

// The hub's takeover endpoints: preparation intents and takeover intents
// living 60 s, each approval's DER signature verified with the host key, each
// intent consumed once (the identical approval sent again gets the first
// answer, another one is refused).
class HubRecoveryPromotion {
  public:
    HubRecoveryPromotion(LocalRemoteServices& services, TakeoverAccountLookup accounts);
    ~HubRecoveryPromotion();
    HubRecoveryPromotion(const HubRecoveryPromotion&) = delete;
    HubRecoveryPromotion& operator=(const HubRecoveryPromotion&) = delete;

    // The next `count` approval submissions are answered `status` unjudged.
    void fail_next_submissions(int count, int status = 503);
    // The next `count` takeover requests (evidence in, intent out) fail so.
    void fail_next_takeover_requests(int count, int status = 503);
    // Serves takeover_failure_path on the hub, unproven.
    void serve_failure_switch(LocalRemoteServices& services);
    // The next intent issued carries this id.
    void answer_intent_id(std::string intent_id);

    [[nodiscard]] std::size_t preparation_requests() const;
    [[nodiscard]] std::size_t takeover_requests() const;
    // Approval bodies as they arrived, with the path they were posted to.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> submissions() const;
    [[nodiscard]] std::size_t completed_takeovers() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace corvanthel::testing
