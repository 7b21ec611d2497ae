// The replica exchange command: carries a replica enrollment from the two
// local approvals to a preparation at the actor hub. Each side exports its own
// approval into a carrier file, previews the peer's copied-in file, and on a
// typed confirmation builds the submission from both approvals, reserves it in
// the ceremony journal, posts it and answers the journal's record of it; a
// retained preparation can be listed and sent again. Every step rechecks the
// binding and the confirmed pairing before and after it writes or sends; from
// the reservation on, a failure is an outcome that may be unknown.
#pragma once

#include <cstdint>
#include <string_view>

#include "commands/replica_approval/replica_approval_requests.hpp"
#include "commands/shared/replica_operation.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/replica_enrollment/replica_proposal.hpp"
#include "corvanthel/replica_enrollment/replica_review.hpp"
#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

inline constexpr std::string_view exchange_refused =
    "Replica approval exchange is unavailable, changed, expired or denied. Reload this account's "
    "status; no automatic retry was made.";
inline constexpr std::string_view exchange_approval_refused =
    "Native replica approval is unavailable, changed, expired or denied. Refresh this account's "
    "ceremony.";
inline constexpr std::string_view exchange_uncertain =
    "Preparation may have been reserved or sent; its outcome may be unknown. Load preparation "
    "status and refresh its receipt before any further action. This is not activation.";
// The only failure text the front end sees.
inline constexpr std::string_view exchange_failed =
    "Native replica exchange failed or was denied. Preparation may already be reserved or sent; "
    "load preparation status and refresh its receipt before another attempt.";

// The request's value rules in order, each failure with its own text.
[[nodiscard]] SessionResult<void>
check_exchange_request(const ExchangeRequest& request, std::string_view expected_device_account_id);

// "rpcf_", 32 lower-case hex digits and the carrier suffix.
[[nodiscard]] bool replica_approval_file_name(std::string_view text);

// An approval carrier's payload that this installation signed and wrote for
// the other computer, whichever pairing it was for: its signing result names
// `binding`'s key. The other computer's approval never does, so the listing
// tells the page which files it need not offer or preview.
[[nodiscard]] bool replica_own_approval(std::string_view payload,
                                        const ReplicaEnrollmentBinding& binding);

// A payload that may be the other computer's approval of this pairing: an
// approval of `proposal` for `peer_side`, whose signing result names
// `peer_binding`'s key and whose signature verifies. Another pairing's,
// another account's, this computer's own and a copy with a broken signature
// never are, so a listing for the pairing offers only these; the preview
// still checks the whole approval and its times.
[[nodiscard]] bool replica_pairing_peer_approval(std::string_view payload,
                                                 const ReplicaProposal& proposal,
                                                 std::string_view peer_side,
                                                 const ReplicaEnrollmentBinding& peer_binding);

// The preview of the peer's approval: its side, the proposal's terms, the
// least of the four expiries that bound a preparation, and the SHA-256 of the
// carried bytes exactly as read.
[[nodiscard]] SessionResult<json::OrderedValue>
peer_approval_preview(const ReplicaEnrollmentReview& peer, std::string_view local_intent_expires_at,
                      std::int64_t pairing_expires_at, const ApprovalScope& scope,
                      std::string_view peer_approval_bytes);

// The body with its own three failure texts.
[[nodiscard]] SessionResult<json::OrderedValue>
execute_replica_exchange(const ReplicaOperationSources& sources, const ExchangeRequest& request,
                         std::string_view expected_device_account_id);

// Binds native_replica_exchange over `sources`; every failure of the body
// answers `exchange_failed`, but for those that say what was refused
// (`replica_carrier_refusal_said`): a busy folder, a file that breaks the
// carrier file rule, an approval whose signature does not verify.
void bind_replica_exchange(CommandBindings& bindings, ReplicaOperationSources sources);

} // namespace corvanthel::app
