// The linked actor session of one installed application instance: its strict
// JSON record, the binding check that ties it to this application, app instance
// and verified identity, the expiry check, and the identifiers it hands to the
// actor hub client. The record never holds a token.
#pragma once

#include "corvanthel/device_account_records/application_identity.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvanthel {

inline constexpr std::string_view linked_session_contract =
    "corvanthel.desktop.linked-actor-session.v2";

// The clock every session expiry is compared with.
[[nodiscard]] rfc3339::Instant current_instant();

// What the actor hub client needs of a linked app instance.
struct ActorAppContext {
    std::string principal_id;
    std::string account_space_id;
    std::string actor_registration_id;
    std::string app_instance_id;
    std::string platform;
    std::string application_id;
    std::string signer_identity;
    std::uint64_t account_space_revision = 0;

    bool operator==(const ActorAppContext&) const = default;
};

struct DesktopLinkedSession {
    std::string contract;
    std::string principal_id;
    std::string account_space_id;
    std::uint64_t account_space_revision = 0;
    std::string actor_registration_id;
    std::string actor_base_url;
    std::string device_id;
    std::string app_instance_id;
    std::string application_id;
    std::string platform;
    std::string signer_identity;
    std::vector<std::string> runtime_families;
    std::string auth_provider;
    std::string assurance_class;
    std::string linked_at;
    std::string expires_at;

    bool operator==(const DesktopLinkedSession&) const = default;

    // Every failed rule is InvalidStoredSession; the session is not changed.
    [[nodiscard]] std::expected<void, DesktopCoreError>
    validate_binding_for(std::string_view expected_application_id,
                         std::string_view expected_app_instance_id,
                         const VerifiedApplicationIdentity& verified) const;
    // The binding check, then the expiry check.
    [[nodiscard]] std::expected<void, DesktopCoreError>
    validate_for(std::string_view expected_application_id,
                 std::string_view expected_app_instance_id,
                 const VerifiedApplicationIdentity& verified,
                 rfc3339::Instant now = current_instant()) const;
    // The binding check against the session's own ids, then the expiry check.
    [[nodiscard]] std::expected<void, DesktopCoreError>
    validate_identity_binding(const VerifiedApplicationIdentity& verified,
                              rfc3339::Instant now = current_instant()) const;
    // Live only while `expiresAt` is strictly after `now`: an unreadable expiry
    // is InvalidStoredSession, a past or equal one ActorAccountRequired.
    [[nodiscard]] std::expected<void, DesktopCoreError>
    check_expiry(rfc3339::Instant now = current_instant()) const;

    // Checks nothing; validate the session first.
    [[nodiscard]] ActorAppContext actor_context() const;

    // The command answer: the compact record. Fails only for text that is not UTF-8.
    [[nodiscard]] std::expected<std::string, json::JsonError> body() const;
};

// Object form only, every member required and non-null, none unknown. The text
// reader also refuses repeated members. Content rules are the binding check's.
[[nodiscard]] std::expected<DesktopLinkedSession, json::JsonError>
read_linked_session(const json::Value& value);
[[nodiscard]] std::expected<DesktopLinkedSession, json::JsonError>
read_linked_session_text(std::string_view text);
// The sixteen members in record order.
[[nodiscard]] json::OrderedValue write_linked_session(const DesktopLinkedSession& session);

// For records that hold a session as a member.
json::DecodeResult decode_json(const json::Value& value, DesktopLinkedSession& out);
json::OrderedValue encode_json(const DesktopLinkedSession& session);

} // namespace corvanthel
