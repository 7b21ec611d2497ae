/*
 * Links this installation to an existing account through the system browser. A loopback listener
 * is bound first because its port is part of the redirect URI; then the authorize URL is built and
 * opened, one callback is awaited and judged, and its code is traded for a session that is checked
 * and installed. DesktopBrowserAuthorization ties the steps together: its state must come back in
 * the callback, its verifier is disclosed only in the exchange, and its device, platform, signer
 * and families must match the session answer. Failures come back as DesktopCoreError values, and a
 * session is installed only after the checks on the answer have passed.
 */
#include "corvanthel/gateway_enrollment/browser_authorization.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/form_urlencoded.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/unicode_text.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/gateway_enrollment/session_exchange.hpp"
#include "corvanthel/linked_session/native_routing.hpp"

#include "corvanthel/platform/loopback_listener.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <future>
#include <stop_token>

namespace corvanthel {
namespace {

using Kind = DesktopCoreError::Kind;
using encoding::Base64Alphabet;
using encoding::Padding;

// What one read of the browser's request may hold, and how long the reply's
// connection may take to read or write.
constexpr std::size_t callback_request_limit = 8192;
constexpr std::chrono::seconds callback_io_limit{2};

DesktopCoreError browser_invalid_bootstrap() {
    return DesktopCoreError(Kind::InvalidAlignmentBootstrap);
}
DesktopCoreError browser_rejected() {
    return DesktopCoreError(Kind::BrowserAuthorizationRejected);
}
// Stands both for a wait that ran out and for a callback saying request_expired, so a caller sees
// one kind for either.
DesktopCoreError expired() {
    return DesktopCoreError(Kind::SignInRequestExpired);
}
DesktopCoreError browser_invalid_session() {
    return DesktopCoreError(Kind::InvalidStoredSession);
}

// Unpadded and URL-safe, so 48 bytes become 64 characters and 32 bytes become 43, with no "=", "+"
// or "/" to escape in a query.
std::string b64u(crypto::Bytes bytes) {
    return encoding::base64_encode(bytes, Base64Alphabet::UrlSafe, Padding::Unpadded);
}

// An empty text passes; the caller tests for that separately. A CR or LF inside the signer
// identity would add a line to the signed exchange text and shift the ones after it.
bool browser_single_line(std::string_view text) {
    return text.find_first_of("\r\n") == std::string_view::npos;
}

// Exact match only. An application id without a product here is refused before an authorize URL is
// built, so a new application needs its own branch.
std::expected<std::string, DesktopCoreError> target_product(std::string_view application_id) {
    if (application_id == "com.tessiverde.desktop.palavorin") {
        return "palavorin";
    }
    if (application_id == "com.tessiverde.desktop.corvanthel") {
        return "corvanthel";
    }
    return std::unexpected(browser_invalid_bootstrap());
}

bool loopback_redirect(std::string_view text) {
    auto url = Url::parse(text);
    if (!url || url->scheme() != "http" || !url->host_value()) {
        return false;
    }
    const std::string host = url->hostname();
    return (host == "127.0.0.1" || host == "localhost") && url->port().has_value() &&
           url->pathname() == browser_callback_path && !url->has_query() && !url->has_fragment();
}

// The separator goes in only once `out` holds text: {"home", "work"} gives "home,work", but {"",
// "a"} gives just "a".
std::string join(const std::vector<std::string>& items, char separator) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) {
            out += separator;
        }
        out += item;
    }
    return out;
}

// Content-Length is taken from the finished body, so text must be added to `body` before the
// header is composed. `message` goes into the HTML unescaped and must therefore be fixed text, as
// the callers' literals are.
std::string callback_page(std::string_view status, std::string_view message) {
    std::string body = "<!doctype html><meta charset=utf-8><title>Corvanthel desktop</title><p>";
    body += message;
    body += "</p>";
    std::string reply = "HTTP/1.1 ";
    reply += status;
    reply += "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
    reply += std::to_string(body.size());
    reply += "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    return reply + body;
}

enum class CallbackOutcome : std::uint8_t { Accepted, Expired, Refused };

