/*
 * Sends one sign-in request to the service named by the linked session's authority and sorts what
 * comes back. The authority is built in steps, from local identity through stored session and
 * service address to the bearer, each relying on earlier ones. The exchange then prepares client,
 * endpoint and headers, sends, and splits the outcome: passing trouble becomes an error marked by
 * passing_text, while other replies become an answer with a status and, where readable, a body.
 */
#include "commands/web_signin/native_web_signin_exchange.hpp"

#include <algorithm>

#include "commands/shared/passing_answers.hpp"
#include "corvanthel/actor_hub/session_bearer.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/linked_session/session_credential.hpp"

namespace corvanthel::app {

namespace {

constexpr std::string_view web_signin_id_prefix = "nws_";

bool web_signin_id_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

std::string_view method_word(WebSigninMethod method) {
    switch (method) {
    case WebSigninMethod::Get:
        return "GET";
    case WebSigninMethod::Post:
        return "POST";
    case WebSigninMethod::Delete:
        return "DELETE";
    }
    // Reached only by a value that matches no case above; it gives the function a result on every
    // path.
    return "GET";
}

std::unexpected<std::string> exchange_failed(std::string_view message) {
    return std::unexpected(std::string(message));
}

// The request's header values may hold the bearer: they are zeroed when the
// request goes away, whatever way the exchange ends.
struct WebSigninHeaderWipe {
    HttpRequest& request;
    ~WebSigninHeaderWipe() {
        for (HttpHeader& header : request.headers) {
            crypto::wipe(header.value);
        }
    }
};

} // namespace

WebSigninExchange installed_web_signin_exchange(std::shared_ptr<const SessionSources> sources) {
    // The trust roots are read once, here. The authority is looked up anew at each call, and the
    // lambda's copy of the pointer keeps the sources alive for that.
    TrustRoots trust = sources->trust();
    return {.authority = [sources] { return native_web_signin_authority(*sources); },
            .trust = std::move(trust)};
}

// For these statuses the exchange returns without looking at the body.
bool web_signin_status_speaks_alone(std::uint16_t status) {
    return status == 401 || status == 403 || status == 407;
}

bool is_native_web_signin_request_id(std::string_view id) {
    // The length includes the four characters of the prefix, so 24 to 124 more must follow. The
    // allowed bytes hold no slash, dot, percent or question mark, so an id stays a single path
    // segment when it is put into the endpoint.
    return id.size() >= 28 && id.size() <= 128 && id.starts_with(web_signin_id_prefix) &&
           std::ranges::all_of(id, web_signin_id_byte);
}

SessionResult<NativeWebSigninAuthority> native_web_signin_authority(const SessionSources& sources) {
    auto local = local_application_identity(sources);
    if (!local) {
        return std::unexpected(std::move(local.error()));
    }
    auto verified = verified_identity(*local);
    if (!verified) {
        return std::unexpected(std::move(verified.error()));
    }
    const CredentialStore store = sources.store();
    auto session = load_linked_session_from_store(store, desktop_application_id,
                                                  local->app_instance_id, *verified);
    if (!session) {
        return std::unexpected(error_text(session.error()));
    }
    auto authority = installed_session_authority(sources, *session);
    if (!authority) {
        return std::unexpected(std::move(authority.error()));
    }
    // The bearer is read last, so a failure in an earlier step ends the lookup before the secret
    // is loaded.
    auto bearer = native_host::load_linked_session_bearer_from(store, *session, *verified);
    if (!bearer) {
        return std::unexpected(error_text(bearer.error()));
    }
    return NativeWebSigninAuthority{std::move(*authority), std::move(*bearer)};
}

SessionResult<Url> native_web_signin_endpoint(std::string_view request_id,
                                              const Url& vidudovu_base) {
    if (!is_native_web_signin_request_id(request_id)) {
        return exchange_failed(web_signin_request_invalid);
    }
    // An address with an opaque path, such as a mailto one, has no host to build on.
    if (vidudovu_base.has_opaque_path()) {
        return exchange_failed(web_signin_base_unusable);
    }
    // Rebuilt from the origin and user information: only the path is the request's.
    std::string text = vidudovu_base.scheme() + "://";
    // User name u with password p puts u:p@ before the host; with an empty password the colon is
    // left out and it is u@.
    if (vidudovu_base.has_credentials()) {
        text += vidudovu_base.username();
        if (!vidudovu_base.password().empty()) {
            text += ":" + vidudovu_base.password();
        }
        text += "@";
    }
    text += vidudovu_base.host();
    text += "/api/auth/lantrove/native/requests/";
    text += request_id;
    auto endpoint = Url::parse(text);
    if (!endpoint) {
        return exchange_failed(web_signin_base_unusable);
    }
    return std::move(*endpoint);
}

SessionResult<NativeWebSigninAnswer>
native_web_signin_response(const WebSigninExchange& exchange, std::string_view request_id,
                           const std::optional<json::Value>& body, WebSigninMethod method) {
    auto authority = exchange.authority();
    if (!authority) {
        return std::unexpected(std::move(authority.error()));
    }
    crypto::SecureBuffer header("Bearer ");
    header.append(authority->bearer.view());
    // A line feed (0x0A) in the bearer would break the header line, so control bytes other than
    // tab are refused before a client is built. The cast matters where char is signed: 0xE9 would
    // otherwise be -23 and count as below 0x20.
    const bool header_safe = std::ranges::none_of(header.view(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
    if (!header_safe) {
        return exchange_failed(web_signin_credential_invalid);
    }
    const Url& base = authority->authority.vidudovu_base_url;
    auto client = HttpClientBuilder(exchange.time_limit)
                      .trust_roots(exchange.trust)
                      .service_base(base)
                      .build();
    if (!client) {
        return exchange_failed(web_signin_client_unavailable);
    }
    auto endpoint = native_web_signin_endpoint(request_id, base);
    if (!endpoint) {
        return std::unexpected(std::move(endpoint.error()));
    }
    HttpRequest request{std::string(method_word(method)), std::move(*endpoint)};
    // Declared after the request, so it is destroyed first and finds the headers still there. It
    // also stands before the first header is added, which covers the early return for a body that
    // cannot be written.
    WebSigninHeaderWipe wipe{request};
    request.headers.push_back({"Authorization", std::string(header.view()), true});
    request.headers.push_back({"Accept", "application/json"});
    if (body) {
        auto text = json::write_compact(*body);
        if (!text) {
            return exchange_failed(web_signin_request_invalid);
        }
        request.body = std::move(*text);
        request.headers.push_back({"Content-Type", "application/json"});
    }
    // No answer, a failing server, one asking to be asked later or sending
    // the request elsewhere says nothing of the request: what was asked about
    // stays, whatever such an answer's body holds.
    auto response = client->send(request);
    if (!response) {
        return std::unexpected(passing_text(web_signin_vidudovu_unavailable));
    }
    const std::uint16_t status = response->status();
    if (passing_status(status)) {
        return std::unexpected(passing_text("Installed Vidudovu authority answered " +
                                            http_status_display(status) + "."));
    }
    NativeWebSigninAnswer answer;
    answer.status = status;
    // Only the realm is moved out; base still refers to the address inside the same authority.
    answer.actor_realm = std::move(authority->authority.actor_realm);
    // Tested before any size or syntax check, so a 401 with an oversized or malformed body is
    // still a plain 401.
    if (web_signin_status_speaks_alone(status)) {
        return answer;
    }
    // A declared length above the limit is turned down without reading the body; one equal to the
    // limit passes. An answer that declares none is held to the same limit by the bounded read
    // below.
    if (auto declared = response->content_length();
        declared && *declared > web_signin_answer_limit) {
        answer.unreadable = web_signin_answer_too_large;
        return answer;
    }
    auto bytes = bounded_response_bytes(std::move(*response), web_signin_answer_limit);
    if (!bytes) {
        // Too large is still an answer and keeps its status, whereas other read failures are
        // reported as passing.
        if (bytes.error().kind() == DesktopCoreError::Kind::InvalidRuntimeContract) {
            answer.unreadable = web_signin_answer_too_large;
            return answer;
        }
        // An answer that broke off is no answer.
        return std::unexpected(passing_text(web_signin_answer_incomplete));
    }
    const std::string_view raw(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto value = json::parse(raw);
    if (!value) {
        answer.unreadable = web_signin_answer_invalid;
        return answer;
    }
    answer.body = std::move(*value);
    // The same text has just parsed, so a failure with duplicates refused points to a repeated
    // member. The body is kept and only the flag is set, which leaves the judgement to the caller.
    answer.repeated_members = !json::parse(raw, {.duplicates = json::Duplicates::Refuse});
    return answer;
}

} // namespace corvanthel::app
