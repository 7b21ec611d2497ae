// The one authenticated client of the actor hub. Before a request leaves it
// checks the linked app instance's identifiers and the body (size, JSON, no
// secret-named members), asks the proof provider for a proof over the exact
// request, and keeps the request on the hub's origin; it then bounds, screens
// and decodes the reply. Each request is its own; nothing is retried.
#pragma once

#include "corvanthel/actor_hub/first_native_host.hpp"
#include "corvanthel/actor_hub/native_binding.hpp"
#include "corvanthel/actor_hub/native_host.hpp"
#include "corvanthel/actor_hub/proof_provider.hpp"
#include "corvanthel/actor_hub/replica_exchange.hpp"
#include "corvanthel/actor_hub/web_signin.hpp"
#include "corvanthel/credential_store/credential_store.hpp"
#include "corvanthel/device_account_records/broker_queue.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/https_client.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/foundation/shared_flights.hpp"
#include "corvanthel/foundation/url.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "corvanthel/replica_enrollment/replica_binding.hpp"
#include "corvanthel/signing_intents/consumed_intent.hpp"
#include "corvanthel/signing_intents/home_native_request.hpp"
#include "corvanthel/signing_intents/intent_validation.hpp"
#include "corvanthel/signing_intents/signing_intent.hpp"
#include "corvanthel/signing_intents/signing_result.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvanthel {

inline constexpr std::size_t hub_request_limit = 65'536;
inline constexpr std::size_t replica_prepare_request_limit = 131'072;
inline constexpr std::string_view replica_prepare_path =
    "/actor/desktop/lantrove/replica-enrollment/prepare";

// Where identical reads of the hub in flight at once share one request and its proof.
using ActorHubReadSharing = SharedFlights<std::expected<json::Value, DesktopCoreError>>;

class ActorBrokerClient {
  public:
    // Checks nothing; the context is checked before every request. `trust`
    // replaces the system roots (local services, tests).
    ActorBrokerClient(Url base_url, ActorAppContext context,
                      std::shared_ptr<const DesktopLantroveGatewayProofProvider> proof_provider,
                      const TrustRoots& trust = {});

    [[nodiscard]] const Url& base_url() const { return base_url_; }
    [[nodiscard]] const ActorAppContext& context() const { return context_; }

    // The same client, whose host-state reads join an identical read in flight
    // through `reads`, and whose every other request counts there as a change.
    [[nodiscard]] ActorBrokerClient
    with_shared_reads(std::shared_ptr<ActorHubReadSharing> reads) &&;

    // The context's identifiers, then the body: with `has_body`, 1 to `limit`
    // bytes of one JSON value free of secret-named members; without, nothing.
    [[nodiscard]] std::expected<void, DesktopCoreError>
    validate_encoded_request_limit(bool has_body, std::string_view body, std::size_t limit) const;
    [[nodiscard]] std::expected<void, DesktopCoreError>
    validate_encoded_request(bool has_body, std::string_view body) const {
        return validate_encoded_request_limit(has_body, body, hub_request_limit);
    }

    // Sends one request on the hub's origin with the proof header; every
    // status comes back as a reply whose body is still to be read.
    [[nodiscard]] std::expected<HttpResponse, DesktopCoreError>
    request_encoded(const HttpClient& http, std::string_view method, std::string_view path,
                    std::string_view body, bool has_body, std::string_view proof) const;

    // A checked, proven request; the reply (at most the generous reply bound)
    // must be 2xx JSON free of secret-named members. A refusal carries the
    // status and the trimmed reply text.
    [[nodiscard]] std::expected<json::Value, DesktopCoreError>
    send(std::string_view method, std::string_view path,
         const std::optional<json::Value>& body = std::nullopt) const;

    // `send` over body bytes the caller encoded (and may have kept), sent as they are.
    [[nodiscard]] std::expected<json::Value, DesktopCoreError>
    send_text(std::string_view method, std::string_view path, std::string_view body) const;