// `code` is filled for Accepted alone; the default outcome is Refused, so a verdict nobody sets
// grants nothing.
struct CallbackVerdict {
    CallbackOutcome outcome = CallbackOutcome::Refused;
    std::string code;
};

// The request_expired error is tested first, because such a callback need not carry a code and
// would otherwise count as Refused.
CallbackVerdict judge_callback(const Url& target, const Url& redirect,
                               const DesktopBrowserAuthorization& authorization) {
    const FormPairs pairs = form_urldecode(target.query().value_or(""));
    const std::string* state = first_form_value(pairs, "state");
    const std::string* code = first_form_value(pairs, "code");
    const std::string* error = first_form_value(pairs, "error");
    if (error != nullptr && *error == "request_expired") {
        return {CallbackOutcome::Expired, {}};
    }
    // The pointer tests stand before the dereferences and must stay there. The origin test matters
    // because a request target can be a full URL naming another host, which resolving against the
    // redirect leaves as it is.
    const bool accepted = same_origin(target.origin(), redirect.origin()) &&
                          target.pathname() == redirect.pathname() && state != nullptr &&
                          *state == authorization.state &&
                          (error == nullptr || *error != "access_denied") && code != nullptr &&
                          is_authorization_code(*code);
    if (!accepted) {
        return {CallbackOutcome::Refused, {}};
    }
    return {CallbackOutcome::Accepted, *code};
}

// The request target of "GET <target> HTTP/1.1", or nothing.
std::optional<std::string_view> request_target(std::string_view request) {
    // Without a line feed, find gives npos and substr keeps the whole text, so a lone request line
    // is still read.
    std::string_view line = request.substr(0, request.find('\n'));
    if (line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    constexpr std::string_view head = "GET ";
    constexpr std::string_view tail = " HTTP/1.1";
    // `head` and `tail` take 4 + 9 = 13 characters. "GET HTTP/1.1" has 12 and matches both ends by
    // sharing one space; without the size test the length below would be 12 - 4 - 9, which wraps
    // around to a huge unsigned number.
    if (line.size() <= 12 || !line.starts_with(head) || !line.ends_with(tail)) {
        return std::nullopt;
    }
    return line.substr(head.size(), line.size() - head.size() - tail.size());
}

} // namespace

// The verifier buffer is duplicated through its own clone call. The initialisers are positional,
// so they must follow the order in which the members are declared.
DesktopBrowserAuthorization DesktopBrowserAuthorization::clone() const {
    return {authorize_url, code_verifier.clone(), state,
            redirect_uri,  target_product_id,     device_id,
            platform,      signer_identity,       runtime_families};
}

// A URL without a query and one with an empty query both give an empty view.
std::string_view DesktopBrowserAuthorization::query() const {
    const auto& raw = authorize_url.query();
    return raw ? std::string_view(*raw) : std::string_view{};
}

// Hashes the verifier's 64-character text, not the 48 random bytes behind it. The authorize URL
// and the signed exchange text both use this function, so the two challenges agree for one
// verifier.
std::string browser_code_challenge(std::string_view verifier) {
    return b64u(crypto::sha256(verifier));
}

// Tested when the callback arrives and again before the exchange, since the exchange can be called
// with a code from elsewhere. The code becomes one line of the signed text.
bool is_authorization_code(std::string_view code) {
    return code.size() >= 32 && code.size() <= 128 && is_base64url_text(code);
}

// Draws the two random values and leaves the rest to prepare_browser_authorization_from, which
// takes its randomness and time from its arguments. A failed draw is reported before the request
// itself is checked.
std::expected<DesktopBrowserAuthorization, DesktopCoreError>
prepare_browser_authorization(const DesktopLantroveGatewayEnrollment& enrollment,
                              const BrowserAuthorizationRequest& request, rfc3339::Instant now) {
    auto verifier = crypto::random_bytes(48);
    auto state = crypto::random_bytes(32);
    if (!verifier || !state) {
        return std::unexpected(DesktopCoreError(Kind::GatewayProofUnavailable));
    }
    return prepare_browser_authorization_from(enrollment, request,
                                              {std::move(*verifier), std::move(*state)}, now);
}

