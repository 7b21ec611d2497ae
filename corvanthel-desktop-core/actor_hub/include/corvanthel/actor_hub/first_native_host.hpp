// The first native host activation: the records exchanged with the hub, the
// checks that judge them, and the pending record that lets an activation the
// user already approved be sent again without a second challenge or approval.
#pragma once

#include "corvanthel/actor_hub/first_native_host_challenge.hpp"
#include "corvanthel/credential_store/credential_store.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/linked_session/linked_session.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanthel {

inline constexpr std::string_view first_native_host_activation_path =
    "/actor/desktop/lantrove/first-native-host/activations";
inline constexpr std::string_view first_native_host_pending_prefix =
    "lantrove-first-native-host-pending-v1:";
// The contract of the activation proof claims the host key signs.
inline constexpr std::string_view first_native_host_proof_contract =
    "corvanthel.lantrove.first-native-host-proof.v1";

struct FirstNativeLantroveHostUserPresenceEvidence {
    std::string evidence_digest;
    std::string provider;
    bool operator==(const FirstNativeLantroveHostUserPresenceEvidence&) const = default;
};

struct FirstNativeLantroveHostChallengeRequest {
    std::string activation_intent;
    std::string contract;
    FirstNativeLantroveHostKey host_key;
    FirstNativeLantroveHostUserPresenceEvidence user_presence_evidence;
    bool operator==(const FirstNativeLantroveHostChallengeRequest&) const = default;
};

struct FirstNativeLantroveHostChallenge {
    std::string contract;
    std::string challenge_ref;
    std::string challenge;
    std::string challenge_digest;
    std::string expires_at;
    bool operator==(const FirstNativeLantroveHostChallenge&) const = default;
};

struct FirstNativeLantroveHostProof {
    std::string algorithm;
    std::string signature;
    bool operator==(const FirstNativeLantroveHostProof&) const = default;
};

struct FirstNativeLantroveHostActivationRequest {
    std::string contract;
    std::string challenge_ref;
    std::string activation_intent;
    FirstNativeLantroveHostKey host_key;
    FirstNativeLantroveHostUserPresenceEvidence user_presence_evidence;
    FirstNativeLantroveHostProof host_proof;
    bool operator==(const FirstNativeLantroveHostActivationRequest&) const = default;
};

struct FirstNativeLantroveHostActivationReceipt {
    std::string contract;
    std::string activation_ref;
    std::string app_instance_id;
    std::string host_ref;
    std::string state;
    std::string registered_at;
    std::string revocation_ref;
    bool operator==(const FirstNativeLantroveHostActivationReceipt&) const = default;
};

struct PendingFirstNativeLantroveHostActivation {
    std::string contract;
    std::string actor_realm;
    std::string principal_id;
    std::string actor_registration_id;
    std::string platform;
    std::string signer_identity;
    std::string application_id;
    std::string app_instance_id;
    FirstNativeLantroveHostChallenge challenge;
    std::string activation_body;
    bool operator==(const PendingFirstNativeLantroveHostActivation&) const = default;
};

// The account service's signed statement that the user approved activating
// `host_key` for exactly these identifiers.
struct FirstNativeLantroveHostPresenceProof {
    std::string algorithm;
    std::string public_key;
    std::string signature;
    bool operator==(const FirstNativeLantroveHostPresenceProof&) const = default;
};

struct FirstNativeLantroveHostUserPresenceAssertion {
    std::string contract;
    std::string activation_intent;
    std::string actor_realm;
    std::string actor_registration_id;
    std::string app_instance_id;
    std::string application_id;
    std::string expires_at;
    FirstNativeLantroveHostKey host_key;
    std::string issued_at;
    std::string platform;
    std::string presence_nonce;
    std::string principal_id;
    FirstNativeLantroveHostPresenceProof proof;
    std::string request_body_sha256;
    FirstNativeLantroveHostUserPresenceEvidence user_presence_evidence;
    bool operator==(const FirstNativeLantroveHostUserPresenceAssertion&) const = default;
};

// The protected host key. `sign_after_explicit_user_presence` blocks until the
// user answered and gives the 64-byte r-then-s signature.
class FirstNativeLantroveHostSigner {
  public:
    virtual ~FirstNativeLantroveHostSigner() = default;
    [[nodiscard]] virtual std::string public_key() const = 0;
    [[nodiscard]] virtual std::expected<std::vector<std::uint8_t>, DesktopCoreError>
    sign_after_explicit_user_presence(std::string_view proof) const = 0;
};

json::DecodeResult decode_json(const json::Value& value, FirstNativeLantroveHostKey& out);
json::OrderedValue encode_json(const FirstNativeLantroveHostKey& in);
json::DecodeResult decode_json(const json::Value& value,
                               FirstNativeLantroveHostUserPresenceEvidence& out);
json::OrderedValue encode_json(const FirstNativeLantroveHostUserPresenceEvidence& in);
json::DecodeResult decode_json(const json::Value& value, FirstNativeLantroveHostChallenge& out);
json::OrderedValue encode_json(const FirstNativeLantroveHostChallenge& in);
json::DecodeResult decode_json(const json::Value& value, FirstNativeLantroveHostPresenceProof& out);
json::OrderedValue encode_json(const FirstNativeLantroveHostPresenceProof& in);

