/*
 * Carries JSON requests to an actor hub over HTTP and hands back either screened JSON or
 * size-bounded text. A send checks the stored context and the body, asks the proof provider for a
 * header over method, path and body, and passes the same bytes to request_encoded, which does the
 * HTTP exchange; send_encoded instead takes a finished proof from its caller. Ordinary sends reuse
 * the client built at construction, while approval calls and bounded text reads build a new one
 * each time. The free functions at the end hold the reply, path and timestamp rules.
 */
#include "corvanthel/actor_hub/actor_broker_client.hpp"

#include "corvanthel/foundation/unicode_text.hpp"
#include "corvanthel/foundation/validators.hpp"

#include <algorithm>

namespace corvanthel {
namespace {

using Kind = DesktopCoreError::Kind;

// Any fixed https origin whose host never resolves.
constexpr std::string_view placeholder_origin = "https://gateway-path-check.invalid";

// Shared by the body checks and the URL parse failure, so a caller sees the same error kind
// whether the body or the path was malformed.
DesktopCoreError not_one_request() {
    return DesktopCoreError(Kind::InvalidBrokerActivation);
}

// A client that cannot be built (a trust file that went away) fails the request
// that needed it, never the process.
std::expected<HttpClient, DesktopCoreError> hub_client(const TrustRoots& trust) {
    auto built = client_builder()
                     .connect_timeout(stall_connect_timeout)
                     .low_speed_abort(stall_low_speed_bytes, stall_low_speed_window)
                     .trust_roots(trust)
                     .build();
    // An error already of the request-failed kind passes through untouched, so its text is not
    // wrapped twice; other kinds are rewrapped to make a failed build look like a failed request.
    if (!built && built.error().kind() != Kind::ActorHubRequestFailed) {
        return std::unexpected(
            DesktopCoreError::actor_hub_request_failed(built.error().to_string()));
    }
    return built;
}

// The view borrows the vector's storage, so the vector must outlive it. Callers that return the
// text copy it into a string first.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::expected<std::string, DesktopCoreError> compact(const json::Value& body) {
    auto text = json::write_compact(body);
    if (!text) {
        return std::unexpected(DesktopCoreError::invalid_actor_hub_contract(text.error().message));
    }
    return std::move(*text);
}

} // namespace

// A failed client build does not fail the constructor: the error stays in http_ and comes back
// from send_encoded. trust_ is kept so that fresh_http can build further clients later.
ActorBrokerClient::ActorBrokerClient(
    Url base_url, ActorAppContext context,
    std::shared_ptr<const DesktopLantroveGatewayProofProvider> proof_provider,
    const TrustRoots& trust)
    : base_url_(std::move(base_url)), context_(std::move(context)),
      proof_provider_(std::move(proof_provider)), trust_(trust), http_(hub_client(trust)) {}

// The context is checked on each call, with or without a body, so a session with a malformed
// identifier or a zero account space revision sends nothing. has_body and body must agree: bytes
// without the flag, or the flag without bytes, are refused. A body of exactly limit bytes is
// accepted.
std::expected<void, DesktopCoreError>
ActorBrokerClient::validate_encoded_request_limit(bool has_body, std::string_view body,
                                                  std::size_t limit) const {
    if (!is_identifier(context_.principal_id) ||
        !is_account_space_identifier(context_.account_space_id) ||
        context_.account_space_revision == 0 || !is_identifier(context_.actor_registration_id) ||
        !is_identifier(context_.app_instance_id)) {
        return std::unexpected(DesktopCoreError(Kind::InvalidStoredSession));
    }
    if (!has_body) {
        if (!body.empty()) {
            return std::unexpected(not_one_request());
        }
        return {};
    }
    if (body.empty() || body.size() > limit) {
        return std::unexpected(not_one_request());
    }
    // Outgoing text goes through the same parse and secret screening as a reply. The parsed value
    // is dropped, because the caller's exact bytes are what the proof covers and what gets sent.
    auto value = read_hub_reply(body);
    if (!value) {
        return std::unexpected(value.error());
    }
    return {};
}

// Callable on an rvalue only: it consumes the client and returns it by move with the sharing
// object attached. While reads_ is null, request_encoded skips its change notices.
ActorBrokerClient
ActorBrokerClient::with_shared_reads(std::shared_ptr<ActorHubReadSharing> reads) && {
    reads_ = std::move(reads);
    return std::move(*this);
}

