#include "corvanthel/broker_activation.hpp"

#include "corvanthel/url.hpp"

#include <algorithm>

namespace corvanthel {

namespace {

// 3 to 128 bytes, starting with a letter or digit, of letters, digits and "-.:_".
bool is_identifier(std::string_view text) {
    auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == ':' || c == '_';
    };
    auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    return text.size() >= 3 && text.size() <= 128 && alnum(text.front()) &&
           std::all_of(text.begin(), text.end(), allowed);
}

} // namespace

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