// Compact JSON in the records' member order; a writer failure is the
// public-contract error.
[[nodiscard]] std::expected<std::string, DesktopCoreError>
write_first_native_host_challenge_request(const FirstNativeLantroveHostChallengeRequest& request);
[[nodiscard]] std::expected<std::string, DesktopCoreError>
write_first_native_host_activation_request(const FirstNativeLantroveHostActivationRequest& request);
[[nodiscard]] std::expected<std::string, DesktopCoreError>
write_pending_first_native_host_activation(const PendingFirstNativeLantroveHostActivation& pending);

// Strict readers: unknown, missing, repeated or mistyped members are refused.
[[nodiscard]] std::expected<FirstNativeLantroveHostChallengeRequest, json::JsonError>
read_first_native_host_challenge_request(std::string_view text);
[[nodiscard]] std::expected<FirstNativeLantroveHostChallenge, json::JsonError>
read_first_native_host_challenge(const json::Value& value);
[[nodiscard]] std::expected<FirstNativeLantroveHostActivationReceipt, json::JsonError>
read_first_native_host_receipt(const json::Value& value);
[[nodiscard]] std::expected<FirstNativeLantroveHostActivationRequest, json::JsonError>
read_first_native_host_activation_request(std::string_view text);
[[nodiscard]] std::expected<PendingFirstNativeLantroveHostActivation, json::JsonError>
read_pending_first_native_host_activation(std::string_view text);

// "p256:x963:" and the canonical padded Base64 of an uncompressed point on P-256.
[[nodiscard]] bool validate_first_native_lantrove_host_public_key(std::string_view text);
[[nodiscard]] bool
validate_first_native_lantrove_host_evidence(const FirstNativeLantroveHostUserPresenceEvidence& e);
[[nodiscard]] std::expected<void, DesktopCoreError>
validate_first_native_lantrove_host_challenge_shape(const FirstNativeLantroveHostChallenge& c);
// The shape, then an expiry later than `now` and at most 125 s after it.
[[nodiscard]] std::expected<void, DesktopCoreError>
validate_first_native_lantrove_host_challenge(const FirstNativeLantroveHostChallenge& c,
                                              rfc3339::Instant now);
// The bytes the host key signs (SHA-256, ES256).
[[nodiscard]] std::expected<std::string, DesktopCoreError>
canonical_first_native_lantrove_host_proof(
    std::string_view actor_realm, const ActorAppContext& context,
    const FirstNativeLantroveHostKey& host_key,
    const FirstNativeLantroveHostUserPresenceEvidence& evidence,
    const FirstNativeLantroveHostChallenge& challenge);
[[nodiscard]] std::expected<void, DesktopCoreError>
validate_first_native_lantrove_host_receipt(const FirstNativeLantroveHostActivationReceipt& receipt,
                                            const ActorAppContext& context, rfc3339::Instant now);
// The expected values of a user-presence assertion: those of the presence
// request that asked for it.
struct ExpectedFirstNativeLantroveHostPresence {
    std::string_view actor_realm;
    std::string_view principal_id;
    std::string_view actor_registration_id;
    std::string_view platform;
    std::string_view application_id;
    std::string_view app_instance_id;
    std::string_view installation_public_key;
    const FirstNativeLantroveHostKey& host_key;
};
// The assertion (strictly read from `assertion`) names exactly these values,
// is inside its short validity window at `now`, binds the challenge request
// built from the host key and its evidence, and is signed by a presence key
// that is neither the installation key nor the host key.
[[nodiscard]] std::expected<void, DesktopCoreError>
validate_first_native_lantrove_host_presence_assertion(
    const json::Value& assertion, const ExpectedFirstNativeLantroveHostPresence& expected,
    rfc3339::Instant now);
[[nodiscard]] std::expected<FirstNativeLantroveHostUserPresenceAssertion, json::JsonError>
read_first_native_host_presence_assertion(const json::Value& value);

// The stored record still belongs to this realm, context and key, and its body
// is the canonical text of a request whose signature verifies.
[[nodiscard]] std::expected<void, DesktopCoreError>
validate_pending_first_native_lantrove_host_activation(
    const PendingFirstNativeLantroveHostActivation& pending, std::string_view actor_realm,
    const ActorAppContext& context, std::string_view host_public_key);

// Where the pending record is kept: read (nothing when absent), write, delete.
struct PendingActivationStorage {
    std::function<std::expected<std::optional<std::string>, DesktopCoreError>()> read;
    std::function<std::expected<void, DesktopCoreError>(std::string_view)> write;
    std::function<std::expected<void, DesktopCoreError>()> remove;
};

// A pending record kept in the credential store under (service, account): a
// store that cannot answer is GatewayProofUnavailable; the stored text is
// the caller's to wipe.
[[nodiscard]] PendingActivationStorage
pending_record_storage(const CredentialStore& store, std::string service, std::string account);

} // namespace corvanthel
