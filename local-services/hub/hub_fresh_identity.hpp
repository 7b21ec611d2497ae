// The actor hub's side of starting fresh, served on the local fakes: the
// revocation of a device-account enrollment, answered with a lifecycle receipt
// signed with the run's actor key and a disposition of the auth host's
// revocation ("delivered" unless switched to "durably_queued"), and the two
// read-only inventories of an account (the device access closure operations
// and a principal's security dependencies), seeded with valid contents that a
// test may replace by any reply. Each request is answered for whichever
// linked app instance its proof names.
#pragma once

#include "corvanthel/foundation/json.hpp"
#include "corvanthel/linked_session/linked_session.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub_signing_intents.hpp"
#include "remote_services.hpp"

namespace corvanthel::testing {

inline constexpr std::string_view security_dependency_inventory_suffix =
    "/account-space/security-dependency-inventory";

class HubFreshIdentity {
  public:
    // The device account a revocation receipt names for an app instance; none
    // leaves a made-up one.
    using DeviceAccountLookup = std::function<std::optional<std::string>(const ActorAppContext&)>;

    HubFreshIdentity(LocalRemoteServices& services, AppContextLookup contexts,
                     const HubSigningIntents& signer, DeviceAccountLookup accounts = {});
    ~HubFreshIdentity();
    HubFreshIdentity(const HubFreshIdentity&) = delete;
    HubFreshIdentity& operator=(const HubFreshIdentity&) = delete;

    // "delivered" (the default) or "durably_queued"; any other text is sent as it is.
    void set_revocation_disposition(std::string disposition);

    // The replies of the two inventories, in place of the seeded ones: a JSON body
    // (or raw text) and its status.
    void set_closure_inventory(int status, std::string body);
    void set_dependency_inventory(int status, std::string body);
    // Valid inventories: `items` closure operations (each with a vidudovu owner),
    // and `items` owners of which the first `incomplete` have incomplete evidence.
    [[nodiscard]] static json::Value closure_inventory(std::size_t items);
    [[nodiscard]] static json::Value dependency_inventory(std::size_t items,
                                                          std::size_t incomplete = 0);

    // The enrollment ids revoked, in order; the principals whose inventory was read.
    [[nodiscard]] std::vector<std::string> revoked() const;
    [[nodiscard]] std::vector<std::string> dependency_reads() const;
    [[nodiscard]] std::size_t closure_reads() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace corvanthel::testing
