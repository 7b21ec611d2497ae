/*
 * Plays the actor hub's side of signing intents on the local services: it issues intents attested
 * with a generated Ed25519 key, serves them for reading and takes back the signed results. A POST
 * to the key binding or web sign-in path, or a direct issuing call, ends in issue_for, which
 * stores the intent and adds its read and consume routes. Consuming checks a P-256 signature,
 * marks the intent consumed and records what follows, such as an active signer for the trusted
 * device list or an approval. Routes and test scripting share one State behind a mutex, so a
 * script affects the requests handled after it is set.
 */
#include "hub_signing_intents.hpp"

#include "fake_state.hpp"

#include "corvanthel/actor_hub/hub_signing_intents.hpp"
#include "corvanthel/actor_hub/native_binding.hpp"
#include "corvanthel/actor_hub/web_signin.hpp"
#include "corvanthel/contact_points/contact_intent.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/signing_intents/consumed_intent.hpp"
#include "corvanthel/signing_intents/enrollment_consent.hpp"
#include "corvanthel/signing_intents/signing_result.hpp"
#include "corvanthel/signing_intents/signing_text.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

namespace corvanthel::testing {
namespace {

TestReply intents_answer(int status, const json::Value& value) {
    return {.status = status, .body = *json::write_compact(value)};
}

// A refusal carries its code as the one member of the answer: 409 with "intent_not_pending" is
// sent as {"error":"intent_not_pending"}.
TestReply intents_refusal(int status, std::string_view code) {
    return intents_answer(status, json::Value{{"error", std::string(code)}});
}

// `size` counts random bytes, so the text is twice as long: fresh_hex(12) gives 24 characters. It
// throws when no randomness is to be had, rather than hand out a predictable id or nonce.
std::string fresh_hex(std::size_t size) {
    auto bytes = crypto::random_bytes(size);
    if (!bytes) {
        throw std::runtime_error("fake hub: no randomness");
    }
    return encoding::hex_encode_lower(bytes->span());
}

// Floored to whole seconds, as `fresh` does for the creation time, so the times the hub writes
// have no fractional part.
std::string now_text() {
    return rfc3339::format_utc(std::chrono::floor<std::chrono::seconds>(current_instant()));
}

// Checks the result's signature over the intent's canonical signing data, with the public key the
// result itself carries. That key must read "p256:x963:" followed by the base64 of its point, and
// the signature is base64 of DER. A wrong prefix, bad base64 or a point that is no key gives
// false, not an error. The key reference is not looked at here; `consume` compares it with the
// intent's.
bool signed_by(const LantroveSigningResult& result, const LantroveSigningIntent& intent) {
    constexpr std::string_view prefix = "p256:x963:";
    if (!std::string_view(result.public_key).starts_with(prefix)) {
        return false;
    }
    auto point = encoding::base64_decode(std::string_view(result.public_key).substr(prefix.size()));
    auto der = encoding::base64_decode(result.signature);
    if (!point || !der) {
        return false;
    }
    auto key = crypto::p256_public_key_from_sec1(*point);
    return key && crypto::p256_verify_message_der(
                      *key, crypto::bytes_of(canonical_signing_data(intent)), *der);
}

// The controller's signed consent as a protected enrollment consumption carries it.
struct HubEnrollmentSignedResult {
    std::string contract, controller_signature, decided_at, intent_hash, intent_id, key_ref,
        outcome, public_key;
};

// Strict by design of its three checks: a repeated name is refused by the parser, the object must
// have exactly eight members, and the eight names below must all be there as strings. Together
// they leave no room for an unknown member, so a ninth name, or one swapped for another, gives
// nullopt.
std::optional<HubEnrollmentSignedResult> read_enrollment_signed_result(std::string_view body) {
    auto value = json::parse(body, {.duplicates = json::Duplicates::Refuse});
    if (!value || !value->is_object() || value->size() != 8) {
        return std::nullopt;
    }
    HubEnrollmentSignedResult out;
    // Pairs each JSON name with the field it fills. A new member needs an entry here and a new
    // count in the size check above.
    const std::pair<const char*, std::string*> members[] = {
        {"contract", &out.contract},    {"controllerSignature", &out.controller_signature},
        {"decidedAt", &out.decided_at}, {"intentHash", &out.intent_hash},
        {"intentId", &out.intent_id},   {"keyRef", &out.key_ref},
        {"outcome", &out.outcome},      {"publicKey", &out.public_key}};
    for (const auto& [name, field] : members) {
        const json::Value* member = json::member(*value, name);
        if (member == nullptr || !member->is_string()) {
            return std::nullopt;
        }
        *field = member->get<std::string>();
    }
    return out;
}

// A DER signature by the binding's controller key over the consent text.
bool consent_signed_by(const HubEnrollmentSignedResult& result,
                       const ProtectedProfileEnrollmentIntentBinding& binding) {
    // The result must name the very key the binding expects before its signature is tried, so a
    // valid signature by another key is still turned down. What is signed is the consent text made
    // from the binding's consent JSON, not the intent's canonical data as in signed_by.
    constexpr std::string_view prefix = "p256:x963:";
    if (result.public_key != binding.controller_public_key ||
        !std::string_view(result.public_key).starts_with(prefix)) {
        return false;
    }
    auto point = encoding::base64_decode(std::string_view(result.public_key).substr(prefix.size()));
    auto der = encoding::base64_decode(result.controller_signature);
    if (!point || !der) {
        return false;
    }
    auto key = crypto::p256_public_key_from_sec1(*point);
    return key && crypto::p256_verify_message_der(
                      *key, crypto::bytes_of(controller_consent_text(binding.consent_json)), *der);
}

} // namespace

// What the routes and the public methods share. The per-intent and trusted device routes hold it
// by shared pointer, so it stays alive as long as they do. The actor key is generated with it, so
// two hubs have different keys even under the same key id.
struct HubSigningIntents::State {
    ActorAppContext context;
    // Empty for a hub with one fixed `context`; when set, it decides the app instance per request
    // and `context` is left as constructed.
    AppContextLookup contexts;
    std::string key_id = std::string(hub_actor_key_id);
    std::string hub_id = std::string(hub_actor_id);
    crypto::Ed25519KeyPair actor_key = *crypto::ed25519_generate();
    // Guards the members below. Callbacks called from `read` and `consume` run while it is held,
    // and it is not recursive, so they must not call methods that lock it, such as issue or
    // answer_reads. `fresh` and `attest` take no lock and may be called from there.
    mutable std::mutex mutex;
    std::map<std::string, LantroveSigningIntent> intents;
    // A status set here replaces the answer to that intent's reads until it is overwritten.
    std::map<std::string, int> read_status;
    std::map<std::string, std::function<void(LantroveSigningIntent&)>> intent_edits;
    // Changes the answer of a successful consume just before it is sent; the records kept of that
    // consume are made before it.
    std::function<void(json::Value&)> consumed_edit;
    std::function<void(const LantroveSigningIntent&)> consumed_hook;
    std::function<void(const ActorAppContext&, const LantroveSigningIntent&)> consumed_for_hook;
    // The app instance each intent was issued to.
    std::map<std::string, ActorAppContext> issued_for;
    std::set<std::string> routed_principals;
    // Consumes still to be refused, counted over all intents together, with the status below.
    int consume_failures = 0;
    int consume_failure_status = 503;
    // The accepted body and the approval given for each consumed enrollment intent.
    std::map<std::string, std::pair<std::string, json::Value>> enrollment_approvals;
    // A device a test named for every host; else the one each session names.
    std::optional<std::string> trusted_device;
    SessionDevices session_devices;
    // Call with the mutex held. A device set for every host wins; otherwise the session devices
    // are asked for this app instance, with "device-local-1" handed over as the last argument.
    std::string device_for(const ActorAppContext& context) const {
        if (trusted_device) {
            return *trusted_device;
        }
        return device_named_by(session_devices, context.app_instance_id, "device-local-1");
    }
    // When set, it stands in for the whole scope otherwise built from the request; the two are not
    // merged.
    std::optional<json::Value> web_scope;
    std::function<void(LantroveSigningIntent&)> web_intent_edit;
    std::function<std::optional<std::string>(const ActorAppContext&)> web_host_key;
    // The scope each web sign-in intent was issued with, and the approvals
    // given when they were consumed (without their signatures).
    std::map<std::string, json::Value> web_scopes;
    std::vector<json::Value> approvals;
    std::vector<std::string> binding_bodies;
    std::vector<std::string> consume_bodies;
    std::size_t reads = 0;
    std::size_t consumed = 0;
    // Every key binding consumed: its principal's active signers.
    struct Signer {
        std::string principal_id;
        std::string app_instance_id;
        std::string device_id;
        std::string public_key;
    };
    // In order of consumption, for all principals together. Entries are appended and not merged,
    // so an app instance that binds two keys has two, and signing_key_ref takes the later one.
    std::vector<Signer> active_signers;

