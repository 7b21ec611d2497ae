// The durable record that this application instance's session moved from one
// actor to its verified replacement under one transition request, kept once
// per instance in the keychain and never replaced, and the shape check of a
// session routing attestation.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvanthel/authority_transition/authority_transition.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "corvanthel/platform/keychain.hpp"

namespace corvanthel::app {

inline constexpr std::string_view route_contract =
    "corvanthel.desktop.authority-transition-route.v1";
inline constexpr std::string_view route_account_prefix = "authority-transition-route-v1";

struct AuthorityTransitionRouteBinding {
    std::string contract;
    std::string principal_id;
    std::string account_space_id;
    std::string application_id;
    std::string app_instance_id;
    std::string old_actor_origin;
    std::string old_actor_registration_id;
    std::string new_actor_origin;
    std::string new_actor_registration_id;
    std::string new_actor_runtime_id;
    std::string request_digest;

    bool operator==(const AuthorityTransitionRouteBinding&) const = default;

    [[nodiscard]] bool valid() const;
    // `valid`, and the session is the replacement this binding names.
    [[nodiscard]] bool matches_replacement(const DesktopLinkedSession& session) const;
};

// Object, or an array of the eleven strings; members strict.
[[nodiscard]] std::expected<AuthorityTransitionRouteBinding, json::JsonError>
read_route_binding_text(std::string_view text);
[[nodiscard]] std::expected<std::string, json::JsonError>
write_route_binding(const AuthorityTransitionRouteBinding& binding);

// The keychain item of a scope (an application instance).
struct AuthorityTransitionRouteEntry {
    std::shared_ptr<platform::Keychain> keychain;
    std::string account;
};

[[nodiscard]] std::expected<std::string, std::string>
authority_transition_route_account(std::string_view scope);
[[nodiscard]] std::expected<AuthorityTransitionRouteEntry, std::string>
authority_transition_route_entry(std::string_view scope,
                                 std::shared_ptr<platform::Keychain> keychain = {});

// The texts of one kind of write-once item.
struct WriteOnceTexts {
    std::string_view unavailable;
    std::string_view different;
    std::string_view not_written;
    std::string_view not_verified;
};
// Writes `text` into the entry unless it already holds it; different bytes
// there are refused, and the written item is read back.
[[nodiscard]] std::expected<void, std::string>
retain_write_once(const AuthorityTransitionRouteEntry& entry, std::string_view text,
                  const WriteOnceTexts& texts);

[[nodiscard]] std::expected<void, std::string> retain_authority_transition_route(
    const authority_transition::AuthorityTransitionExpectation& expected,
    const DesktopLinkedSession& session, std::shared_ptr<platform::Keychain> keychain = {});
// No binding when no item exists; only valid bindings otherwise.
[[nodiscard]] std::expected<std::optional<AuthorityTransitionRouteBinding>, std::string>
load_authority_transition_route(std::string_view scope,
                                std::shared_ptr<platform::Keychain> keychain = {});
[[nodiscard]] std::expected<bool, std::string>
has_authority_transition_route(const DesktopLinkedSession& session,
                               std::shared_ptr<platform::Keychain> keychain = {});

// Shape only: the signature is not verified and no clock is read.
[[nodiscard]] bool routing_attestation_valid(std::string_view attestation,
                                             std::string_view application_id);

} // namespace corvanthel::app
