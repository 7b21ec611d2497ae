#include "corvanthel/foundation/broker_activation.hpp"

#include "corvanthel/foundation/url.hpp"
#include "corvanthel/foundation/validators.hpp"

namespace corvanthel {

std::expected<BrokerActivation, DesktopCoreError> BrokerActivation::parse(std::string_view link) {
    const auto invalid =
        std::unexpected(DesktopCoreError(DesktopCoreError::Kind::InvalidBrokerActivation));
    auto url = Url::parse(link);
    if (!url || url->scheme() != "corvanthel") {
        return invalid;
    }
    // The host of a non-special scheme keeps its case, so this comparison is exact.
    const auto* host =
        url->host_value() ? std::get_if<UrlOpaqueHost>(&*url->host_value()) : nullptr;
    if (host == nullptr || host->text != "lantrove") {
        return invalid;
    }
    // The agent never writes user information or a port; a link carrying them did not come from it.
    if (url->has_credentials() || url->port() || url->has_query() || url->has_fragment()) {
        return invalid;
    }
    const auto& segments = url->path_segments();
    if (url->has_opaque_path() || segments.size() != 2 || segments[0] != "requests" ||
        !is_identifier(segments[1])) {
        return invalid;
    }
    return BrokerActivation(segments[1]);
}

} // namespace corvanthel