    // Sends exact body bytes with a proof already obtained; the reply is judged
    // as `send` judges it.
    [[nodiscard]] std::expected<json::Value, DesktopCoreError>
    send_encoded(std::string_view method, std::string_view path, std::string_view body,
                 bool has_body, std::string_view proof) const;

    // Registers this app instance with the hub; the reply is handed back as it came.
    [[nodiscard]] std::expected<json::Value, DesktopCoreError>
    register_app_instance(std::string_view device_id, std::string_view role) const;
    // The hub's record of this app instance as a signing host, checked as ours.
    [[nodiscard]] std::expected<NativeHostState, DesktopCoreError> native_host_state() const;

    // Makes this app instance the principal's first native host. An activation
    // the user approved is kept as a pending record until the hub's receipt
    // passes its check; a later call sends that same body again without a new
    // challenge or approval. `now` is read from the wall clock just before.
    [[nodiscard]] std::expected<FirstNativeLantroveHostActivationReceipt, DesktopCoreError>
    activate_first_native_lantrove_host(std::string_view actor_realm,
                                        const FirstNativeLantroveHostSigner& signer,
                                        rfc3339::Instant now, const CredentialStore& store) const;
    [[nodiscard]] std::expected<FirstNativeLantroveHostActivationReceipt, DesktopCoreError>
    activate_first_native_lantrove_host_with_storage(std::string_view actor_realm,
                                                     const FirstNativeLantroveHostSigner& signer,
                                                     rfc3339::Instant now,
                                                     const PendingActivationStorage& storage) const;
    [[nodiscard]] std::string pending_first_native_lantrove_host_account() const;

    // Signing intents the hub issued. An id that is not an identifier is
    // refused before anything is sent.
    [[nodiscard]] std::expected<LantroveSigningIntent, DesktopCoreError>
    signing_intent(std::string_view intent_id) const;
    // Only an approved result of the signing-result contract is handed in.
    [[nodiscard]] std::expected<ConsumedSigningIntent, DesktopCoreError>
    consume_signing_intent(const LantroveSigningResult& result) const;
    // The hub's host view of one broker request. An id that is not an
    // identifier is refused before anything is sent.
    [[nodiscard]] std::expected<BrokerRequest, DesktopCoreError>
    host_request(std::string_view request_id) const;
    [[nodiscard]] std::expected<BrokerResult, DesktopCoreError>
    accept_consumed_intent(const BrokerRequest& request) const;
    [[nodiscard]] std::expected<bool, DesktopCoreError>
    has_active_signer(std::string_view device_id, std::string_view signer_public_key) const;

    // The public-key binding: the intent is issued for the request and decoded,
    // not judged; the caller checks it against the host state before signing.
    [[nodiscard]] std::expected<LantroveSigningIntent, DesktopCoreError>
    issue_public_key_binding(const PublicKeyBindingRequest& request) const;
    [[nodiscard]] std::string native_binding_account() const;
    [[nodiscard]] std::expected<bool, DesktopCoreError>
    has_pending_native_binding(const CredentialStore& store) const;
    // Keeps the validated journal before the signed result is handed in, and
    // drops it only once the hub confirmed this very consumption. A different
    // pending journal is never replaced.
    [[nodiscard]] std::expected<ConsumedSigningIntent, DesktopCoreError>
    consume_native_binding(const NativeHostState& host, const LantroveSigningIntent& intent,
                           const LantroveSigningResult& result,
                           const TrustedActorKeys& trusted_keys,
                           const CredentialStore& store) const;
    [[nodiscard]] std::expected<ConsumedSigningIntent, DesktopCoreError>
    consume_native_binding_with_storage(const NativeHostState& host,
                                        const LantroveSigningIntent& intent,
                                        const LantroveSigningResult& result,
                                        const TrustedActorKeys& trusted_keys,
                                        const PendingActivationStorage& storage) const;
    // Finishes a pending journal, or drops it when the hub no longer has the
    // intent (410) or withdrew it; every other failure keeps it.
    [[nodiscard]] std::expected<void, DesktopCoreError>
    resume_native_binding(std::string_view public_key, std::string_view key_ref,
                          const TrustedActorKeys& trusted_keys, const CredentialStore& store) const;
    [[nodiscard]] std::expected<void, DesktopCoreError> resume_native_binding_with_storage(
        std::string_view journal_text, std::string_view public_key, std::string_view key_ref,
        const TrustedActorKeys& trusted_keys, const PendingActivationStorage& storage) const;
    [[nodiscard]] std::expected<ConsumedSigningIntent, DesktopCoreError>
    finish_native_binding(const NativeBindingJournal& journal,
                          const PendingActivationStorage& storage) const;

