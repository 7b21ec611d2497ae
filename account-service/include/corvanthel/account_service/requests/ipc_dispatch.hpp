// The one entry point of a decoded request into the account service: checks the
// caller against the trusted application policy, resolves its logical identity,
// applies the protocol's own checks (version range, freshness of the client's
// `now`, a delivery's match with its request and its window) and runs the one
// operation of the request's kind, giving its answer or its error unchanged.
#pragma once

#include "corvanthel/account_service/accounts/device_account_service.hpp"
#include "corvanthel/account_service/requests/ipc_request.hpp"
#include "corvanthel/account_service/requests/ipc_response.hpp"
#include "corvanthel/account_service/vault/vault_error.hpp"

#include <expected>

namespace corvanthel::account_service {

// Request times are judged against the service's clock.
[[nodiscard]] std::expected<IpcResponse, VaultError>
handle_ipc(DeviceAccountService& service, IpcRequest request, const VerifiedCaller& caller);

} // namespace corvanthel::account_service
