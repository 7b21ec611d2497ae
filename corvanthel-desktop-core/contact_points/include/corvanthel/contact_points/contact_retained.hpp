// The contact-point operation an app instance keeps between calls: a prepared
// request the hub has not issued yet, and an issued one with the user's signed
// result once there is one. Each lives in its own keychain item named after the
// app instance, and every load binds it to the principal, actor origin and app
// instance it is used for. A rehome's records hold the successor controller's
// seed, so no message here ever carries a record's text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "corvanthel/contact_points/contact_controller.hpp"
#include "corvanthel/contact_points/contact_intent.hpp"
#include "corvanthel/contact_points/contact_model.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/platform/keychain.hpp"

namespace corvanthel::contact_points {

inline constexpr std::string_view prepared_contract =
    "corvanthel.desktop.contact-point-prepared.v1";
inline constexpr std::string_view pending_contract = "corvanthel.desktop.contact-point-pending.v1";
inline constexpr std::string_view retained_service = "com.tessiverde.desktop.corvanthel";
inline constexpr std::string_view prepared_account_prefix = "public-contact-prepared-v1:";
inline constexpr std::string_view pending_account_prefix = "public-contact-pending-v1:";
inline constexpr std::string_view set_aside_account_prefix = "public-contact-set-aside-v1:";

inline constexpr std::string_view retained_storage_unavailable =
    "Protected contact retry storage is unavailable.";
inline constexpr std::string_view prepared_invalid = "Retained contact preparation is invalid.";
inline constexpr std::string_view prepared_foreign =
    "Retained contact preparation belongs to another account or Actor.";
inline constexpr std::string_view pending_invalid = "Retained contact operation is invalid.";
inline constexpr std::string_view pending_foreign =
    "Retained contact operation belongs to another account or Actor.";
inline constexpr std::string_view no_pending_operation =
    "No retained contact operation is available.";
inline constexpr std::string_view pending_other_account =
    "Retained contact operation belongs to another selected account.";

// What a retained record is bound to: the three texts of the call's operation.
struct RetainedScope {
    std::string actor_origin;
    std::string principal_id;
    std::string app_instance_id;
};

struct PreparedMutation {
    std::string contract;
    std::string operation_id;
    std::string account_digest;
    std::string principal_digest;
    std::string actor_origin;
    std::string app_instance_id;
    std::string operation;
    std::string subject_id;
    ContactScope scope;
    json::Value request;
    std::optional<ControllerRecord> replacement_controller;
};

struct PendingMutation {
    std::string contract;
    std::string operation_id;
    std::string account_digest;
    std::string principal_digest;
    std::string actor_origin;
    std::string app_instance_id;
    json::Value request;
    ContactSigningIntent intent;
    json::Value review;
    std::string review_digest;
    std::optional<ContactSigningResult> result;
    std::optional<ControllerRecord> replacement_controller;
};

// The stored text: compact, every member in declaration order, absent optionals as null.
[[nodiscard]] crypto::SecureBuffer write_prepared_text(const PreparedMutation& record);
[[nodiscard]] crypto::SecureBuffer write_pending_text(const PendingMutation& record);
// One JSON value (object or positional form) and nothing else; the reader's own text on failure.
[[nodiscard]] std::expected<PreparedMutation, json::JsonError>
read_prepared_text(std::string_view text);
[[nodiscard]] std::expected<PendingMutation, json::JsonError>
read_pending_text(std::string_view text);

[[nodiscard]] std::string prepared_account(std::string_view app_instance_id);
[[nodiscard]] std::string pending_account(std::string_view app_instance_id);

// Nothing when the slot is empty.
[[nodiscard]] Outcome<std::optional<PreparedMutation>> load_prepared(platform::Keychain& keychain,
                                                                     const RetainedScope& scope);
[[nodiscard]] Outcome<std::optional<PendingMutation>> load_pending(platform::Keychain& keychain,
                                                                   const RetainedScope& scope);
[[nodiscard]] Check store_prepared(platform::Keychain& keychain, const RetainedScope& scope,
                                   const PreparedMutation& record);
[[nodiscard]] Check store_pending(platform::Keychain& keychain, const RetainedScope& scope,
                                  const PendingMutation& record);
[[nodiscard]] Check clear_prepared(platform::Keychain& keychain, const RetainedScope& scope);
[[nodiscard]] Check clear_pending(platform::Keychain& keychain, const RetainedScope& scope);
// The pending record of that operation, made for that device account.
[[nodiscard]] Outcome<PendingMutation> require_pending(platform::Keychain& keychain,
                                                       const RetainedScope& scope,
                                                       std::string_view account_id,
                                                       std::string_view operation_id);

// Moves every slot whose record fails its load checks (unreadable, or bound to
// another principal, actor or app instance) to an item of its own, its text
// unchanged, then empties the slot; a slot whose copy fails is left as it was.
// Gives how many slots were emptied.
[[nodiscard]] Outcome<std::size_t> set_aside_unreadable(platform::Keychain& keychain,
                                                        const RetainedScope& scope);
// "public-contact-set-aside-v1:" + app instance + ":" + 16 hex digits of the text's SHA-256.
[[nodiscard]] std::string set_aside_account(std::string_view app_instance_id,
                                            std::string_view text);

} // namespace corvanthel::contact_points
