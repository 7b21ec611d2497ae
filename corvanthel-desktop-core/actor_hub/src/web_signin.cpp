/*
 * Handles the approval of a browser sign-in: it obtains an intent for a forwarded request, and
 * later consumes the signed result for an approval. Issuing splits the reply into scope and intent
 * and checks both against each other and against the forwarded body. Consuming reads the approval
 * and requires the consumed state. Validating an approval is a separate step, because it needs the
 * scope, intent, app context and trusted keys that consuming is not given.
 */
#include "corvanthel/actor_hub/web_signin.hpp"

#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/signing_intents/signing_text.hpp"
#include "corvanthel/signing_intents/strict_record.hpp"

namespace corvanthel {
namespace {

using Kind = DesktopCoreError::Kind;

std::unexpected<DesktopCoreError> signin_mismatched() {
    return std::unexpected(DesktopCoreError(Kind::InvalidSigningIntent));
}

const json::Record<NativeWebSigninScope>& scope_record() {
    static const auto record = [] {
        using S = NativeWebSigninScope;
        json::Record<S> r("NativeWebSigninScope");
        r.field("requestId", &S::request_id)
            .field("requestDigest", &S::request_digest)
            .field("targetOrigin", &S::target_origin)
            .field("targetOriginHash", &S::target_origin_hash)
            .field("audience", &S::audience)
            .field("deliveryMode", &S::delivery_mode)
            .field("displayCode", &S::display_code)
            .field("expiresAt", &S::expires_at);
        return r;
    }();
    return record;
}

// This schema also writes the text that the approval's signature covers, so adding, removing or
// renaming a field changes the signed bytes as well as the decoding.
const json::Record<NativeWebSigninApproval>& approval_record() {
    static const auto record = [] {
        using A = NativeWebSigninApproval;
        json::Record<A> r("NativeWebSigninApproval");
        r.field("contract", &A::contract)
            .field("actorRegistrationRef", &A::actor_registration_ref)
            .field("actorRuntimeId", &A::actor_runtime_id)
            .field("approvingAppInstanceId", &A::approving_app_instance_id)
            .field("approvingDeviceId", &A::approving_device_id)
            .field("audience", &A::audience)
            .field("expiresAt", &A::expires_at)
            .field("intentHash", &A::intent_hash)
            .field("intentId", &A::intent_id)
            .field("issuedAt", &A::issued_at)
            .field("keyId", &A::key_id)
            .field("principalId", &A::principal_id)
            .field("requestDigest", &A::request_digest)
            .field("requestId", &A::request_id)
            .field("targetOrigin", &A::target_origin)
            .field("targetOriginHash", &A::target_origin_hash)
            .field("signature", &A::signature);
        return r;
    }();
    return record;
}

// A member of the forwarded body; absent or not a string reads as empty.
std::string forwarded_text(const json::Value& body, std::string_view name) {
    const json::Value* found = json::member(body, name);
    return found != nullptr && found->is_string() ? found->get<std::string>() : std::string();
}

// The issued intent is a web sign-in of the shared vidudovu lane over exactly
// the request the forwarded body names.
bool issued_for_forwarded(const json::Value& forwarded, const IssuedWebSigninIntent& issued) {
    const LantroveSigningIntent& intent = issued.intent;
    const NativeWebSigninScope& scope = issued.scope;
    // The request digest is tied together three ways: the intent's payload hash, the scope and the
    // forwarded body must agree. Since an absent forwarded member reads as empty, it matches only
    // a scope value that is empty too. Audience and delivery mode are left to
    // validate_native_web_signin_scope, which compares them with fixed values.
    return intent.network_context.runtime_family_id == web_signin_runtime_family &&
           intent.network_context.runtime_network_lane_id == web_signin_runtime_lane &&
           intent.payload_hash.value == scope.request_digest &&
           forwarded_text(forwarded, "requestId") == scope.request_id &&
           forwarded_text(forwarded, "requestDigest") == scope.request_digest &&
           forwarded_text(forwarded, "targetOrigin") == scope.target_origin &&
           forwarded_text(forwarded, "targetOriginHash") == scope.target_origin_hash &&
           forwarded_text(forwarded, "displayCode") == scope.display_code &&
           forwarded_text(forwarded, "expiresAt") == scope.expires_at;
}

} // namespace

std::expected<NativeWebSigninScope, json::JsonError>
read_native_web_signin_scope(const json::Value& value) {
    return scope_record().read(value);
}

std::expected<NativeWebSigninApproval, json::JsonError>
read_native_web_signin_approval(const json::Value& value) {
    return approval_record().read(value);
}

// Rebuilds the signed text from the decoded approval. The members come out sorted, not in schema
// order, so "actorRegistrationRef" leads and "contract" follows "audience", with no added
// whitespace. Both sides must produce the same bytes, or verification fails.
std::string native_web_signin_approval_signing_text(const NativeWebSigninApproval& approval) {
    // A plain value keeps its members in ascending byte order of their names.
    json::Value signed_members = json::to_value(approval_record().write(approval));
    // A signature cannot cover itself, so it is left out before the text is written.
    signed_members.erase("signature");
    return signed_members.dump();
}

std::expected<void, DesktopCoreError>
validate_native_web_signin_scope(const NativeWebSigninScope& scope,
                                 const LantroveSigningIntent& intent) {
    // Expiry times are compared as text: the same instant written in another form counts as a
    // mismatch.
    if (intent.operation_kind != "web_signin" || scope.audience != "vidudovu_browser_session" ||
        scope.delivery_mode != "http_only_same_site_cookie" ||
        scope.expires_at != intent.expires_at) {
        return signin_mismatched();
    }
    return {};
}

// Works from cheap to costly: first the members are matched against the scope, intent and app
// context, then the key and signature are checked for form, and last the signature is verified.
// Mismatches at each stage give the same error, so callers cannot tell from it which one failed.
std::expected<void, DesktopCoreError> validate_native_web_signin_approval(
    const NativeWebSigninApproval& a, const NativeWebSigninScope& scope,
    const LantroveSigningIntent& intent, const ActorAppContext& context,
    const TrustedActorKeys& trusted_keys) {
    // The intent hash is computed afresh from the intent in hand, and the key must be the one that
    // attested that intent, so another trusted key does not do. The approving device has no
    // counterpart here to compare with, so it is checked for form, and the signature covers its
    // value.
    if (a.contract != web_signin_approval_contract ||
        a.actor_registration_ref != context.actor_registration_id ||
        a.actor_runtime_id != intent.actor_hub_id ||
        a.approving_app_instance_id != context.app_instance_id ||
        !is_identifier(a.approving_device_id) || a.audience != scope.audience ||
        a.expires_at != scope.expires_at || a.intent_hash != intent_hash(intent) ||
        a.intent_id != intent.intent_id || a.key_id != intent.actor_attestation.key_id ||
        a.principal_id != context.principal_id || a.request_digest != scope.request_digest ||
        a.request_id != scope.request_id || a.target_origin != scope.target_origin ||
        a.target_origin_hash != scope.target_origin_hash) {
        return signin_mismatched();
    }
    const auto key = trusted_keys.find(a.key_id);
    const auto signature = encoding::base64_decode(a.signature);
    // The lookup result is tested before the key is read, and the decoded signature before its
    // size. Ed25519 public keys take 32 bytes and signatures 64. Encoding the signature again
    // refuses other base64 spellings of the same bytes.
    if (key == trusted_keys.end() || key->second.size() != 32 || !signature ||
        signature->size() != 64 || encoding::base64_encode(*signature) != a.signature) {
        return signin_mismatched();
    }
    const std::string text = native_web_signin_approval_signing_text(a);
    if (!crypto::ed25519_verify_strict(key->second, crypto::bytes_of(text), *signature)) {
        return signin_mismatched();
    }
    return {};
}

// --- the exchanges at the hub --------------------------------------------------------------

std::expected<IssuedWebSigninIntent, DesktopCoreError>
ActorBrokerClient::issue_web_signin_intent(const json::Value& request) const {
    auto reply = send("POST", web_signin_intent_path, request);
    if (!reply) {
        return std::unexpected(reply.error());
    }
    if (!reply->is_object()) {
        return signin_mismatched();
    }
    auto found = reply->find("webSigninScope");
    if (found == reply->end()) {
        return signin_mismatched();
    }
    // The scope has to be read before the reply is moved from below, because the iterator points
    // into the reply.
    auto scope = read_native_web_signin_scope(*found);
    if (!scope) {
        return std::unexpected(signing_intents::invalid_contract(scope.error()));
    }
    // With the scope taken out, what remains is handed to read_signing_intent as the intent alone.
    json::Value rest = std::move(*reply);
    rest.erase("webSigninScope");
    auto intent = read_signing_intent(rest);
    if (!intent) {
        return std::unexpected(signing_intents::invalid_contract(intent.error()));
    }
    IssuedWebSigninIntent issued{std::move(*intent), std::move(*scope)};
    // The first check holds scope and intent to each other and to fixed values; the second holds
    // both to the request that was sent. An intent that is consistent in itself but issued for a
    // different request is refused by the second.
    if (!validate_native_web_signin_scope(issued.scope, issued.intent) ||
        !issued_for_forwarded(request, issued)) {
        return signin_mismatched();
    }
    return issued;
}

// Checks the approval's shape and the reported state, nothing more. Callers must pass the result
// to validate_native_web_signin_approval before relying on it, since the signature is not verified
// here.
std::expected<NativeWebSigninApproval, DesktopCoreError>
ActorBrokerClient::consume_web_signin_intent(const LantroveSigningResult& result) const {
    auto reply = send_consume(result);
    if (!reply) {
        return std::unexpected(reply.error());
    }
    // The approval is read before the state is looked at.
    const json::Value* approval = json::member(*reply, "webSigninApproval");
    if (!approval) {
        return signin_mismatched();
    }
    // A malformed approval is therefore reported as a contract error whatever the state says.
    auto read = read_native_web_signin_approval(*approval);
    if (!read) {
        return std::unexpected(signing_intents::invalid_contract(read.error()));
    }
    const json::Value* state = json::member(*reply, "state");
    // The order matters: the pointer is tested first, then the type, because get_ref needs the
    // value to be a string already. A state other than "consumed" discards the approval even
    // though it was read successfully.
    if (!state || !state->is_string() || state->get_ref<const std::string&>() != "consumed") {
        return signin_mismatched();
    }
    return std::move(*read);
}

} // namespace corvanthel