std::expected<DesktopBrowserAuthorization, DesktopCoreError>
prepare_browser_authorization_from(const DesktopLantroveGatewayEnrollment& enrollment,
                                   const BrowserAuthorizationRequest& request,
                                   BrowserAuthorizationDraws draws, rfc3339::Instant now) {
    const auto& families = request.runtime_families;
    // Platform names match exactly, in lower case. The signer identity must be one non-empty line
    // because it is later signed as a line, and an empty family list is refused because the
    // answer's list is compared with this one.
    if ((request.platform != "macos" && request.platform != "windows" &&
         request.platform != "linux") ||
        request.signer_identity.empty() || !browser_single_line(request.signer_identity) ||
        !is_identifier(request.device_id) || families.empty() ||
        !std::all_of(families.begin(), families.end(),
                     [](const std::string& family) { return is_identifier(family); })) {
        return std::unexpected(browser_invalid_bootstrap());
    }
    auto product = target_product(enrollment.application_id());
    if (!product) {
        return std::unexpected(product.error());
    }
    // Checked even though the listener builds a fitting URI itself, because the request can come
    // from another caller.
    if (!loopback_redirect(request.redirect_uri)) {
        return std::unexpected(browser_invalid_bootstrap());
    }
    // Fixed sizes keep the derived texts at 64 characters for the verifier and 43 for the state; a
    // shorter draw is refused, not stretched.
    if (draws.verifier_bytes.size() != 48 || draws.state_bytes.size() != 32) {
        return std::unexpected(DesktopCoreError(Kind::GatewayProofUnavailable));
    }
    // The plain string is wiped as soon as the secure buffer has been built from it. The state
    // needs no such care, as it travels openly in the URL.
    std::string verifier_text = b64u(draws.verifier_bytes);
    crypto::SecureBuffer verifier(verifier_text);
    crypto::wipe(verifier_text);
    std::string state = b64u(draws.state_bytes);

    // Only the challenge goes into the URL; the verifier stays in memory until the exchange. The
    // families travel as one comma-joined value, and `state` is what judge_callback later
    // compares.
    const FormPairs pairs = {
        {"contract", std::string(browser_authorization_request_contract)},
        {"targetProductId", *product},
        {"targetAppInstanceId", enrollment.app_instance_id()},
        {"platform", request.platform},
        {"applicationId", enrollment.application_id()},
        {"signerIdentity", request.signer_identity},
        {"deviceId", request.device_id},
        {"targetPublicKey", enrollment.public_key()},
        {"audience", std::string(browser_authorization_audience)},
        {"runtimeFamilies", join(families, ',')},
        {"redirectUri", request.redirect_uri},
        {"codeChallenge", browser_code_challenge(verifier.view())},
        {"requestExpiresAt", rfc3339::format_utc(now + browser_request_lifetime, 3)},
        {"state", state},
    };
    auto authorize =
        Url::parse(std::string(desktop_authorize_path) + "?" + form_urlencode_pairs(pairs),
                   &request.auth_base_url);
    if (!authorize) {
        return std::unexpected(browser_invalid_bootstrap());
    }
    // Keeps the very values placed in the URL, because the exchange signs them again and holds the
    // answer against them. `product` may be moved here since `pairs` took a copy.
    return DesktopBrowserAuthorization{
        .authorize_url = std::move(*authorize),
        .code_verifier = std::move(verifier),
        .state = std::move(state),
        .redirect_uri = request.redirect_uri,
        .target_product_id = std::move(*product),
        .device_id = request.device_id,
        .platform = request.platform,
        .signer_identity = request.signer_identity,
        .runtime_families = families,
    };
}

BrowserAuthorizationListener::BrowserAuthorizationListener(UniqueFd fd, std::uint16_t port)
    : fd_(std::move(fd)), port_(port), redirect_uri_("http://localhost:" + std::to_string(port) +
                                                     std::string(browser_callback_path)) {}