    // The app instance the request stands for: the fixed one, or the one its
    // proof names when the lookup knows it.
    std::optional<ActorAppContext> context_of(const RecordedRequest& request) const {
        if (!contexts) {
            return context;
        }
        return contexts(proven_app_instance(request));
    }

    // Signs the intent as it stands now. Whoever changes a signed member afterwards must call this
    // again, or the signature no longer matches what is served.
    void attest(LantroveSigningIntent& intent) const {
        intent.actor_attestation.algorithm = "Ed25519";
        intent.actor_attestation.key_id = key_id;
        const auto signature =
            crypto::ed25519_sign(actor_key, crypto::bytes_of(canonical_signing_data(intent)));
        intent.actor_attestation.signature = encoding::base64_encode(signature);
    }

    // Builds a complete, attested, pending intent but does not store it; it can be read or
    // consumed once issue_for has taken it. `digest` is the bare hex of a SHA-256, with no
    // "sha256:" in front, since the algorithm has its own member.
    LantroveSigningIntent fresh(std::string kind, std::string key_ref, std::string digest,
                                const ActorAppContext& for_context) const {
        // Taken once so that both times below start from the same second: created at 10:00:00, the
        // intent expires at 10:04:00.
        const auto created = std::chrono::floor<std::chrono::seconds>(current_instant());
        LantroveSigningIntent intent;
        intent.contract = std::string(signing_intent_contract);
        // The prefix the signing helper takes for a protected signature of an intent.
        intent.intent_id = "psi_" + fresh_hex(12);
        intent.actor_hub_id = hub_id;
        intent.actor_registration_ref = for_context.actor_registration_id;
        intent.requested_key_ref = std::move(key_ref);
        intent.requested_key_class = "device_manager";
        intent.operation_kind = std::move(kind);
        intent.audience = {.kind = "actor_hub", .id = hub_id};
        intent.payload_hash = {.algorithm = "sha256", .value = std::move(digest)};
        intent.human_summary = {
            .title = "Approve", .effect = "Signs one operation", .risk = "high"};
        intent.requires_interactive_approval = true;
        intent.nonce = fresh_hex(16);
        intent.created_at = rfc3339::format_utc(created);
        intent.expires_at = rfc3339::format_utc(created + std::chrono::minutes(4));
        intent.state = "pending";
        attest(intent);
        return intent;
    }

