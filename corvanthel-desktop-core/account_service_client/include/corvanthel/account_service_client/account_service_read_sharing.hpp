// Identical reads of the account service that are in flight at the same time
// share one request. The page loads its panels at once, each command asks the
// service the same few questions (the protocol, the caller, the accounts), and
// the service answers one connection at a time: joining a read already under
// way saves a whole verified connection.
//
// A read joins another only when no request that is not a read was sent or
// answered since that read began, so no caller is handed an answer older than a
// change this process made before the caller started. Every request that is
// sent still goes over its own verified connection; a joined read sends nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "corvanthel/account_service_client/account_service_transport.hpp"
#include "corvanthel/foundation/shared_flights.hpp"

namespace corvanthel {

// The operations that change nothing at the service: their identical requests
// get identical answers while no change comes between them.
[[nodiscard]] bool account_service_read_only(std::string_view operation);

class AccountServiceReadSharing {
  public:
    // Sends `request` through `transport`, or joins the identical read in flight.
    [[nodiscard]] std::expected<json::Value, std::string>
    exchange(AccountServiceTransport& transport, json::Value request);

    // How many reads joined one in flight instead of sending their own.
    [[nodiscard]] std::uint64_t joined() const { return flights_.joined(); }

  private:
    SharedFlights<std::expected<json::Value, std::string>> flights_;
};

// The reads of every account-service client this process makes of the installed service.
[[nodiscard]] std::shared_ptr<AccountServiceReadSharing> installed_account_service_reads();

// A transport whose reads go through `sharing`.
class SharedReadsTransport final : public AccountServiceTransport {
  public:
    SharedReadsTransport(std::shared_ptr<AccountServiceTransport> inner,
                         std::shared_ptr<AccountServiceReadSharing> sharing)
        : inner_(std::move(inner)), sharing_(std::move(sharing)) {}

    [[nodiscard]] std::expected<json::Value, std::string> exchange(json::Value request) override {
        return sharing_->exchange(*inner_, std::move(request));
    }

  private:
    std::shared_ptr<AccountServiceTransport> inner_;
    std::shared_ptr<AccountServiceReadSharing> sharing_;
};

} // namespace corvanthel