// Must run before the authorization is prepared: the port in the redirect URI is the one this
// listener reports.
std::expected<BrowserAuthorizationListener, DesktopCoreError>
bind_browser_authorization_callback() {
    auto listening = platform::listen_loopback(8);
    if (!listening) {
        return std::unexpected(browser_rejected());
    }
    return BrowserAuthorizationListener(std::move(listening->fd), listening->port);
}

// Takes the listener over, so it serves for one wait. The first accepted connection decides the
// result, even if it is not the expected callback; there is no second accept.
std::expected<std::string, DesktopCoreError>
receive_browser_authorization_callback(BrowserAuthorizationListener listener,
                                       const DesktopBrowserAuthorization& authorization,
                                       std::chrono::milliseconds limit, std::stop_token stop) {
    const UniqueFd listening = std::move(listener.fd_);
    // Parsed before the wait, so an unusable redirect URI fails at once instead of after a browser
    // has connected.
    auto redirect = Url::parse(authorization.redirect_uri);
    if (!redirect) {
        return std::unexpected(browser_rejected());
    }
    // Waits in short slices so that a cancel ends the wait at once.
    const auto deadline = platform::SocketClock::now() + limit;
    std::expected<UniqueFd, int> connection = std::unexpected(ETIMEDOUT);
    for (;;) {
        if (stop.stop_requested()) {
            return std::unexpected(browser_rejected());
        }
        // Each slice ends at the poll interval or the deadline, whichever comes first. If the
        // interval were 100 ms and the limit 250 ms, slices would end at about 100, 200 and 250
        // ms, and a stop would be noticed when the current slice ends. A limit of zero still makes
        // one accept attempt.
        const auto slice_end =
            std::min(deadline, platform::SocketClock::now() + callback_stop_poll);
        connection = platform::accept_loopback_before(listening.get(), slice_end);
        // A timeout before the deadline merely ends a slice and goes round again. A connection,
        // another error or a timeout in the last slice leaves the loop.
        if (connection || connection.error() != ETIMEDOUT || slice_end >= deadline) {
            break;
        }
    }
    if (!connection) {
        // Running out of time is told apart from a socket failure or a stop, which both count as a
        // rejection.
        if (connection.error() == ETIMEDOUT) {
            return std::unexpected(expired());
        }
        return std::unexpected(browser_rejected());
    }
    // One read has to bring the whole request line; the headers behind it are not used. The time
    // limit starts afresh here, so a browser that connects just before the deadline still gets its
    // two seconds.
    auto request = platform::receive_some_before(connection->get(), callback_request_limit,
                                                 platform::SocketClock::now() + callback_io_limit);
    if (!request || request->empty()) {
        return std::unexpected(browser_rejected());
    }
    const BrowserCallbackAnswer answer = answer_browser_callback(*request, authorization);
    if (answer.page) {
        // The browser may already be gone; the outcome does not depend on it.
        (void)platform::send_before(connection->get(), *answer.page,
                                    platform::SocketClock::now() + callback_io_limit);
    }
    return answer.result;
}

// Works on text alone, without a socket. A request that cannot be read as a GET for a URL gets an
// error and no page, while a readable one gets a page for each of the three verdicts, even when
// the result is an error.
BrowserCallbackAnswer answer_browser_callback(std::string_view request,
                                              const DesktopBrowserAuthorization& authorization) {
    auto redirect = Url::parse(authorization.redirect_uri);
    if (!redirect || !is_valid_utf8(request)) {
        return {std::nullopt, std::unexpected(browser_rejected())};
    }
    const auto target_text = request_target(request);
    if (!target_text) {
        return {std::nullopt, std::unexpected(browser_rejected())};
    }
    // A target such as "/path?code=x" takes scheme, host and port from the redirect URI; a full
    // URL keeps its own, which judge_callback then compares.
    auto target = Url::parse(*target_text, &*redirect);
    if (!target) {
        return {std::nullopt, std::unexpected(browser_rejected())};
    }
    CallbackVerdict verdict = judge_callback(*target, *redirect, authorization);
    switch (verdict.outcome) {
    case CallbackOutcome::Accepted:
        return {
            callback_page("200 OK", "Corvanthel is connected. You can return to the desktop app."),
            std::move(verdict.code)};
    case CallbackOutcome::Expired:
        return {callback_page("410 Gone", "This desktop sign-in request expired. Return to the "
                                          "app and start a fresh connection."),
                std::unexpected(expired())};
    case CallbackOutcome::Refused:
        break;
    }
    return {callback_page("400 Bad Request",
                          "The desktop connection was rejected. Return to the app and try again."),
            std::unexpected(browser_rejected())};
}