    // A native web sign-in: the intent is issued for the forwarded body and
    // comes back with its scope, both checked to cover exactly the request that
    // body names (a web sign-in of the shared vidudovu lane, the same request,
    // digest, origin, code and expiry); consuming the signed result gives the
    // hub's approval, read only once the hub says the intent is consumed. The
    // approval itself is judged by validate_native_web_signin_approval.
    [[nodiscard]] std::expected<IssuedWebSigninIntent, DesktopCoreError>
    issue_web_signin_intent(const json::Value& request) const;
    [[nodiscard]] std::expected<NativeWebSigninApproval, DesktopCoreError>
    consume_web_signin_intent(const LantroveSigningResult& result) const;

    // A home-native operation: the claim answers the hub's request for the
    // ref, which must name that ref and pass validation at `now`; the
    // completion answers the hub's record, which must confirm exactly the
    // claimed operation as consumed. Refs outside the home request ref rule
    // and every such mismatch are InvalidBrokerActivation; nothing is sent
    // for a refused ref.
    [[nodiscard]] std::expected<HomeNativeLantroveRequest, DesktopCoreError>
    claim_home_native_operation(std::string_view request_id, rfc3339::Instant now) const;
    [[nodiscard]] std::expected<HomeNativeLantroveCompletion, DesktopCoreError>
    complete_home_native_operation(const ClaimedHomeNativeOperation& claimed) const;

    // The replica exchanges. Each proves first that this client speaks for the
    // app instance, registration, principal and origin of the records it is
    // handed, bounds its request (32768 bytes, 131072 for the preparation)
    // before any proof is asked for, and reads at most 32768 answer bytes
    // before it looks at the status, which must be exactly the expected one.
    // Times handed on are `now` moved on by the monotonic clock.
    [[nodiscard]] std::expected<std::string, DesktopCoreError>
    replica_post_raw(std::string_view path, const json::Value& body,
                     std::uint16_t expected_status) const;
    // `check` runs once the proof is in hand, before anything is sent.
    [[nodiscard]] std::expected<std::string, DesktopCoreError> replica_post_raw_checked(
        std::string_view path, const json::Value& body, std::uint16_t expected_status,
        const std::function<std::expected<void, DesktopCoreError>()>& check) const;
    // This client's base URL (https, path "/", nothing else) and context name
    // the binding's origin, principal, app instance and registration.
    [[nodiscard]] std::expected<void, DesktopCoreError>
    preparation_local_context(const ReplicaEnrollmentBinding& binding) const;
    [[nodiscard]] std::expected<ReplicaEnrollmentBinding, DesktopCoreError>
    exchange_replica_binding(const ReplicaEnrollmentModel& model, std::string_view role,
                             const ReplicaBindingExpectation& expectation,
                             rfc3339::Instant now) const;
    [[nodiscard]] std::expected<ReplicaEnrollmentReview, DesktopCoreError>
    issue_replica_enrollment(const ReplicaEnrollmentModel& model, const json::Value& proposal,
                             std::string_view role, std::string_view runtime_family_id,
                             std::string_view runtime_network_lane_id,
                             const ReplicaEnrollmentBinding& binding, rfc3339::Instant now) const;
    [[nodiscard]] std::expected<LocalPreparationObservation, DesktopCoreError>
    prepare_replica_enrollment(const ReservedPreparation& reserved,
                               const ReplicaEnrollmentBinding& binding, rfc3339::Instant now) const;
    [[nodiscard]] std::expected<LocalPreparationObservation, DesktopCoreError>
    replica_preparation_receipt(const PreparationLookup& retained,
                                const ReplicaEnrollmentBinding& binding,
                                rfc3339::Instant now) const;
    [[nodiscard]] std::expected<ReconstructionReview, DesktopCoreError>
    exchange_reconstruction_review(const ReplicaEnrollmentModel& model,
                                   const PreparationLookup& retained,
                                   const ReplicaEnrollmentBinding& binding,
                                   std::string_view descriptor_digest,
                                   std::string_view manifest_digest, std::uint64_t through_sequence,
                                   rfc3339::Instant now) const;

