// The web-specific part of a native web sign-in: what an issued intent covers
// (the scope the hub returns beside it) and the hub's signed statement that
// this app instance approved exactly that request (the approval it returns
// when the intent is consumed). Both are only read, strictly, from hub answers.
#pragma once

#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "corvanthel/signing_intents/intent_validation.hpp"
#include "corvanthel/signing_intents/signing_intent.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace corvanthel {

inline constexpr std::string_view web_signin_intent_path =
    "/actor/desktop/lantrove/signing-intents/web-signin";
// The network context of every web sign-in intent.
inline constexpr std::string_view web_signin_runtime_family = "vidudovu";
inline constexpr std::string_view web_signin_runtime_lane = "shared";
inline constexpr std::string_view web_signin_approval_contract =
    "corvanthel.lantrove.web-signin-approval.v1";

struct NativeWebSigninScope {
    std::string request_id;
    std::string request_digest;
    std::string target_origin;
    std::string target_origin_hash;
    std::string audience;
    std::string delivery_mode;
    std::string display_code;
    std::string expires_at;
    bool operator==(const NativeWebSigninScope&) const = default;
};

struct NativeWebSigninApproval {
    std::string contract;
    std::string actor_registration_ref;
    std::string actor_runtime_id;
    std::string approving_app_instance_id;
    std::string approving_device_id;
    std::string audience;
    std::string expires_at;
    std::string intent_hash;
    std::string intent_id;
    std::string issued_at;
    std::string key_id;
    std::string principal_id;
    std::string request_digest;
    std::string request_id;
    std::string target_origin;
    std::string target_origin_hash;
    std::string signature;
    bool operator==(const NativeWebSigninApproval&) const = default;
};

// An issued web sign-in: the intent and the scope the hub returned beside it.
struct IssuedWebSigninIntent {
    LantroveSigningIntent intent;
    NativeWebSigninScope scope;
};

// Every member a required string; unknown or repeated members refused; the
// array form holds exactly the members in record order.
[[nodiscard]] std::expected<NativeWebSigninScope, json::JsonError>
read_native_web_signin_scope(const json::Value& value);
[[nodiscard]] std::expected<NativeWebSigninApproval, json::JsonError>
read_native_web_signin_approval(const json::Value& value);

// The scope covers a web sign-in intent: the fixed audience and delivery, and
// the intent's own expiry. The request-side members are the caller's to compare.
[[nodiscard]] std::expected<void, DesktopCoreError>
validate_native_web_signin_scope(const NativeWebSigninScope& scope,
                                 const LantroveSigningIntent& intent);

// The approval names this context, this intent and this scope, and its
// Ed25519 signature, by the 32-byte trusted key its keyId names (the intent's
// attesting key), verifies over its other members as compact JSON in
// ascending name order. Any fault is InvalidSigningIntent.
[[nodiscard]] std::expected<void, DesktopCoreError> validate_native_web_signin_approval(
    const NativeWebSigninApproval& approval, const NativeWebSigninScope& scope,
    const LantroveSigningIntent& intent, const ActorAppContext& context,
    const TrustedActorKeys& trusted_keys);

// The compact, name-sorted JSON the approval's signature covers.
[[nodiscard]] std::string
native_web_signin_approval_signing_text(const NativeWebSigninApproval& approval);

} // namespace corvanthel
