// Binding a signer's public key to the principal: the request that asks the
// hub for a binding intent, and the journal that keeps the host state, the
// intent and the signed result from the moment the result is signed until the
// hub confirmed the consumption, so an interrupted binding is finished or
// dropped on the next activation instead of being signed again.
#pragma once

#include "corvanthel/actor_hub/first_native_host.hpp"
#include "corvanthel/actor_hub/native_host.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "corvanthel/signing_intents/intent_validation.hpp"
#include "corvanthel/signing_intents/signing_intent.hpp"
#include "corvanthel/signing_intents/signing_result.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace corvanthel {

inline constexpr std::string_view public_key_binding_path =
    "/actor/desktop/lantrove/signing-intents/public-key-binding";
inline constexpr std::string_view native_binding_journal_contract =
    "corvanthel.lantrove.native-binding-journal.v1";
inline constexpr std::string_view native_binding_pending_prefix =
    "lantrove-native-binding-pending-v1:";
inline constexpr std::size_t native_binding_journal_limit = 32'768;

struct PublicKeyBindingRequest {
    std::string key_ref;
    std::string key_class;
    std::string algorithm;
    std::string public_key;
    std::string device_id;
    std::string device_label;
    std::string security_level;
    std::string chain_network_id;
};

// The request for the protected host key of an activation: the host's device,
// "first_native_user_presence", and the chain network from
// CORVANTHEL_DESKTOP_CHAIN_NETWORK_ID (else "chain-testnet").
[[nodiscard]] PublicKeyBindingRequest host_key_binding_request(const NativeHostState& host,
                                                               std::string_view key_ref,
                                                               std::string_view public_key);
// The request for the software signer: its device, "os_credential_store_software",
// the label from CORVANTHEL_DESKTOP_DEVICE_LABEL (else "Corvanthel desktop").
[[nodiscard]] PublicKeyBindingRequest software_key_binding_request(std::string_view device_id,
                                                                   std::string_view key_ref,
                                                                   std::string_view public_key);
// A plain object, so its members are written in ascending name order.
[[nodiscard]] json::Value public_key_binding_body(const PublicKeyBindingRequest& request);

struct NativeBindingJournal {
    std::string contract;
    NativeHostState host;
    LantroveSigningIntent intent;
    LantroveSigningResult result;

    // At most 32768 bytes of one journal (object or four-element array form),
    // nothing but white space after it; any fault is InvalidSigningIntent.
    [[nodiscard]] static std::expected<NativeBindingJournal, DesktopCoreError>
    decode(std::string_view text);

    // The journal still belongs to this context and key: the host is ours and
    // awaiting a binding of `key_ref`, the intent binds exactly that key and was
    // valid when the result was decided (no later than `now` + 30 s), and the
    // result is an approval by `public_key` whose signature verifies over the
    // intent's signing text.
    [[nodiscard]] std::expected<void, DesktopCoreError>
    validate(const ActorAppContext& context, std::string_view public_key, std::string_view key_ref,
             const TrustedActorKeys& trusted_keys, rfc3339::Instant now) const;

    bool operator==(const NativeBindingJournal&) const = default;
};

// Compact JSON, members in record order; a writer failure is the public-contract error.
[[nodiscard]] std::expected<std::string, DesktopCoreError>
write_native_binding_journal(const NativeBindingJournal& journal);

} // namespace corvanthel