std::expected<HttpResponse, DesktopCoreError>
ActorBrokerClient::request_encoded(const HttpClient& http, std::string_view method,
                                   std::string_view path, std::string_view body, bool has_body,
                                   std::string_view proof) const {
    // The match is on the whole path text, so the same path with a query added falls back to
    // hub_request_limit.
    const std::size_t limit =
        path == replica_prepare_path ? replica_prepare_request_limit : hub_request_limit;
    if (auto valid = validate_encoded_request_limit(has_body, body, limit); !valid) {
        return std::unexpected(valid.error());
    }
    // A relative path resolves against base_url_, but an absolute URL given as path would replace
    // it. The result is therefore checked against the base before the proof header is attached.
    auto url = Url::parse(path, &base_url_);
    if (!url) {
        return std::unexpected(not_one_request());
    }
    if (auto same = check_request(base_url_, *url); !same) {
        return std::unexpected(same.error());
    }
    // Every method except GET counts as a change. The second notice also goes out when the send
    // fails, since the hub may have applied the change before the connection broke.
    const bool change = reads_ && method != "GET";
    if (change) {
        reads_->changing();
    }
    HttpRequest request{.method = std::string(method), .url = std::move(*url)};
    request.headers.push_back({std::string(gateway_proof_header), std::string(proof), true});
    if (has_body) {
        request.headers.push_back({"content-type", "application/json"});
        request.body = std::string(body);
    }
    auto response = http.send(request);
    // The status came back once the hub had made the change; a read begun
    // before then must not be joined by one begun after.
    if (change) {
        reads_->changing();
    }
    return response;
}

std::expected<json::Value, DesktopCoreError>
ActorBrokerClient::send(std::string_view method, std::string_view path,
                        const std::optional<json::Value>& body) const {
    // A body holding JSON null is still a body: it is written as the four characters "null" and
    // takes the send_text route. Only an absent optional is sent without content.
    std::string bytes;
    if (body) {
        auto text = compact(*body);
        if (!text) {
            return std::unexpected(text.error());
        }
        bytes = std::move(*text);
    }
    if (!body) {
        if (auto valid = validate_encoded_request(false, bytes); !valid) {
            return std::unexpected(valid.error());
        }
        auto proof = proof_provider_->proof_header(method, path, bytes);
        if (!proof) {
            return std::unexpected(proof.error());
        }
        return send_encoded(method, path, bytes, false, *proof);
    }
    return send_text(method, path, bytes);
}

// The text counts as a body even when empty, so empty text is refused. Checking first means the
// provider is not asked for a proof over text that cannot be sent; request_encoded checks again
// with the limit that belongs to the path.
std::expected<json::Value, DesktopCoreError>
ActorBrokerClient::send_text(std::string_view method, std::string_view path,
                             std::string_view body) const {
    if (auto valid = validate_encoded_request(true, body); !valid) {
        return std::unexpected(valid.error());
    }
    auto proof = proof_provider_->proof_header(method, path, body);
    if (!proof) {
        return std::unexpected(proof.error());
    }
    return send_encoded(method, path, body, true, *proof);
}

// The proof must have been made over exactly this method, path and body; it is passed on here
// without being examined.
std::expected<json::Value, DesktopCoreError>
ActorBrokerClient::send_encoded(std::string_view method, std::string_view path,
                                std::string_view body, bool has_body,
                                std::string_view proof) const {
    if (!http_) {
        return std::unexpected(http_.error());
    }
    auto response = request_encoded(*http_, method, path, body, has_body, proof);
    if (!response) {
        return std::unexpected(response.error());
    }
    // The status has to be taken before the response is moved into bounded_response_bytes.
    const std::uint16_t status = response->status();
    auto reply = bounded_response_bytes(std::move(*response), generous_reply_limit);
    if (!reply) {
        return std::unexpected(reply.error());
    }
    if (status < 200 || status > 299) {
        return std::unexpected(
            DesktopCoreError::actor_hub_rejected(status, reply_text(as_text(*reply))));
    }
    return read_hub_reply(as_text(*reply));
}

std::expected<json::Value, DesktopCoreError>
ActorBrokerClient::send_approval_get(std::string_view path, std::size_t limit) const {
    auto reply = send_approval_get_text(path, limit);
    if (!reply) {
        return std::unexpected(reply.error());
    }
    return read_hub_reply(*reply);
}

// Returns the reply text as received; send_approval_get is the variant that parses and screens it.
std::expected<std::string, DesktopCoreError>
ActorBrokerClient::send_approval_get_text(std::string_view path, std::size_t limit) const {
    return send_approval("GET", path, {}, false, limit,
                         "Actor rejected the bounded native approval read");
}

std::expected<json::Value, DesktopCoreError>
ActorBrokerClient::send_approval_post(std::string_view path, const json::Value& body,
                                      std::size_t limit) const {
    auto text = compact(body);
    if (!text) {
        return std::unexpected(text.error());
    }
    auto reply = send_approval("POST", path, *text, true, limit,
                               "Actor rejected the bounded native approval mutation");
    if (!reply) {
        return std::unexpected(reply.error());
    }
    return read_hub_reply(*reply);
}