// Only http and https URLs reach the opener, so no other scheme is handed to the system. Success
// means the opener accepted the URL, not that a page was shown; a failure that surfaces afterwards
// is reported through `late`.
std::expected<void, DesktopCoreError> open_system_browser(const Url& url,
                                                          const platform::UrlOpener& opener,
                                                          platform::LateOpenFailure late) {
    if (url.scheme() != "https" && url.scheme() != "http") {
        return std::unexpected(browser_rejected());
    }
    if (!opener || !opener(url.href(), std::move(late))) {
        return std::unexpected(browser_rejected());
    }
    return {};
}

// Eleven lines, each ended by a line feed, the last one included. The signature covers these exact
// bytes, so order, count and line ends are part of the contract with the service.
std::string browser_authorization_exchange_text(const DesktopLantroveGatewayEnrollment& enrollment,
                                                const DesktopBrowserAuthorization& authorization,
                                                std::string_view code) {
    // Held in a named local because the array stores views; a temporary string would be gone
    // before the loop reads it.
    const std::string challenge = browser_code_challenge(authorization.code_verifier.view());
    const std::array<std::string_view, 11> lines = {
        browser_authorization_exchange_contract,
        code,
        challenge,
        authorization.target_product_id,
        enrollment.app_instance_id(),
        authorization.platform,
        enrollment.application_id(),
        authorization.signer_identity,
        authorization.device_id,
        enrollment.public_key(),
        authorization.redirect_uri,
    };
    std::string text;
    for (std::string_view line : lines) {
        text += line;
        text += '\n';
    }
    return text;
}