    TestReply read(const std::string& id) {
        std::lock_guard lock(mutex);
        // Counted before any lookup, so scripted refusals count as reads too.
        ++reads;
        if (auto status = read_status.find(id); status != read_status.end()) {
            return intents_refusal(status->second, "scripted");
        }
        auto found = intents.find(id);
        if (found == intents.end()) {
            return intents_refusal(404, "unknown_intent");
        }
        // The edit works on a copy, so the stored intent, which `consume` checks against, stays as
        // issued. The copy keeps its old attestation unless the edit signs it again, which lets a
        // test serve an intent whose signature does not match.
        LantroveSigningIntent served = found->second;
        if (auto edit = intent_edits.find(id); edit != intent_edits.end()) {
            edit->second(served);
        }
        return {.body = write_signing_intent(served)};
    }

    // The order of the checks decides the answer: scripted refusals come first, then the
    // enrollment path, then 400 for an unreadable result or unknown id, 409 for an intent already
    // used, and 403 for a result that does not fit or verify. The intent changes only after all of
    // them pass, so a refused caller can try again.
    TestReply consume(const std::string& id, const RecordedRequest& request) {
        std::lock_guard lock(mutex);
        // Recorded before anything can refuse it, so tests also see the bodies of failed attempts.
        consume_bodies.push_back(request.body);
        // With a count of 2, the next two consumes get the scripted status and the third is
        // handled as usual. The intent is not touched, so the same body can succeed then.
        if (consume_failures > 0) {
            --consume_failures;
            return intents_refusal(consume_failure_status, "unavailable");
        }
        // Enrollment results have a different shape, with a controller signature, so they must
        // branch off before the ordinary reader sees the body.
        if (auto found = intents.find(id);
            found != intents.end() &&
            found->second.operation_kind == "protected_profile_enrollment") {
            return consume_enrollment(found->second, request.body);
        }
        auto result = read_signing_result_text(request.body);
        if (!result) {
            // A contact intent's result has no decision time.
            if (auto contact = contact_points::read_signing_result_text(request.body)) {
                result = LantroveSigningResult{contact->contract,  contact->outcome,
                                               contact->intent_id, contact->intent_hash,
                                               contact->key_ref,   contact->public_key,
                                               contact->signature, {}};
            }
        }
        auto found = intents.find(id);
        if (!result || found == intents.end()) {
            return intents_refusal(400, "invalid_request");
        }
        LantroveSigningIntent& intent = found->second;
        // issue_for writes both maps under one lock, so an id found in `intents` is in
        // `issued_for` as well and `at` does not throw.
        const ActorAppContext& issued_to = issued_for.at(id);
        if (intent.state != "pending") {
            return intents_refusal(409, "intent_not_pending");
        }
        // Every tie to this intent is checked: its id, the hash of the intent as stored, the key
        // reference it asked for and the signature. A result approved for one intent therefore
        // cannot consume another.
        if (result->intent_id != id || result->outcome != "approved" ||
            result->intent_hash != intent_hash(intent) ||
            result->key_ref != intent.requested_key_ref || !signed_by(*result, intent)) {
            return intents_refusal(403, "signature_invalid");
        }
        // Set before the hooks run, so they see the intent as consumed, with its time filled in.
        intent.state = "consumed";
        intent.consumed_at = now_text();
        ++consumed;
        // Consuming a key binding is what makes its key an active signer. The device is settled
        // here, so a later change of the trusted device does not alter entries already made.
        if (intent.operation_kind == "public_key_binding") {
            active_signers.push_back({issued_to.principal_id, issued_to.app_instance_id,
                                      device_for(issued_to), result->public_key});
        }
        if (consumed_hook) {
            consumed_hook(intent);
        }
        if (consumed_for_hook) {
            consumed_for_hook(issued_to, intent);
        }
        json::Value reply{
            {"intentId", id},
            {"state", "consumed"},
            {"signedResultRef", signed_result_ref_for(id)},
            {"trustedDeviceId", device_for(issued_to)},
            {"consumedAt", intent.consumed_at},
        };
        // The scope was stored under this id when the web sign-in intent was issued. An intent of
        // that kind put in through `issue` has none, and its reply then carries no approval.
        if (auto scope = web_scopes.find(id);
            intent.operation_kind == "web_signin" && scope != web_scopes.end()) {
            auto given = approval(intent, issued_to, scope->second);
            reply["webSigninApproval"] = given;
            // The reply already has its own copy with the signature; what is kept for
            // gave_web_signin_approval goes without it.
            given.erase("signature");
            approvals.push_back(std::move(given));
        }
        if (consumed_edit) {
            consumed_edit(reply);
        }
        return intents_answer(200, reply);
    }

