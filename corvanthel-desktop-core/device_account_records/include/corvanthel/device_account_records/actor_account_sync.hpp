// Records the actor hub signs and the application carries unchanged to the account
// service: the account sync assertion (one device account summary under a revision)
// and the lifecycle receipt (an enrollment revoked at the hub). They are read strictly,
// written member for member, and the byte strings the actor signs are built here.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "corvanthel/account_service_wire/wire_records.hpp"
#include "corvanthel/device_account_records/device_account.hpp"
#include "corvanthel/foundation/json.hpp"

namespace corvanthel {

// The assertion as the application carries it: the account summary's display kept
// as received.
using ActorAccountSyncAssertion = BasicActorAccountSyncAssertion<DeviceAccountSummary>;

// Every member required, unknown members and null refused; array of exactly 9.
[[nodiscard]] std::expected<ActorAccountSyncAssertion, json::JsonError>
read_actor_account_sync_assertion(const json::Value& value);
[[nodiscard]] json::OrderedValue
write_actor_account_sync_assertion(const ActorAccountSyncAssertion& assertion);

// Every member required, unknown members and null refused; array of exactly 10.
[[nodiscard]] std::expected<ActorLifecycleReceipt, json::JsonError>
read_actor_lifecycle_receipt(const json::Value& value);
// As above, from text in which a repeated member is an error.
[[nodiscard]] std::expected<ActorLifecycleReceipt, json::JsonError>
read_actor_lifecycle_receipt_text(std::string_view text);
[[nodiscard]] json::OrderedValue
write_actor_lifecycle_receipt(const ActorLifecycleReceipt& receipt);
[[nodiscard]] std::expected<std::string, json::JsonError>
write_actor_lifecycle_receipt_text(const ActorLifecycleReceipt& receipt);

// The bytes the actor signs: every member but `actorSignature`, compact, members in
// byte order at every depth. The assertion's record appears as the account service
// writes it back, its display reduced to `label` and a non-empty `detail`; a display
// that is not such a record gives an error.
[[nodiscard]] std::expected<std::string, json::JsonError>
actor_account_sync_payload(const ActorAccountSyncAssertion& assertion);
[[nodiscard]] std::expected<std::string, json::JsonError>
actor_lifecycle_receipt_payload(const ActorLifecycleReceipt& receipt);

} // namespace corvanthel
