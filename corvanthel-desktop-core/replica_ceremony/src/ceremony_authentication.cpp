/*
 * Checks that a stored ceremony record belongs to a given binding and linked context, and gives
 * back its role with the intent's two runtime identifiers. Both entry points rest on the same
 * ordered rules: the request's form, its party against the binding, the intent, the payload
 * digest, the actor's attestation and, where there is an approval, the signed result.
 * `authenticated_scope` runs them in full at each call, while `remembered_scope` keeps passes in a
 * process-wide cache and repeats on a hit only the rule that depends on the current time.
 */
#include "corvanthel/replica_ceremony/ceremony_authentication.hpp"

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/passed_checks.hpp"
#include "corvanthel/replica_ceremony/ceremony_journal.hpp"
#include "corvanthel/replica_enrollment/replica_json.hpp"
#include "corvanthel/replica_enrollment/replica_review.hpp"
#include "corvanthel/signing_intents/intent_validation.hpp"
#include "corvanthel/signing_intents/signing_intent.hpp"
#include "corvanthel/signing_intents/signing_result.hpp"
#include "corvanthel/signing_intents/signing_text.hpp"

#include <optional>
#include <string>

namespace corvanthel {
namespace {

// The same error whichever comparison failed; errors of the shape, key and attestation helpers are
// passed on as they came.
std::unexpected<DesktopCoreError> not_authentic() {
    return std::unexpected(replica::mismatch());
}

// A member for which `text_member` gives nothing counts as different, so an absent value cannot
// pass as a match.
bool scope_text_is(const json::Value& object, std::string_view name, std::string_view expected) {
    const std::string* text = replica::text_member(object, name);
    return text && *text == expected;
}

// A record's scope, with the decision time of its approval: the one rule
// judged by the time of the check is that this time is not after it.
struct CheckedScope {
    AuthenticatedScope scope;
    // Empty while the record has no approval; a remembered pass then has nothing to compare with
    // the clock.
    std::optional<rfc3339::Instant> decided;
};

// Every rule, in their order.
std::expected<CheckedScope, DesktopCoreError> checked_scope(const CeremonyRecord& record,
                                                            const ReplicaEnrollmentBinding& binding,
                                                            const ActorAppContext& context,
                                                            rfc3339::Instant now) {
    // The request goes through text so that it must meet the strict parser's rules too; the checks
    // on its members below use this parsed copy.
    auto request_text = json::write_compact(record.request);
    if (!request_text) {
        return not_authentic();
    }
    auto request = replica::parse(*request_text);
    if (!request) {
        return std::unexpected(request.error());
    }
    const json::Value& r = *request;
    // Shape comes before content at each level, since the later `at` calls rely on these members
    // being there.
    if (auto shape = replica::exact(r, {"contract", "proposal", "role", "appInstanceId", "intent"});
        !shape) {
        return std::unexpected(shape.error());
    }
    if (!scope_text_is(r, "contract", replica_request_contract) ||
        !scope_text_is(r, "appInstanceId", binding.app_instance_id)) {
        return not_authentic();
    }
    const std::string* role = replica::text_member(r, "role");
    if (!role || (*role != "source" && *role != "target")) {
        return not_authentic();
    }
    // The role picks which side of the proposal is ours: with "target", the proposal's `target`
    // must carry the binding's four values. The other side is not compared with the binding here.
    const json::Value* party = json::member(r.at("proposal"), *role);
    if (!party || !scope_text_is(*party, "actorRef", binding.actor_ref) ||
        !scope_text_is(*party, "origin", binding.origin) ||
        !scope_text_is(*party, "principalId", binding.principal_id) ||
        !scope_text_is(*party, "controllerKey", binding.controller_key)) {
        return not_authentic();
    }
    const json::Value& intent_value = r.at("intent");
    if (auto shape = replica::exact(intent_value,
                                    {"contract", "intentId", "actorHubId", "actorRegistrationRef",
                                     "requestedKeyRef", "requestedKeyClass", "operationKind",
                                     "audience", "networkContext", "payloadHash", "humanSummary",
                                     "requiresInteractiveApproval", "nonce", "createdAt",
                                     "expiresAt", "actorAttestation"});
        !shape) {
        return std::unexpected(shape.error());
    }
    if (auto shape = replica::exact(intent_value.at("networkContext"),
                                    {"runtimeFamilyId", "runtimeNetworkLaneId"});
        !shape) {
        return std::unexpected(shape.error());
    }
    if (auto shape = replica::exact(intent_value.at("actorAttestation"),
                                    {"algorithm", "keyId", "signature"});
        !shape) {
        return std::unexpected(shape.error());
    }
    if (auto shape = replica::exact(intent_value.at("payloadHash"), {"algorithm", "value"});
        !shape) {
        return std::unexpected(shape.error());
    }
    auto intent = read_signing_intent(intent_value);
    if (!intent) {
        return not_authentic();
    }
    const LantroveSigningIntent& i = *intent;
    if (i.operation_kind != "replica_enrollment" || i.actor_hub_id != binding.actor_ref ||
        i.requested_key_ref != binding.key_ref ||
        i.actor_attestation.key_id != binding.actor_key_id ||
        !replica::identifier(i.network_context.runtime_family_id) ||
        !replica::identifier(i.network_context.runtime_network_lane_id)) {
        return not_authentic();
    }
    // The payload is rebuilt from the request instead of being read from anywhere, which ties the
    // attested intent to this proposal, role and app instance. Changing only the role from
    // "source" to "target" gives another digest and is refused.
    const json::Value payload{{"contract", replica_payload_contract},
                              {"proposal", r.at("proposal")},
                              {"role", *role},
                              {"appInstanceId", r.at("appInstanceId")}};
    if (i.payload_hash.value != replica::digest(payload)) {
        return not_authentic();
    }
    // Only whether the signature decodes matters here; the decoded bytes are dropped.
    if (auto signature = replica::bytes(i.actor_attestation.signature); !signature) {
        return std::unexpected(signature.error());
    }
    auto actor_key = replica::ed_key(binding.actor_public_key);
    if (!actor_key) {
        return std::unexpected(actor_key.error());
    }
    // The binding's actor key is the sole key offered, under the id the intent was already
    // required to name.
    const TrustedActorKeys keys{{binding.actor_key_id, {actor_key->begin(), actor_key->end()}}};
    // The attestation is judged as of the record's creation, not `now`, so a later check gives the
    // same answer. The cache below depends on that.
    const rfc3339::Instant created = replica::from_unix_millis(record.created_at);
    if (auto valid = validate_attested(i, context, nullptr, keys, created); !valid) {
        return std::unexpected(valid.error());
    }
    AuthenticatedScope scope{*role, i.network_context.runtime_family_id,
                             i.network_context.runtime_network_lane_id};
    if (!record.approval) {
        return CheckedScope{std::move(scope), std::nullopt};
    }

    const json::Value& approval = *record.approval;
    if (auto shape = replica::exact(approval, {"contract", "request", "result"}); !shape) {
        return std::unexpected(shape.error());
    }
    // The approval carries its own copy of the request, which must equal the record's; otherwise
    // an approval of another request could be attached to this one.
    if (!scope_text_is(approval, "contract", replica_approval_contract) ||
        !json::same_value(approval.at("request"), record.request)) {
        return not_authentic();
    }
    const json::Value& result_value = approval.at("result");
    if (auto shape =
            replica::exact(result_value, {"contract", "outcome", "intentId", "intentHash", "keyRef",
                                          "publicKey", "signature", "decidedAt"});
        !shape) {
        return std::unexpected(shape.error());
    }
    auto result = read_signing_result(result_value);
    if (!result) {
        return not_authentic();
    }
    const auto decided = rfc3339::parse(result->decided_at);
    if (!decided || result->contract != signing_result_contract || result->outcome != "approved" ||
        result->intent_id != i.intent_id || result->intent_hash != intent_hash(i) ||
        result->key_ref != binding.key_ref || result->public_key != binding.controller_key) {
        return not_authentic();
    }
    // The decision must fall from creation up to, but not including, expiry, and not after `now`.
    // With creation at 1000 ms and expiry at 5000 ms, a decision at 4999.9 ms counts as 4999 and
    // passes, while one at 5000 ms is refused.
    if (decided->instant < created || replica::unix_millis(decided->instant) >= record.expires_at ||
        decided->instant > now) {
        return not_authentic();
    }
    // An error means the check could not be carried out and is passed on; a plain false means the
    // signature does not match.
    auto verifies = replica_result_signature_verifies(result->signature, i, binding.controller_key);
    if (!verifies) {
        return std::unexpected(verifies.error());
    }
    if (!*verifies) {
        return not_authentic();
    }
    return CheckedScope{std::move(scope), decided->instant};
}

// Scopes of records that passed, by what determines the record, the binding's
// text and the context.
PassedChecks<CheckedScope>& passed_scopes() {
    // Built at the first call and shared by all callers, with a capacity of 4 * 32 = 128.
    static PassedChecks<CheckedScope> passed(4 * ceremony_record_limit);
    return passed;
}

} // namespace

std::expected<AuthenticatedScope, DesktopCoreError>
authenticated_scope(const CeremonyRecord& record, const ReplicaEnrollmentBinding& binding,
                    const ActorAppContext& context, rfc3339::Instant now) {
    auto checked = checked_scope(record, binding, context, now);
    if (!checked) {
        return std::unexpected(checked.error());
    }
    return std::move(checked->scope);
}

// All eight values take part, so a new account space revision alone, say 7 to 8, leads to a full
// check.
std::string context_key(const ActorAppContext& c) {
    return check_key({c.principal_id, c.account_space_id, c.actor_registration_id,
                      c.app_instance_id, c.platform, c.application_id, c.signer_identity,
                      std::to_string(c.account_space_revision)});
}

// `record_text` must be the exact text `record` was read from: a hit is found by the text alone
// and `record` is not looked at again.
std::expected<AuthenticatedScope, DesktopCoreError>
remembered_scope(std::string_view record_text, const CeremonyRecord& record,
                 const ReplicaEnrollmentBinding& binding, const ActorAppContext& context,
                 rfc3339::Instant now) {
    // Without the binding's text there is no key, so the record is checked in full and nothing is
    // remembered.
    auto binding_text = json::write_compact(encode_json(binding));
    if (!binding_text) {
        return authenticated_scope(record, binding, context, now);
    }
    // `now` is left out of the key, or hardly any later call would hit.
    std::string key = check_key({record_text, *binding_text, context_key(context)});
    auto checked = passed_scopes().find(key);
    if (!checked) {
        auto made = checked_scope(record, binding, context, now);
        // Failures are not remembered, so a refused record is judged afresh next time.
        if (!made) {
            return std::unexpected(made.error());
        }
        // The cache gets its copy before the scope is moved out to the caller.
        passed_scopes().remember(std::move(key), *made);
        return std::move(made->scope);
    }
    // Matters when `now` is earlier than at the remembered check: a decision at 3000 ms that
    // passed at 4000 is refused at 2500, as a full check would do.
    if (checked->decided && *checked->decided > now) {
        return not_authentic();
    }
    return std::move(checked->scope);
}

} // namespace corvanthel
