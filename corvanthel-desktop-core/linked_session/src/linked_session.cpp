/*
 * Reads, writes and checks the record of a desktop session that is linked to an account. One field
 * table serves both directions, so JSON is decoded into the struct and written back under the same
 * keys. Decoding does not judge whether the values fit this application; that is a separate step,
 * split into a binding check that ignores the clock and an expiry check that needs it. The
 * combined check runs the two in that order and stops at the first error.
 */
#include "corvanthel/linked_session/linked_session.hpp"

#include "corvanthel/foundation/url.hpp"
#include "corvanthel/foundation/validators.hpp"

#include <array>
#include <chrono>
#include <utility>

namespace corvanthel {

namespace {

using Session = DesktopLinkedSession;

// Built on the first call and shared after that. The strings are the JSON keys, so changing one
// changes both what is read and what is written.
const json::Record<Session>& session_record() {
    static const auto record = json::Record<Session>("DesktopLinkedSession")
                                   .field("contract", &Session::contract)
                                   .field("principalId", &Session::principal_id)
                                   .field("accountSpaceId", &Session::account_space_id)
                                   .field("accountSpaceRevision", &Session::account_space_revision)
                                   .field("actorRegistrationId", &Session::actor_registration_id)
                                   .field("actorBaseUrl", &Session::actor_base_url)
                                   .field("deviceId", &Session::device_id)
                                   .field("appInstanceId", &Session::app_instance_id)
                                   .field("applicationId", &Session::application_id)
                                   .field("platform", &Session::platform)
                                   .field("signerIdentity", &Session::signer_identity)
                                   .field("runtimeFamilies", &Session::runtime_families)
                                   .field("authProvider", &Session::auth_provider)
                                   .field("assuranceClass", &Session::assurance_class)
                                   .field("linkedAt", &Session::linked_at)
                                   .field("expiresAt", &Session::expires_at);
    return record;
}

// The strings are matched as pairs, not as two separate lists: "device_native" with
// "device_account_linked" is refused although both occur in the table.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> allowed_pairs{{
    {"device_native", "device_key_unattested_desktop"},
    {"device_native", "device_key_current_writer_readmitted"},
    {"desktop_browser_authorization", "device_key_unattested_desktop"},
    {"device_account_bootstrap", "device_account_linked"},
    {"lantrove_runtime_signin", "lantrove_approved"},
    {"lantrove_alignment_bootstrap", "lantrove_aligned"},
}};

bool allowed_pair(std::string_view provider, std::string_view assurance) {
    for (const auto& [p, a] : allowed_pairs) {
        if (p == provider && a == assurance) {
            return true;
        }
    }
    return false;
}

// Absolute, no credentials, query or fragment (empty ones count); https on any
// host, or http on loopback by name.
bool safe_actor_base_url(std::string_view text) {
    auto url = Url::parse(text);
    if (!url) {
        return false;
    }
    if (url->has_credentials() || url->has_query() || url->has_fragment()) {
        return false;
    }
    // With https the host name is free, but there must be one.
    if (url->scheme() == "https") {
        return url->host_value().has_value();
    }
    if (url->scheme() == "http") {
        const std::string host = url->hostname();
        return host == "127.0.0.1" || host == "localhost";
    }
    return false;
}

// Shared by the binding rules and by an unreadable expiry, so the caller can't tell from the error
// which rule failed.
DesktopCoreError linked_invalid_session() {
    return DesktopCoreError(DesktopCoreError::Kind::InvalidStoredSession);
}

} // namespace