// Runs in the order sign, send, check, install. An early return before the install leaves this
// function without having installed a session, and the session returned is the one that was
// installed.
std::expected<DesktopLinkedSession, DesktopCoreError>
exchange_browser_authorization_code_with(const DesktopLantroveGatewayEnrollment& enrollment,
                                         const DesktopBrowserAuthorization& authorization,
                                         const Url& auth_base_url, std::string_view code,
                                         const HttpClient& http) {
    if (!is_authorization_code(code)) {
        return std::unexpected(browser_rejected());
    }
    auto signature =
        enrollment.sign(browser_authorization_exchange_text(enrollment, authorization, code));
    // A failed signature returns before anything is sent, so the code has not been spent.
    if (!signature) {
        return std::unexpected(signature.error());
    }
    auto url = Url::parse(authorization_code_exchange_path, &auth_base_url);
    if (!url) {
        return std::unexpected(browser_invalid_bootstrap());
    }
    // Carries the signed values except the contract line, with the verifier in place of its
    // challenge, plus the signature. Hashing the verifier yields the challenge line again.
    json::Value body = {
        {"applicationId", enrollment.application_id()},
        {"code", std::string(code)},
        {"codeVerifier", std::string(authorization.code_verifier.view())},
        {"deviceId", authorization.device_id},
        {"platform", authorization.platform},
        {"redirectUri", authorization.redirect_uri},
        {"signerIdentity", authorization.signer_identity},
        {"targetAppInstanceId", enrollment.app_instance_id()},
        {"targetProductId", authorization.target_product_id},
        {"targetProofSignature", *signature},
        {"targetPublicKey", enrollment.public_key()},
    };
    auto body_text = json::write_compact_secret(body);
    // The code and its verifier are spent once sent.
    json::wipe(body);
    // Looked at only after the wipe, so a failed write leaves no code or verifier in the tree
    // either.
    if (!body_text) {
        return std::unexpected(
            DesktopCoreError::invalid_actor_hub_contract(body_text.error().message));
    }
    // Sized once from the wiping buffer; the exchange wipes it after sending.
    auto bytes = post_gateway_json(http, *url, std::string(body_text->view()),
                                   "Vidudovu rejected the desktop browser authorization");
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    // The token goes only into the stored credential: the answer's tree wipes it.
    auto answer = read_secret_answer(bytes_text(*bytes));
    // Wiped before the parse result is examined, so success and failure both drop the raw reply.
    // Nothing below may keep a view into `bytes`.
    crypto::wipe(*bytes);
    if (!answer) {
        return std::unexpected(decoding_failed(answer.error(), *url));
    }
    const json::Value& a = **answer;
    const json::Value* token = json::member(a, "accessToken");
    if (token == nullptr || !token->is_string()) {
        return std::unexpected(browser_invalid_session());
    }
    // A view into the answer's tree, which saves another copy of the token; `answer` must stay
    // alive until the install below is done.
    const std::string_view access_token = token->get_ref<const std::string&>();
    auto routing = routing_from_session_response(a, access_token);
    if (!routing) {
        return std::unexpected(routing.error());
    }
    const json::Value* families = json::member(a, "runtimeFamilies");
    if (families == nullptr || !families->is_array()) {
        return std::unexpected(browser_invalid_session());
    }
    std::vector<std::string> runtime_families;
    for (const json::Value& family : *families) {
        if (!family.is_string()) {
            return std::unexpected(browser_invalid_session());
        }
        runtime_families.push_back(family.get<std::string>());
    }
    // A missing member and one that is not a string both count as a mismatch.
    auto text_is = [&](std::string_view name, std::string_view expected) {
        const json::Value* value = json::member(a, name);
        return value != nullptr && value->is_string() &&
               value->get_ref<const std::string&>() == expected;
    };
    const json::Value* revision = json::member(a, "accountSpaceRevision");
    const json::Value* space = json::member(a, "accountSpaceId");
    // The answer must repeat the identity that was signed, so a session meant for another device
    // or application is not installed. A revision of 1 passes, while 0, -1, 1.5 and "1" fail.
    // Families are compared in order: after asking for {"a", "b"}, an answer of {"b", "a"} or one
    // with an extra entry is refused.
    if (!text_is("contractFamily", "vidudovu-desktop-session-bootstrap") ||
        !text_is("contractVersion", "1") ||
        !text_is("appInstanceId", enrollment.app_instance_id()) ||
        !text_is("applicationId", enrollment.application_id()) ||
        !text_is("platform", authorization.platform) ||
        !text_is("signerIdentity", authorization.signer_identity) ||
        !text_is("deviceId", authorization.device_id) ||
        !text_is("authProvider", browser_auth_provider) || space == nullptr ||
        !space->is_string() || !is_account_space_identifier(space->get_ref<const std::string&>()) ||
        revision == nullptr || !revision->is_number_unsigned() ||
        revision->get<std::uint64_t>() == 0 || runtime_families != authorization.runtime_families) {
        return std::unexpected(browser_invalid_session());
    }
    DesktopLinkedSession session;
    session.contract = std::string(linked_session_contract);
    // Passes on the error of required_json_string, so a missing member here may be reported
    // differently from the mismatches above.
    auto take = [&](std::string_view name,
                    std::string& out) -> std::expected<void, DesktopCoreError> {
        auto value = required_json_string(a, name);
        if (!value) {
            return std::unexpected(value.error());
        }
        out = std::move(*value);
        return {};
    };
    // Pairs each member name with the session field it fills; the first failure returns and the
    // half-filled session is dropped.
    for (auto [name, field] : {std::pair{"principalId", &session.principal_id},
                               std::pair{"accountSpaceId", &session.account_space_id},
                               std::pair{"actorRegistrationId", &session.actor_registration_id},
                               std::pair{"actorBaseUrl", &session.actor_base_url},
                               std::pair{"expiresAt", &session.expires_at}}) {
        if (auto taken = take(name, *field); !taken) {
            return std::unexpected(taken.error());
        }
    }
    session.account_space_revision = revision->get<std::uint64_t>();
    // Taken from the local records; the comparison above has already shown that the answer holds
    // the same values.
    session.device_id = authorization.device_id;
    session.app_instance_id = enrollment.app_instance_id();
    session.application_id = enrollment.application_id();
    session.platform = authorization.platform;
    session.signer_identity = authorization.signer_identity;
    session.runtime_families = std::move(runtime_families);
    session.auth_provider = std::string(browser_auth_provider);
    auto assurance = enrolled_authorization_assurance(a);
    if (!assurance) {
        return std::unexpected(assurance.error());
    }
    session.assurance_class = std::string(*assurance);
    // One instant serves both the linked_at text and the install, so the two cannot disagree about
    // when the link was made.
    const rfc3339::Instant now = current_instant();
    session.linked_at = linked_at_text(now);
    if (auto installed =
            enrollment.install_linked_session_with_routing(access_token, *routing, session, now);
        !installed) {
        return std::unexpected(installed.error());
    }
    return session;
}