    // Call with the mutex held.
    TestReply consume_enrollment(LantroveSigningIntent& intent, const std::string& body) {
        const std::string& id = intent.intent_id;
        // Whether an enrollment was consumed is told by this map, not by the intent's state. A
        // repeat with the same body, byte for byte, gets the same approval again, so a caller that
        // lost the first answer can resend; any other body gets 409.
        if (auto given = enrollment_approvals.find(id); given != enrollment_approvals.end()) {
            if (given->second.first == body) {
                return intents_answer(200, given->second.second);
            }
            return intents_refusal(409, "intent_not_pending");
        }
        const auto result = read_enrollment_signed_result(body);
        if (!result || !intent.protected_profile_enrollment) {
            return intents_refusal(400, "invalid_request");
        }
        const ProtectedProfileEnrollmentIntentBinding& binding =
            *intent.protected_profile_enrollment;
        // The same ties as for an ordinary result, plus the contract name; the signature is the
        // controller's over the consent text.
        if (result->contract !=
                "corvanthel.lantrove.protected-profile-enrollment-signing-result.v1" ||
            result->intent_id != id || result->outcome != "approved" ||
            result->intent_hash != intent_hash(intent) ||
            result->key_ref != intent.requested_key_ref || !consent_signed_by(*result, binding)) {
            return intents_refusal(403, "signature_invalid");
        }
        // The consume is counted as others are, but the consumed hooks are not called on this
        // path.
        intent.state = "consumed";
        intent.consumed_at = now_text();
        ++consumed;
        const json::Value approval{
            {"contract", "corvanthel.lantrove.protected-profile-enrollment-result.v1"},
            {"state", "approved"},
            {"enrollmentId", binding.enrollment_id},
            {"memberId", binding.member_id},
            {"consentDigest",
             "sha256:" + encoding::hex_encode_lower(crypto::sha256(binding.consent_json))}};
        // Kept before the edit below, so the edit affects this first answer while a repeat of the
        // body gets the approval as it was given.
        enrollment_approvals[id] = {body, approval};
        json::Value answered = approval;
        if (consumed_edit) {
            consumed_edit(answered);
        }
        return intents_answer(200, answered);
    }