// Differs from the ordinary send in four ways: the path spelling is checked, a blank proof is
// refused, the client is new for the call, and a rejected status carries the fixed refusal text
// instead of the hub's words.
std::expected<std::string, DesktopCoreError>
ActorBrokerClient::send_approval(std::string_view method, std::string_view path,
                                 std::string_view body, bool has_body, std::size_t limit,
                                 std::string_view refusal) const {
    if (auto valid = validate_encoded_request(has_body, body); !valid) {
        return std::unexpected(valid.error());
    }
    // The proof covers the path as text, so that text must equal what the URL parser produces.
    // Otherwise one spelling would be signed and another sent.
    if (!valid_gateway_request_path(path)) {
        return std::unexpected(DesktopCoreError(Kind::InvalidSigningIntent));
    }
    auto proof = proof_provider_->proof_header(method, path, body);
    if (!proof) {
        return std::unexpected(proof.error());
    }
    if (trim_unicode_white_space(decode_utf8_lossy(*proof)).empty()) {
        return std::unexpected(DesktopCoreError(Kind::GatewayProofUnavailable));
    }
    const auto http = fresh_http();
    if (!http) {
        return std::unexpected(http.error());
    }
    auto response = request_encoded(*http, method, path, body, has_body, *proof);
    if (!response) {
        return std::unexpected(response.error());
    }
    const std::uint16_t status = response->status();
    // The body is read before the status is judged, so a failure to read it within limit is
    // reported ahead of a rejected status.
    auto reply = bounded_response_bytes(std::move(*response), limit);
    if (!reply) {
        return std::unexpected(reply.error());
    }
    if (status < 200 || status > 299) {
        return std::unexpected(DesktopCoreError::actor_hub_rejected(status, std::string(refusal)));
    }
    return std::string(as_text(*reply));
}

// Returns unparsed text under a limit chosen by the caller, and keeps the hub's own words in the
// error when the status is outside 200 to 299.
std::expected<std::string, DesktopCoreError>
ActorBrokerClient::get_bounded_text(std::string_view path, std::size_t limit) const {
    if (auto valid = validate_encoded_request(false, {}); !valid) {
        return std::unexpected(valid.error());
    }
    auto proof = proof_provider_->proof_header("GET", path, {});
    if (!proof) {
        return std::unexpected(proof.error());
    }
    const auto http = fresh_http();
    if (!http) {
        return std::unexpected(http.error());
    }
    auto response = request_encoded(*http, "GET", path, {}, false, *proof);
    if (!response) {
        return std::unexpected(response.error());
    }
    const std::uint16_t status = response->status();
    auto reply = bounded_response_bytes(std::move(*response), limit);
    if (!reply) {
        return std::unexpected(reply.error());
    }
    if (status < 200 || status > 299) {
        return std::unexpected(
            DesktopCoreError::actor_hub_rejected(status, reply_text(as_text(*reply))));
    }
    return std::string(as_text(*reply));
}

// Builds from trust_ on each call, so it does not depend on whether the build stored in http_
// succeeded.
std::expected<HttpClient, DesktopCoreError> ActorBrokerClient::fresh_http() const {
    return hub_client(trust_);
}

// Also applied to outgoing bodies by validate_encoded_request_limit, so a stricter rule here
// narrows what can be sent as well as what can be received.
std::expected<json::Value, DesktopCoreError> read_hub_reply(std::string_view bytes) {
    auto value = json::parse(bytes);
    if (!value) {
        return std::unexpected(DesktopCoreError::invalid_actor_hub_contract(value.error().message));
    }
    if (auto screened = reject_secret_material(*value); !screened) {
        return std::unexpected(screened.error());
    }
    return std::move(*value);
}

bool valid_gateway_request_path(std::string_view path) {
    if (path.size() <= 6 || !path.starts_with("/actor/")) {
        return false;
    }
    // Works byte by byte, which refuses control characters and anything outside ASCII. A space
    // passes here and is left to the comparison below.
    const bool plain = std::all_of(path.begin(), path.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x80 && byte >= 0x20 && byte != 0x7F && c != '#' && c != '\\';
    });
    if (!plain) {
        return false;
    }
    // The parsed URL must print back as origin plus path, unchanged. For example, "/actor/a/../b"
    // resolves to "/actor/b", no longer matches and is refused.
    auto url = Url::parse(path, placeholder_origin);
    return url && url->href() == std::string(placeholder_origin) + std::string(path);
}

// Ten characters of date, the T, eight of time and the Z make 20, so a fraction or a numeric
// offset does not fit. Formatting the parsed value again refuses text that parses but is spelled
// differently from format_utc.
std::optional<rfc3339::Instant> canonical_actor_timestamp(std::string_view text) {
    if (text.size() != 20 || text.back() != 'Z') {
        return std::nullopt;
    }
    auto parsed = rfc3339::parse(text);
    if (!parsed || rfc3339::format_utc(parsed->instant) != text) {
        return std::nullopt;
    }
    return parsed->instant;
}

// The trimmed view points into the local decoded string, so it is copied before returning.
std::string reply_text(std::string_view body) {
    const std::string decoded = decode_utf8_lossy(body);
    return std::string(trim_unicode_white_space(decoded));
}

} // namespace corvanthel
