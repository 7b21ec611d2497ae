// The POST of compact JSON that the roads to a session share.
#pragma once

#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/https_client.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/url.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvanthel {

// A non-2xx status is refused with `refusal` and its body left unread; a 2xx
// body is read within `limit` bytes.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, DesktopCoreError>
post_json(const HttpClient& http, Url url, std::string body, std::string_view refusal,
          std::size_t limit = generous_reply_limit);

// A reply body that is not the JSON expected of `url`.
[[nodiscard]] DesktopCoreError decoding_failed(const json::JsonError& error, const Url& url);

[[nodiscard]] inline std::string_view bytes_text(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

} // namespace corvanthel