    // Signed over the compact JSON of its other members in ascending name order.
    json::Value approval(const LantroveSigningIntent& intent, const ActorAppContext& context,
                         const json::Value& scope) const {
        // Six members are copied from the scope with `at`, which throws when one is absent, so a
        // scripted scope must hold audience, expiresAt, requestDigest, requestId, targetOrigin and
        // targetOriginHash. "issuedAt" is the moment of consuming, not of issuing the intent.
        json::Value approval{
            {"contract", std::string(web_signin_approval_contract)},
            {"actorRegistrationRef", context.actor_registration_id},
            {"actorRuntimeId", intent.actor_hub_id},
            {"approvingAppInstanceId", context.app_instance_id},
            {"approvingDeviceId", device_for(context)},
            {"audience", scope.at("audience")},
            {"expiresAt", scope.at("expiresAt")},
            {"intentHash", intent_hash(intent)},
            {"intentId", intent.intent_id},
            {"issuedAt", now_text()},
            {"keyId", key_id},
            {"principalId", context.principal_id},
            {"requestDigest", scope.at("requestDigest")},
            {"requestId", scope.at("requestId")},
            {"targetOrigin", scope.at("targetOrigin")},
            {"targetOriginHash", scope.at("targetOriginHash")},
        };
        const auto signature =
            crypto::ed25519_sign(actor_key, crypto::bytes_of(*json::write_compact(approval)));
        // Added after signing, so a verifier has to take this member out before it rebuilds the
        // signed text.
        approval["signature"] = encoding::base64_encode(signature);
        return approval;
    }
};

// One app instance for every request. Its principal is known now, so the trusted device route
// exists from the start and answers an empty list until a key binding is consumed.
HubSigningIntents::HubSigningIntents(LocalRemoteServices& services, ActorAppContext context)
    : services_(services), state_(std::make_shared<State>()) {
    state_->context = std::move(context);
    install();
    route_trusted_devices(state_->context.principal_id);
}

// The app instance is looked up per request from its proof. No principal is known yet, so a
// principal's trusted device route is added when its first key binding is asked for.
HubSigningIntents::HubSigningIntents(LocalRemoteServices& services, AppContextLookup contexts,
                                     std::string actor_hub_id, std::string actor_key_id)
    : services_(services), state_(std::make_shared<State>()) {
    state_->contexts = std::move(contexts);
    state_->hub_id = std::move(actor_hub_id);
    state_->key_id = std::move(actor_key_id);
    install();
}

// Adds the two routes that create intents. Their handlers capture `this`, unlike the per-intent
// ones, so this object must outlive the requests made to them.
void HubSigningIntents::install() {
    services_.hub_route(
        "POST", std::string(public_key_binding_path), [this](const RecordedRequest& request) {
            auto body = json::parse(request.body);
            if (!body || !body->is_object()) {
                return intents_refusal(400, "invalid_request");
            }
            const auto context = state_->context_of(request);
            if (!context) {
                return intents_refusal(404, "unknown_app_instance");
            }
            {
                std::lock_guard lock(state_->mutex);
                // Reached after the body and app instance are accepted, so bodies refused above
                // are not among binding_bodies.
                state_->binding_bodies.push_back(request.body);
            }
            // The binding the hub records: the key, its device and this
            // app instance, digested as sorted compact JSON.
            const json::Value binding{
                {"actorRegistrationRef", context->actor_registration_id},
                {"appInstanceId", context->app_instance_id},
                {"deviceId", body->value("deviceId", "")},
                {"keyAlgorithm", body->value("algorithm", "")},
                {"keyClass", body->value("keyClass", "")},
                {"keyRef", body->value("keyRef", "")},
                {"publicKey", body->value("publicKey", "")},
            };
            // This digest becomes the intent's payload hash, which ties the signature to this key,
            // device and app instance. Changing a member name or adding one changes the digest, so
            // a client that works it out for itself must build the same object.
            const auto digest =
                encoding::hex_encode_lower(crypto::sha256(*json::write_compact(binding)));
            auto intent =
                state_->fresh("public_key_binding", body->value("keyRef", ""), digest, *context);
            issue_for(intent, *context);
            // With a fixed context the constructor has already added this route.
            if (state_->contexts) {
                route_trusted_devices(context->principal_id);
            }
            return TestReply{.status = 201, .body = write_signing_intent(intent)};
        });
    services_.hub_route(
        "POST", std::string(web_signin_intent_path), [this](const RecordedRequest& request) {
            auto forwarded = json::parse(request.body, {.duplicates = json::Duplicates::Refuse});
            const auto context = state_->context_of(request);
            if (!forwarded || !forwarded->is_object() || !context) {
                return intents_refusal(400, "invalid_request");
            }
            std::optional<json::Value> scope;
            std::function<void(LantroveSigningIntent&)> edit;
            std::function<std::optional<std::string>(const ActorAppContext&)> host_key;
            {
                // Copied out under the lock and called after it is released, so the edit and the
                // host key callback may use this object's locking methods.
                std::lock_guard lock(state_->mutex);
                scope = state_->web_scope;
                edit = state_->web_intent_edit;
                host_key = state_->web_host_key;
            }
            // The scope covers the request the forwarded body names, unless a
            // test scripted one.
            if (!scope) {
                scope = json::Value{
                    {"requestId", text_member(*forwarded, "requestId")},
                    {"requestDigest", text_member(*forwarded, "requestDigest")},
                    {"targetOrigin", text_member(*forwarded, "targetOrigin")},
                    {"targetOriginHash", text_member(*forwarded, "targetOriginHash")},
                    {"audience", "vidudovu_browser_session"},
                    {"deliveryMode", "http_only_same_site_cookie"},
                    {"displayCode", text_member(*forwarded, "displayCode")},
                    {"expiresAt", text_member(*forwarded, "expiresAt")},
                };
            }
            std::optional<std::string> key_ref =
                host_key ? host_key(*context) : std::optional<std::string>("host-key-1");
            // The callback returning nothing stands for no host being ready to sign; with no
            // callback set, the reference is "host-key-1".
            if (!key_ref) {
                return intents_refusal(409, "no_ready_host");
            }
            // The payload hash is the scope's request digest, so approving the intent approves
            // that one browser request.
            auto intent = state_->fresh("web_signin", *key_ref,
                                        text_member(*scope, "requestDigest"), *context);
            intent.network_context.runtime_family_id = std::string(web_signin_runtime_family);
            intent.network_context.runtime_network_lane_id = std::string(web_signin_runtime_lane);
            // The intent ends when the scope does; the four minutes given by `fresh` remain if the
            // scope names no expiry.
            intent.expires_at = scope->value("expiresAt", intent.expires_at);
            if (edit) {
                edit(intent);
            }
            // `fresh` signed the intent before its network context, expiry and scripted edit were
            // applied, so it is signed again. Unlike edit_intent, an edit made here ends up under
            // a valid attestation.
            state_->attest(intent);
            {
                std::lock_guard lock(state_->mutex);
                // Stored before issue_for adds the consume route, so a consume finds the scope to
                // build its approval from.
                state_->web_scopes[intent.intent_id] = *scope;
            }
            issue_for(intent, *context);
            // The scope goes into the answer beside the intent's own members, after signing; later
            // reads of the intent do not include it.
            auto reply = json::Value::parse(write_signing_intent(intent));
            reply["webSigninScope"] = *scope;
            return intents_answer(201, reply);
        });
}

void HubSigningIntents::route_trusted_devices(const std::string& principal_id) {
    {
        std::lock_guard lock(state_->mutex);
        // insert reports whether the principal is new, so repeated bindings by one principal add a
        // single route.
        if (!state_->routed_principals.insert(principal_id).second) {
            return;
        }
    }
    services_.hub_route("GET", trusted_devices_path(principal_id),
                        [state = state_, principal_id](const RecordedRequest&) {
                            std::lock_guard lock(state->mutex);
                            json::Value devices = json::Value::array();
                            // Read anew on each request, so keys bound after the route was added
                            // show up. The list is shared by all principals, hence the filter.
                            for (const auto& signer : state->active_signers) {
                                if (signer.principal_id != principal_id) {
                                    continue;
                                }
                                devices.push_back({{"deviceId", signer.device_id},
                                                   {"signerPublicKey", signer.public_key},
                                                   {"appInstanceId", signer.app_instance_id},
                                                   {"role", "active_signer"},
                                                   {"trustState", "trusted"},
                                                   {"approvalScope", "actor_intent_signing"},
                                                   {"revokedAt", ""}});
                            }
                            return intents_answer(200, json::Value{{"devices", devices}});
                        });
}

HubSigningIntents::~HubSigningIntents() = default;

// The actor key under this hub's key id, in the form a client takes to verify the attestations and
// approvals signed here.
TrustedActorKeys HubSigningIntents::trusted_keys() const {
    const auto& key = state_->actor_key.public_key();
    return {{state_->key_id, std::vector<std::uint8_t>(key.begin(), key.end())}};
}

// Signs free text as three parts joined by colons: the algorithm, the key id and the base64
// signature.
std::string HubSigningIntents::actor_signature(std::string_view text) const {
    return "Ed25519:" + state_->key_id + ":" +
           encoding::base64_encode(crypto::ed25519_sign(state_->actor_key, crypto::bytes_of(text)));
}

const crypto::Ed25519KeyPair& HubSigningIntents::actor_key() const {
    return state_->actor_key;
}

// Uses the fixed context, which is filled in by the constructor that takes one. The intent is not
// reachable until it is passed to `issue` or `issue_to`; after changing it, call `attest` first.
LantroveSigningIntent HubSigningIntents::fresh_intent(std::string operation_kind,
                                                      std::string key_ref,
                                                      std::string payload_digest) const {
    return state_->fresh(std::move(operation_kind), std::move(key_ref), std::move(payload_digest),
                         state_->context);
}

void HubSigningIntents::attest(LantroveSigningIntent& intent) const {
    state_->attest(intent);
}

// Issues to the fixed context; on a hub with a lookup, use issue_to and name the app instance.
void HubSigningIntents::issue(const LantroveSigningIntent& intent) {
    issue_for(intent, state_->context);
}

LantroveSigningIntent HubSigningIntents::issue_runtime_signin(const ActorAppContext& for_context,
                                                              std::string key_ref) {
    // There is no payload to digest here, so 32 random bytes supply a value with the 64 hex
    // characters of a SHA-256.
    auto intent = state_->fresh("runtime_signin", std::move(key_ref), fresh_hex(32), for_context);
    intent.network_context.runtime_family_id = "palavorin";
    intent.network_context.runtime_network_lane_id = "mainnet";
    intent.human_summary = {.title = "Sign in to Palavorin",
                            .effect = "Allow the verified Palavorin app to use this Lantrove.",
                            .risk = "medium"};
    // Needed because the network context and summary were set after `fresh` had signed.
    state_->attest(intent);
    issue_for(intent, for_context);
    return intent;
}

std::optional<LantroveSigningIntent> HubSigningIntents::intent(const std::string& intent_id) const {
    return record_of(*state_, &State::intents, intent_id);
}

// Gives the key reference an intent for this app instance should ask for: the host's if there is
// one, else that of the software key it bound. The software key is reached only when a host key
// callback is set and returns nothing, since without a callback the answer is "host-key-1".
std::optional<std::string>
HubSigningIntents::signing_key_ref(const ActorAppContext& context) const {
    std::function<std::optional<std::string>(const ActorAppContext&)> host_key;
    std::optional<std::string> software_key;
    {
        std::lock_guard lock(state_->mutex);
        host_key = state_->web_host_key;
        // There is no early exit, so the key bound last by this app instance wins.
        for (const auto& signer : state_->active_signers) {
            if (signer.app_instance_id == context.app_instance_id) {
                software_key = signer.public_key;
            }
        }
    }
    if (auto host = host_key ? host_key(context) : std::optional<std::string>("host-key-1")) {
        return host;
    }
    // The software signer's reference: the first 12 bytes of the SHA-256 of its point.
    constexpr std::string_view prefix = "p256:x963:";
    if (!software_key || !software_key->starts_with(prefix)) {
        return std::nullopt;
    }
    auto point = encoding::base64_decode(std::string_view(*software_key).substr(prefix.size()));
    if (!point) {
        return std::nullopt;
    }
    const auto digest = crypto::sha256(crypto::Bytes(point->data(), point->size()));
    // Twelve bytes make 24 hex characters, so the reference is 35 characters long with its prefix.
    return "pk_desktop_" + encoding::hex_encode_lower(std::span(digest.data(), std::size_t{12}));
}

void HubSigningIntents::issue_to(const LantroveSigningIntent& intent,
                                 const ActorAppContext& context) {
    issue_for(intent, context);
}

// All issuing ends here. The intent is stored before its routes are added, so a request that
// reaches them finds it. Issuing an id again replaces the stored intent and its app instance.
void HubSigningIntents::issue_for(const LantroveSigningIntent& intent,
                                  const ActorAppContext& context) {
    const std::string id = intent.intent_id;
    {
        std::lock_guard lock(state_->mutex);
        state_->intents[id] = intent;
        state_->issued_for[id] = context;
    }
    // The handlers hold the state and not `this`, so they keep working on the stored intent even
    // after this object is gone.
    services_.hub_route("GET", signing_intent_path(id),
                        [state = state_, id](const RecordedRequest&) { return state->read(id); });
    services_.hub_route("POST", signing_intent_path(id, "/consume"),
                        [state = state_, id](const RecordedRequest& request) {
                            return state->consume(id, request);
                        });
}

void HubSigningIntents::on_consumed(std::function<void(const LantroveSigningIntent&)> consumed) {
    replace(*state_, &State::consumed_hook, std::move(consumed));
}

void HubSigningIntents::on_consumed_for(
    std::function<void(const ActorAppContext&, const LantroveSigningIntent&)> consumed) {
    replace(*state_, &State::consumed_for_hook, std::move(consumed));
}

void HubSigningIntents::answer_reads(const std::string& intent_id, int status) {
    std::lock_guard lock(state_->mutex);
    state_->read_status[intent_id] = status;
}

// The edit is applied to a copy at every read, not once, and runs with the mutex held.
void HubSigningIntents::edit_intent(const std::string& intent_id,
                                    std::function<void(LantroveSigningIntent&)> edit) {
    std::lock_guard lock(state_->mutex);
    state_->intent_edits[intent_id] = std::move(edit);
}

void HubSigningIntents::fail_next_consumes(int count) {
    refuse_next_consumes(count, 503);
}

// Sets the count rather than adding to it: a call with 3 followed by one with 1 leaves one
// refusal.
void HubSigningIntents::refuse_next_consumes(int count, int status) {
    std::lock_guard lock(state_->mutex);
    state_->consume_failures = count;
    state_->consume_failure_status = status;
}

LantroveSigningIntent
HubSigningIntents::issue_protected_enrollment(const ActorAppContext& context, std::string key_ref,
                                              ProtectedProfileEnrollmentIntentBinding binding) {
    // Must come before the binding is moved into the intent below. The approval given at consuming
    // repeats this digest with "sha256:" in front.
    const std::string digest =
        encoding::hex_encode_lower(crypto::sha256(std::string_view(binding.consent_json)));
    LantroveSigningIntent intent =
        state_->fresh("protected_profile_enrollment", std::move(key_ref), digest, context);
    intent.human_summary = {.title = "Approve a protected profile member",
                            .effect = "Lets the member write to the protected profile",
                            .risk = "high"};
    intent.protected_profile_enrollment = std::move(binding);
    // Emptied before signing again, so the intent is served without the "pending" set by `fresh`;
    // consume_enrollment does not look at the state.
    intent.state.clear();
    state_->attest(intent);
    issue_for(intent, context);
    return intent;
}

void HubSigningIntents::edit_consumed(std::function<void(json::Value&)> edit) {
    replace(*state_, &State::consumed_edit, std::move(edit));
}

void HubSigningIntents::set_session_devices(SessionDevices devices) {
    replace(*state_, &State::session_devices, std::move(devices));
}

// Applies to every app instance and from then on hides the session devices.
void HubSigningIntents::set_trusted_device(std::string device_id) {
    replace(*state_, &State::trusted_device, std::move(device_id));
}

void HubSigningIntents::set_web_signin_scope(json::Value scope) {
    replace(*state_, &State::web_scope, std::move(scope));
}

void HubSigningIntents::edit_web_signin_intents(std::function<void(LantroveSigningIntent&)> edit) {
    replace(*state_, &State::web_intent_edit, std::move(edit));
}

void HubSigningIntents::set_web_signin_host_key(
    std::function<std::optional<std::string>(const ActorAppContext&)> key_ref) {
    replace(*state_, &State::web_host_key, std::move(key_ref));
}

// True when an equal approval was given by a consume. Approvals are kept without their signature,
// so the caller must remove that member first; any other difference in a member gives false.
bool HubSigningIntents::gave_web_signin_approval(const json::Value& approval) const {
    std::lock_guard lock(state_->mutex);
    return std::ranges::find(state_->approvals, approval) != state_->approvals.end();
}

std::vector<std::string> HubSigningIntents::binding_bodies() const {
    return snapshot(*state_, &State::binding_bodies);
}

std::vector<std::string> HubSigningIntents::consume_bodies() const {
    return snapshot(*state_, &State::consume_bodies);
}

std::size_t HubSigningIntents::reads() const {
    return snapshot(*state_, &State::reads);
}

std::size_t HubSigningIntents::consumed() const {
    return snapshot(*state_, &State::consumed);
}

} // namespace corvanthel::testing