    // Bounded reads and writes of approval state: a fresh client per request,
    // the reply read to `limit` before its status is looked at, and a fixed
    // refusal text in place of the hub's body.
    [[nodiscard]] std::expected<json::Value, DesktopCoreError>
    send_approval_get(std::string_view path, std::size_t limit) const;
    [[nodiscard]] std::expected<json::Value, DesktopCoreError>
    send_approval_post(std::string_view path, const json::Value& body, std::size_t limit) const;

    // A proven GET without a body whose reply is read to `limit` before its status
    // is looked at; a refusal carries the status and the trimmed reply text. The
    // body of a 2xx reply comes back unread, for the caller's own record reader.
    [[nodiscard]] std::expected<std::string, DesktopCoreError>
    get_bounded_text(std::string_view path, std::size_t limit) const;

  private:
    // A client of its own for one request, released when the call ends.
    [[nodiscard]] std::expected<HttpClient, DesktopCoreError> fresh_http() const;
    // The origin, credential, query and fragment checks shared by every replica
    // exchange, and the identifiers of `context_`; `root_path` adds path "/".
    [[nodiscard]] bool names_replica_host(std::string_view origin, std::string_view principal_id,
                                          std::string_view app_instance_id,
                                          std::string_view actor_registration_ref,
                                          bool root_path) const;
    // The consumption of a signed result: approved results only, an
    // identifier intent id, the members in ascending name order.
    [[nodiscard]] std::expected<json::Value, DesktopCoreError>
    send_consume(const LantroveSigningResult& result) const;
    // The body of a 2xx reply comes back unread.
    [[nodiscard]] std::expected<std::string, DesktopCoreError>
    send_approval(std::string_view method, std::string_view path, std::string_view body,
                  bool has_body, std::size_t limit, std::string_view refusal) const;
    [[nodiscard]] std::expected<std::string, DesktopCoreError>
    send_approval_get_text(std::string_view path, std::size_t limit) const;
    // The host state in a reply of the host-state read, checked as ours.
    [[nodiscard]] std::expected<NativeHostState, DesktopCoreError>
    host_state_of(std::expected<json::Value, DesktopCoreError> reply) const;

    Url base_url_;
    ActorAppContext context_;
    std::shared_ptr<const DesktopLantroveGatewayProofProvider> proof_provider_;
    TrustRoots trust_;
    // The refusal of the client builder when it could not be built.
    std::expected<HttpClient, DesktopCoreError> http_;
    std::shared_ptr<ActorHubReadSharing> reads_;
};

// An absolute path under "/actor/" that the URL parser keeps byte for byte: no
// dot segments, no characters it would escape, no fragment or backslash.
[[nodiscard]] bool valid_gateway_request_path(std::string_view path);

// The instant of a canonical "YYYY-MM-DDThh:mm:ssZ" text; nothing for any other form.
[[nodiscard]] std::optional<rfc3339::Instant> canonical_actor_timestamp(std::string_view text);

// A hub reply body as one JSON value free of secret-named members: a body
// that is not JSON is InvalidActorHubContract, a secret-named member SecretMaterial.
[[nodiscard]] std::expected<json::Value, DesktopCoreError> read_hub_reply(std::string_view bytes);

// A reply's body as text for an error: invalid UTF-8 replaced, surrounding
// white space removed.
[[nodiscard]] std::string reply_text(std::string_view body);

} // namespace corvanthel
