/*
 * Turns a stored linked session into an HTTP client for the account service and makes
 * bearer-authenticated JSON calls with it. load picks the keychain and hands over to
 * load_from_store, which builds a client only after the stored credential has passed its identity,
 * expiry and equality checks. Requests then go through send, which pins the origin, adds the
 * session headers, screens both bodies and turns failures into DesktopCoreError.
 * begin_sign_in_method_management posts through send and returns the handoff only once
 * check_provider_link_handoff has accepted it.
 */
#include "corvanthel/linked_session/vidudovu_account_client.hpp"
#include "corvanthel/foundation/crypto.hpp"

#include "corvanthel/foundation/unicode_text.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/linked_session/native_routing.hpp"
#include "corvanthel/linked_session/session_credential.hpp"

#include <chrono>
#include <utility>

namespace corvanthel {

namespace {

constexpr std::chrono::seconds request_timeout{10};
// The trailing slash is part of the match: ".../installed-handoff/abc" passes and
// ".../installed-handoffs" does not.
constexpr std::string_view handoff_path_prefix = "/api/account/sign-in-methods/installed-handoff/";

using H = DesktopProviderLinkHandoff;

// The record is built on first use and shared by later calls; C++ makes the initialisation of a
// local static thread-safe.
const json::Record<H>& handoff_record() {
    static const auto record = json::Record<H>("DesktopProviderLinkHandoff")
                                   .field("contract", &H::contract)
                                   .field("state", &H::state)
                                   .field("url", &H::url)
                                   .field("expiresAt", &H::expires_at);
    return record;
}

// Used for a bad target URL, a body that cannot be written and handoff values that do not match.
// An answer with the wrong JSON or shape is reported through invalid_actor_hub_contract instead.
DesktopCoreError client_contract_error() {
    return DesktopCoreError(DesktopCoreError::Kind::InvalidRuntimeContract);
}

std::string_view method_name(AccountApiMethod method) {
    switch (method) {
    case AccountApiMethod::Get:
        return "GET";
    case AccountApiMethod::Post:
        return "POST";
    case AccountApiMethod::Put:
        return "PUT";
    }
    return "GET";
}

// Overwrites the bearer header's copy of the token once the request is gone.
struct HeaderWipe {
    // Held by reference, so the request has to outlive this guard.
    HttpRequest& request;
    ~HeaderWipe() {
        for (HttpHeader& header : request.headers) {
            if (header.name != "Authorization") {
                continue;
            }
            crypto::wipe(header.value);
        }
    }
};

} // namespace

// Judges shape only. Arrays and scalars are turned away before the record reader runs, and the
// values are left to check_provider_link_handoff.
std::expected<DesktopProviderLinkHandoff, json::JsonError>
read_provider_link_handoff(const json::Value& value) {
    if (!value.is_object()) {
        return std::unexpected(json::invalid_type(value, "struct DesktopProviderLinkHandoff"));
    }
    return handoff_record().read(value);
}

// Checks nothing itself; load_from_store does the checking before it calls this.
DesktopVidudovuAccountClient::DesktopVidudovuAccountClient(Url base_url,
                                                           DesktopLinkedSession session,
                                                           crypto::SecureBuffer token,
                                                           std::optional<std::string> attestation,
                                                           HttpClient http)
    : base_url_(std::move(base_url)), session_(std::move(session)), access_token_(std::move(token)),
      routing_attestation_(std::move(attestation)), http_(std::move(http)) {}

// The checks run in a fixed order: lookup, decoding, binding to the application, expiry, then
// equality with the caller's session. The first failure decides which error the caller sees.
std::expected<DesktopVidudovuAccountClient, DesktopCoreError>
DesktopVidudovuAccountClient::load_from_store(const Url& base_url,
                                              const DesktopLinkedSession& session,
                                              const VerifiedApplicationIdentity& verified,
                                              const CredentialStore& store, const TrustRoots& trust,
                                              rfc3339::Instant now) {
    auto stored =
        store.get(session.application_id, linked_session_account(session.app_instance_id));
    if (!stored) {
        return std::unexpected(DesktopCoreError(DesktopCoreError::Kind::ActorAccountRequired));
    }
    auto credential = DesktopInstalledSessionCredential::decode(stored->view());
    // The serialized credential contains the token, so it is cleared before the decode result is
    // examined; the error path then drops it too.
    stored->clear();
    if (!credential) {
        return std::unexpected(credential.error());
    }

    // Refers into credential, which therefore has to stay alive until the client has been built.
    const DesktopLinkedSession& held = credential->session();
    if (auto bound =
            held.validate_binding_for(session.application_id, session.app_instance_id, verified);
        !bound) {
        return std::unexpected(bound.error());
    }
    if (auto live = held.check_expiry(now); !live) {
        return std::unexpected(live.error());
    }
    // A caller holding an outdated copy must not be served another session's token.
    if (held != session) {
        return std::unexpected(DesktopCoreError(DesktopCoreError::Kind::InvalidStoredSession));
    }

    auto http =
        HttpClientBuilder(request_timeout).trust_roots(trust).service_base(base_url).build();
    if (!http) {
        return std::unexpected(http.error());
    }

    // Copied into an owned string because the client outlives the local credential.
    std::optional<std::string> attestation;
    if (auto text = credential->routing_attestation()) {
        attestation = std::string(*text);
    }
    return DesktopVidudovuAccountClient(base_url, held,
                                        crypto::SecureBuffer(credential->access_token()),
                                        std::move(attestation), std::move(*http));
}

// Compares in constant time, so the duration does not show where two tokens first differ.
bool DesktopVidudovuAccountClient::same_access_token(
    const DesktopVidudovuAccountClient& other) const {
    return crypto::constant_time_equal(access_token_, other.access_token_);
}

std::expected<DesktopVidudovuAccountClient, DesktopCoreError>
DesktopVidudovuAccountClient::load(const Url& base_url, const DesktopLinkedSession& session,
                                   const VerifiedApplicationIdentity& verified) {
    return load_from_store(base_url, session, verified, CredentialStore::keychain());
}

// Every check up to the http_.send call returns before anything goes out. After that call, an
// error may mean the server has already acted on the request.
std::expected<json::Value, DesktopCoreError>
DesktopVidudovuAccountClient::send(AccountApiMethod method, std::string_view path,
                                   const std::optional<json::Value>& body) const {
    // Resolving against the base lets callers pass a plain path, but a path such as
    // "//other.example/x" can also change the host, which is why the origin is compared
    // afterwards.
    auto target = Url::parse(path, &base_url_);
    // The token only ever goes to the base URL's own origin.
    if (!target || !same_origin(target->origin(), base_url_.origin()) ||
        target->has_credentials() || target->has_fragment()) {
        return std::unexpected(client_contract_error());
    }

    HttpRequest request{std::string(method_name(method)), std::move(*target)};
    std::string authorization = "Bearer ";
    authorization += access_token_.view();
    request.headers.push_back({"Authorization", std::move(authorization), true});
    request.headers.push_back({"x-corvanthel-device-id", session_.device_id});
    request.headers.push_back({"x-corvanthel-principal-id", session_.principal_id});
    request.headers.push_back(
        {"x-corvanthel-actor-registration-id", session_.actor_registration_id});

    std::optional<std::string_view> attestation;
    if (routing_attestation_) {
        attestation = *routing_attestation_;
    }
    auto routed = with_native_routing_header(std::move(request), access_token_.view(), attestation);
    if (!routed) {
        return std::unexpected(routed.error());
    }
    // Declared after routed, so it is destroyed first and its reference is still valid. It covers
    // every return below, failed sends included.
    HeaderWipe wipe{*routed};

    if (body) {
        if (auto screened = reject_secret_material(*body); !screened) {
            return std::unexpected(screened.error());
        }
        auto text = json::write_compact(*body);
        if (!text) {
            return std::unexpected(client_contract_error());
        }
        routed->body = std::move(*text);
        routed->headers.push_back({"Content-Type", "application/json"});
    }

    auto response = http_.send(*routed);
    if (!response) {
        return std::unexpected(response.error());
    }
    // Read now because the response is moved away on the next line.
    const std::uint16_t status = response->status();
    auto bytes = bounded_response_bytes(std::move(*response), max_account_answer_bytes);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    // A view into bytes, which must live as long as raw is used.
    const std::string_view raw(reinterpret_cast<const char*>(bytes->data()), bytes->size());

    // An error body need not be JSON or even valid UTF-8, so it is decoded lossily, trimmed and
    // passed on as message text.
    if (status < 200 || status > 299) {
        const std::string text = decode_utf8_lossy(raw);
        return std::unexpected(DesktopCoreError::runtime_rejected(
            status, std::string(trim_unicode_white_space(text))));
    }
    // A repeated member such as {"a":1,"a":2} is an error, so no choice between the two values is
    // ever made.
    auto answer = json::parse(raw, {.duplicates = json::Duplicates::Refuse});
    if (!answer) {
        return std::unexpected(
            DesktopCoreError::invalid_actor_hub_contract(answer.error().message));
    }
    if (auto screened = reject_secret_material(*answer); !screened) {
        return std::unexpected(screened.error());
    }
    return std::move(*answer);
}

std::expected<DesktopProviderLinkHandoff, DesktopCoreError>
check_provider_link_handoff(const json::Value& answer, const Url& base_url) {
    auto handoff = read_provider_link_handoff(answer);
    if (!handoff) {
        return std::unexpected(
            DesktopCoreError::invalid_actor_hub_contract(handoff.error().message));
    }
    auto url = Url::parse(handoff->url);
    if (!url) {
        return std::unexpected(client_contract_error());
    }
    // The origin must equal the one the client talks to, which stops an answer from sending the
    // user to another host. The expiry only has to parse as RFC 3339; it is not compared with the
    // clock here.
    const bool valid = handoff->contract == provider_link_handoff_contract &&
                       handoff->state == "ready" && same_origin(url->origin(), base_url.origin()) &&
                       url->pathname().starts_with(handoff_path_prefix) &&
                       rfc3339::parse(handoff->expires_at).has_value();
    if (!valid) {
        return std::unexpected(client_contract_error());
    }
    return std::move(*handoff);
}

std::expected<DesktopProviderLinkHandoff, DesktopCoreError>
DesktopVidudovuAccountClient::begin_sign_in_method_management() const {
    auto answer = send(AccountApiMethod::Post, sign_in_methods_path);
    if (!answer) {
        return std::unexpected(answer.error());
    }
    return check_provider_link_handoff(*answer, base_url_);
}

} // namespace corvanthel
