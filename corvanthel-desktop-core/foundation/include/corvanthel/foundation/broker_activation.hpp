// The broker activation: the one broker request identifier that the broker
// agent hands to the application by opening the link
// "corvanthel://lantrove/requests/<id>".
#pragma once

#include "corvanthel/foundation/error.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace corvanthel {

class BrokerActivation {
  public:
    // Accepts only scheme "corvanthel", host exactly "lantrove", no user name,
    // password, port, query or fragment, and the path "/requests/<identifier>"
    // after dot segments are resolved. Every refusal is InvalidBrokerActivation.
    [[nodiscard]] static std::expected<BrokerActivation, DesktopCoreError>
    parse(std::string_view link);

    [[nodiscard]] const std::string& request_id() const { return request_id_; }

    bool operator==(const BrokerActivation&) const = default;

  private:
    explicit BrokerActivation(std::string request_id) : request_id_(std::move(request_id)) {}
    std::string request_id_;
};

} // namespace corvanthel