// Uses the enrollment's own HTTP client; the variant above lets a caller supply another.
std::expected<DesktopLinkedSession, DesktopCoreError>
exchange_browser_authorization_code(const DesktopLantroveGatewayEnrollment& enrollment,
                                    const DesktopBrowserAuthorization& authorization,
                                    const Url& auth_base_url, std::string_view code) {
    return exchange_browser_authorization_code_with(enrollment, authorization, auth_base_url, code,
                                                    enrollment.http());
}

// Blocks the caller until the link is made or has failed. The browser is opened only once the
// listener is bound, so even a very quick redirect finds a socket waiting.
std::expected<DesktopLinkedSession, DesktopCoreError> link_existing_account_through_browser(
    const DesktopLantroveGatewayEnrollment& enrollment, const Url& auth_base_url,
    const VerifiedApplicationIdentity& identity, std::string_view device_id,
    const platform::UrlOpener& opener, std::chrono::milliseconds limit, std::stop_token stop) {
    auto listener = bind_browser_authorization_callback();
    if (!listener) {
        return std::unexpected(listener.error());
    }
    // Asks for the single family "home", so the exchange later accepts only an answer listing
    // exactly that one.
    auto authorization =
        prepare_browser_authorization(enrollment, {.auth_base_url = auth_base_url,
                                                   .redirect_uri = listener->redirect_uri(),
                                                   .platform = identity.platform,
                                                   .signer_identity = identity.signer_identity,
                                                   .device_id = std::string(device_id),
                                                   .runtime_families = {"home"}});
    if (!authorization) {
        return std::unexpected(authorization.error());
    }
    // A browser that gives up after its verdict never comes back: the wait
    // ends then, as on a stop, instead of at the deadline.
    std::stop_source ended;
    // Copies of a stop_source share one state, so a request made through the captured copy reaches
    // the token the wait uses. If `stop` was already requested, the callback runs right here and
    // the wait ends at its first check.
    const std::stop_callback stopped(stop, [ended]() mutable { ended.request_stop(); });
    // The failure callback owns its own copy of the stop source, so a report arriving after this
    // function has returned still has valid state to act on.
    if (auto opened =
            open_system_browser(authorization->authorize_url, opener,
                                [ended](const std::string&) mutable { ended.request_stop(); });
        !opened) {
        return std::unexpected(opened.error());
    }
    // The wait runs on its own thread, yet get() blocks until it ends. It receives a clone because
    // the original authorization, verifier included, is still needed for the exchange; the
    // listener is moved away and must not be used here again.
    auto code = std::async(std::launch::async, [listener = std::move(*listener),
                                                waiting = authorization->clone(), limit,
                                                until = ended.get_token()]() mutable {
                    return receive_browser_authorization_callback(std::move(listener), waiting,
                                                                  limit, until);
                }).get();
    if (!code) {
        return std::unexpected(code.error());
    }
    // The stop token is not consulted from here on: once a code has arrived, the exchange runs to
    // its own end.
    return exchange_browser_authorization_code(enrollment, *authorization, auth_base_url, *code);
}

} // namespace corvanthel