// Wall-clock time, because it is compared with calendar timestamps; moving the system clock
// therefore moves the moment a session expires.
rfc3339::Instant current_instant() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Compares the record with the caller's expected ids and with the verified identity, then tests
// its own fields. An expired session still passes, since the time is left to check_expiry.
std::expected<void, DesktopCoreError>
DesktopLinkedSession::validate_binding_for(std::string_view expected_application_id,
                                           std::string_view expected_app_instance_id,
                                           const VerifiedApplicationIdentity& verified) const {
    // The application id must agree in three places: the record, the expected id and the verified
    // identity.
    const bool bound =
        contract == linked_session_contract && application_id == expected_application_id &&
        app_instance_id == expected_app_instance_id &&
        verified.application_id == expected_application_id && platform == verified.platform &&
        signer_identity == verified.signer_identity && allowed_pair(auth_provider, assurance_class);
    if (!bound) {
        return std::unexpected(linked_invalid_session());
    }
    if (!is_identifier(principal_id) || !is_account_space_identifier(account_space_id) ||
        account_space_revision == 0 || !is_identifier(actor_registration_id)) {
        return std::unexpected(linked_invalid_session());
    }
    // Needs its own test, because the loop below would accept an empty list without checking
    // anything.
    if (runtime_families.empty()) {
        return std::unexpected(linked_invalid_session());
    }
    for (const std::string& family : runtime_families) {
        if (!is_identifier(family)) {
            return std::unexpected(linked_invalid_session());
        }
    }
    // Only the format matters here; the parsed instant is dropped.
    if (!rfc3339::parse(expires_at)) {
        return std::unexpected(linked_invalid_session());
    }
    if (!safe_actor_base_url(actor_base_url)) {
        return std::unexpected(linked_invalid_session());
    }
    return {};
}

std::expected<void, DesktopCoreError>
DesktopLinkedSession::check_expiry(rfc3339::Instant now) const {
    // Parsed again because this method can be called without the binding check before it.
    auto expiry = rfc3339::parse(expires_at);
    if (!expiry) {
        return std::unexpected(linked_invalid_session());
    }
    // The expiry instant itself counts as expired: with an expiry of 12:00:00, a call at exactly
    // 12:00:00 fails. The error kind differs from the one for a malformed record, so callers can
    // tell the two cases apart.
    if (expiry->instant <= now) {
        return std::unexpected(DesktopCoreError(DesktopCoreError::Kind::ActorAccountRequired));
    }
    return {};
}

std::expected<void, DesktopCoreError> DesktopLinkedSession::validate_for(
    std::string_view expected_application_id, std::string_view expected_app_instance_id,
    const VerifiedApplicationIdentity& verified, rfc3339::Instant now) const {
    // Binding comes first, so a session that is both foreign and expired is reported as invalid,
    // not as expired.
    if (auto bound =
            validate_binding_for(expected_application_id, expected_app_instance_id, verified);
        !bound) {
        return bound;
    }
    return check_expiry(now);
}

std::expected<void, DesktopCoreError>
DesktopLinkedSession::validate_identity_binding(const VerifiedApplicationIdentity& verified,
                                                rfc3339::Instant now) const {
    // The record's own ids are passed as the expected ones, so they match by construction. What is
    // really tested is the verified identity and the rules for the other fields.
    return validate_for(application_id, app_instance_id, verified, now);
}

ActorAppContext DesktopLinkedSession::actor_context() const {
    // Filled by position, so the order must follow the members of ActorAppContext; swapping two
    // values of the same type would still compile.
    return ActorAppContext{
        principal_id, account_space_id, actor_registration_id, app_instance_id,
        platform,     application_id,   signer_identity,       account_space_revision};
}

std::expected<std::string, json::JsonError> DesktopLinkedSession::body() const {
    return json::write_compact(write_linked_session(*this));
}

std::expected<DesktopLinkedSession, json::JsonError> read_linked_session(const json::Value& value) {
    if (!value.is_object()) {
        return std::unexpected(json::invalid_type(value, "struct DesktopLinkedSession"));
    }
    return session_record().read(value);
}

std::expected<DesktopLinkedSession, json::JsonError>
read_linked_session_text(std::string_view text) {
    // Repeated keys have to be refused while parsing, because read_linked_session only sees the
    // finished value.
    auto value = json::parse(text, {.duplicates = json::Duplicates::Refuse});
    if (!value) {
        return std::unexpected(value.error());
    }
    return read_linked_session(*value);
}

json::OrderedValue write_linked_session(const DesktopLinkedSession& session) {
    return session_record().write(session);
}

json::DecodeResult decode_json(const json::Value& value, DesktopLinkedSession& out) {
    auto read = read_linked_session(value);
    if (!read) {
        return std::unexpected(read.error());
    }
    // Assigned only after a successful read, so a failure leaves the caller's object as it was.
    out = std::move(*read);
    return {};
}

json::OrderedValue encode_json(const DesktopLinkedSession& session) {
    return write_linked_session(session);
}

} // namespace corvanthel
