/*
 * Sends one JSON POST and hands the reply back as raw bytes, leaving the parsing to the caller,
 * who can turn a parse failure into an error with the second function.
 */
#include "json_post.hpp"

namespace corvanthel {

std::expected<std::vector<std::uint8_t>, DesktopCoreError> post_json(const HttpClient& http,
                                                                     Url url, std::string body,
                                                                     std::string_view refusal,
                                                                     std::size_t limit) {
    HttpRequest request{.method = "POST",
                        .url = std::move(url),
                        .headers = {{"content-type", "application/json"}},
                        .body = std::move(body)};
    auto response = http.send(request);
    if (!response) {
        // A failed send keeps its own error, so it stays distinct from a refusal by status.
        return std::unexpected(response.error());
    }
    const std::uint16_t status = response->status();
    if (status < 200 || status > 299) {
        return std::unexpected(DesktopCoreError::actor_hub_rejected(status, std::string(refusal)));
    }
    return bounded_response_bytes(std::move(*response), limit);
}

// post_json moves its URL into the request, so a caller needs its own copy to pass here.
DesktopCoreError decoding_failed(const json::JsonError& error, const Url& url) {
    return DesktopCoreError::actor_hub_request_failed(
        "error decoding response body: " + error.message + " for url (" + url.href() + ")");
}

} // namespace corvanthel
