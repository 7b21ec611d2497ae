// Host alignment: an approver on another device links this app instance to
// its actor account. The begin step asks the actor hub for an alignment
// session (with a creation proof), checks the answer and keeps it as a pending
// alignment in the keychain, shown to the user as a deep link and a short code.
// The completion step asks the hub how the session stands: while it waits
// nothing changes, an ended session forgets the pending alignment, and an
// approved one is consumed (with a consumption proof) and the actor's
// assertion traded at the auth host for the session that is installed.
#pragma once

#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/foundation/url.hpp"
#include "corvanthel/gateway_enrollment/enrollment.hpp"
#include "corvanthel/linked_session/linked_session.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvanthel {

inline constexpr std::string_view pending_alignment_contract =
    "corvanthel.desktop.pending-lantrove-alignment.v1";
inline constexpr std::string_view pending_alignment_account_prefix =
    "lantrove-alignment-pending-v1:";
inline constexpr std::string_view alignment_deep_link_prefix = "corvanthel://lantrove-align";
inline constexpr std::string_view alignment_sessions_path =
    "/actor/desktop/lantrove/alignment/v1/sessions/";
inline constexpr std::string_view alignment_exchange_path = "/api/session-bootstrap/alignment";

struct DesktopPendingAlignment {
    std::string contract{pending_alignment_contract};
    std::string actor_base_url;
    std::string alignment_session_id;
    std::string rendezvous_nonce;
    std::string deep_link;
    std::string short_code;
    std::string expires_at;
    std::vector<std::string> runtime_families;

    bool operator==(const DesktopPendingAlignment&) const = default;
};

// Strict: all eight members, none other, or their values as an array in order.
[[nodiscard]] std::expected<DesktopPendingAlignment, json::JsonError>
read_desktop_pending_alignment_text(std::string_view text);
// Compact, members in record order.
[[nodiscard]] std::expected<std::string, json::JsonError>
write_desktop_pending_alignment(const DesktopPendingAlignment& record);
// The load checks, in order, against `now`.
[[nodiscard]] bool pending_alignment_is_valid(const DesktopPendingAlignment& record,
                                              rfc3339::Instant now);

struct DesktopAlignmentStatus {
    std::string alignment_session_id;
    std::string state;
    std::string deep_link;
    std::string short_code;
    std::string expires_at;

    bool operator==(const DesktopAlignmentStatus&) const = default;
    // Compact JSON, members in record order.
    [[nodiscard]] std::string body() const;
};

[[nodiscard]] DesktopAlignmentStatus
desktop_alignment_status(const DesktopPendingAlignment& pending, std::string_view state);

// Lower-case hex SHA-256 of the public key text (not of the point).
[[nodiscard]] std::string alignment_key_hash(std::string_view public_key);

// The two proofs, signed with the enrollment's gateway key. An empty value, a
// value holding CR or LF, or families that are empty or not identifiers are
// InvalidAlignmentBootstrap.
struct AlignmentCreation {
    std::string_view client_nonce;
    std::string_view initiator_surface;
    std::string_view approver_surface;
    std::string_view platform;
    std::string_view signer_identity;
    std::string_view audience;
    std::string_view expires_at;
    const std::vector<std::string>& runtime_families;
};
[[nodiscard]] std::expected<std::string, DesktopCoreError>
alignment_creation_text(const DesktopLantroveGatewayEnrollment& enrollment,
                        const AlignmentCreation& creation);
[[nodiscard]] std::expected<std::string, DesktopCoreError>
sign_alignment_creation(const DesktopLantroveGatewayEnrollment& enrollment,
                        const AlignmentCreation& creation);

struct AlignmentConsumption {
    std::string_view alignment_session_id;
    std::string_view rendezvous_nonce_hash;
    std::string_view audience;
    std::string_view consume_challenge;
    std::string_view expires_at;
    const std::vector<std::string>& runtime_families;
};
[[nodiscard]] std::expected<std::string, DesktopCoreError>
alignment_consumption_text(const DesktopLantroveGatewayEnrollment& enrollment,
                           const AlignmentConsumption& consumption);
[[nodiscard]] std::expected<std::string, DesktopCoreError>
sign_alignment_consumption(const DesktopLantroveGatewayEnrollment& enrollment,
                           const AlignmentConsumption& consumption);

// The hub's alignment session for this app instance, key and request.
[[nodiscard]] std::expected<void, DesktopCoreError> validate_desktop_alignment_session(
    const json::Value& session, const ActorAppContext& context, std::string_view public_key,
    const std::vector<std::string>& runtime_families, std::string_view alignment_session_id,
    std::string_view expires_at);

// The hub's created-alignment answer, turned into the pending record to store.
[[nodiscard]] std::expected<DesktopPendingAlignment, DesktopCoreError>
validate_created_desktop_alignment(const json::Value& answer, const ActorBrokerClient& client,
                                   std::string_view public_key,
                                   const std::vector<std::string>& runtime_families,
                                   rfc3339::Instant now);

// The pending entry: (application id, prefix + app instance id) in the keychain
// behind the enrollment's store.
[[nodiscard]] std::expected<void, DesktopCoreError>
store_pending_alignment(const DesktopLantroveGatewayEnrollment& enrollment,
                        const DesktopPendingAlignment& record);
// A missing entry stays missing; an unreadable, invalid or expired one is deleted.
// Every refusal is InvalidAlignmentBootstrap.
[[nodiscard]] std::expected<DesktopPendingAlignment, DesktopCoreError>
load_pending_alignment(const DesktopLantroveGatewayEnrollment& enrollment,
                       rfc3339::Instant now = current_instant());
void clear_pending_alignment(const DesktopLantroveGatewayEnrollment& enrollment);

// The exchange text of an alignment assertion; app instance and key are the enrollment's.
[[nodiscard]] std::expected<std::string, DesktopCoreError>
alignment_exchange_payload(const DesktopLantroveGatewayEnrollment& enrollment,
                           const json::Value& assertion);
// Trades the assertion at the auth host and installs the session.
[[nodiscard]] std::expected<void, DesktopCoreError>
exchange_actor_assertion(const DesktopLantroveGatewayEnrollment& enrollment,
                         const Url& auth_base_url, const json::Value& assertion);

// One completion step against the hub, as the front end sees it.
[[nodiscard]] std::expected<DesktopAlignmentStatus, DesktopCoreError>
complete_lantrove_alignment(const ActorBrokerClient& client,
                            const DesktopLantroveGatewayEnrollment& enrollment,
                            const Url& auth_base_url);

} // namespace corvanthel
