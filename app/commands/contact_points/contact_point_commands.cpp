/*
 * Runs one contact point action per call against the Actor and answers with a view for the
 * interface. A change moves through records retained in the keychain: prepare stores the built
 * request, issue_prepared swaps it for a pending record with the Actor's intent and review, apply
 * adds the signed result, and submit sends it and clears the record once the receipt checks out.
 * Retry resumes from whichever record is there, and cancel drops it as long as no result has been
 * signed. All exchanges go through contact_actor_json, which repeats the host check around its
 * slow steps.
 */
#include "commands/contact_points/contact_point_commands.hpp"

#include <chrono>
#include <utility>

#include "commands/contact_points/contact_points_answers.hpp"
#include "commands/shared/replica_operation.hpp"
#include "corvanthel/actor_hub/proof_provider.hpp"
#include "corvanthel/contact_points/contact_requests.hpp"
#include "corvanthel/contact_points/contact_set.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/platform/keychain.hpp"
#include "corvanthel/signing_intents/signing_intent.hpp"

namespace corvanthel::app {

namespace {

namespace cp = contact_points;

constexpr std::string_view contact_bounded_text = "A bounded contact identifier is required.";
constexpr std::string_view contact_account_changed_text =
    "The selected Device Account changed. Refresh before pairing.";
constexpr std::string_view endpoint_invalid_text = "The contact lifecycle endpoint is invalid.";
constexpr std::string_view request_forbidden_text =
    "The contact lifecycle request contains forbidden material.";
constexpr std::string_view request_invalid_text = "The contact lifecycle request is invalid.";
constexpr std::string_view request_exceeds_text =
    "The contact lifecycle request exceeds its bounded contract.";
constexpr std::string_view proof_unavailable_text =
    "The native Lantrove gateway proof is unavailable.";
constexpr std::string_view left_origin_text =
    "The contact lifecycle endpoint left the verified Actor origin.";
constexpr std::string_view client_unavailable_text = "The native Actor client is unavailable.";
constexpr std::string_view authority_unavailable_text =
    "The verified Actor authority is unavailable.";
constexpr std::string_view response_exceeds_text =
    "The Actor contact response exceeds its bounded contract.";
constexpr std::string_view response_incomplete_text = "The Actor contact response is incomplete.";
constexpr std::string_view response_invalid_text = "The Actor contact response is invalid.";
constexpr std::string_view response_forbidden_text =
    "The Actor contact response contains forbidden material.";
constexpr std::string_view list_invalid_text = "Actor returned an invalid contact-point list.";
constexpr std::string_view record_invalid_text = "Actor returned an invalid contact record.";
constexpr std::string_view retained_first_text =
    "Finish, retry, or cancel the retained contact-point operation first.";
constexpr std::string_view issuance_invalid_text =
    "Actor returned an invalid contact signing intent.";
constexpr std::string_view preparation_elsewhere_text =
    "Retained contact preparation belongs to another selected account.";
constexpr std::string_view review_changed_text =
    "The displayed review changed. No approval was submitted.";
constexpr std::string_view confirmation_required_text =
    "The exact high-risk confirmation is required.";
constexpr std::string_view intent_invalid_text = "The retained contact intent is invalid.";
constexpr std::string_view intent_expired_text =
    "The retained contact intent expired. Prepare a fresh review.";
constexpr std::string_view result_mismatch_text =
    "The protected contact signing result does not match the exact intent.";
constexpr std::string_view result_missing_text = "The retained approval result is missing.";
constexpr std::string_view result_invalid_text = "The retained approval result is invalid.";
constexpr std::string_view nothing_to_retry_text =
    "This operation has no approved result to retry.";
constexpr std::string_view approved_not_cancelled_text =
    "An approved result cannot be cancelled; retry its exact submission.";
constexpr std::string_view nothing_set_aside_text =
    "No unreadable retained contact operation is stored.";
constexpr std::string_view list_contract = "corvanthel.actor.contact-point-list.v1";
constexpr std::string_view read_contract = "corvanthel.actor.contact-point-read.v1";
// Sent as the page size and also enforced on the answer: 64 items pass, 65 are refused.
constexpr std::size_t list_limit = 64;

template <class T> using Answer = std::expected<T, std::string>;
using View = Answer<json::OrderedValue>;

std::unexpected<std::string> refuse(std::string_view text) {
    return std::unexpected(std::string(text));
}

// What the actions of one call share.
struct ContactCall {
    // Both references are borrowed from execute_contact_request, so a ContactCall must not outlive
    // that call. The account id is an owned copy.
    const ContactPointSources& sources;
    const ContactOperationContext& op;
    std::string account_id;

    [[nodiscard]] platform::Keychain& keychain() const { return *sources.env.keychain; }
    // The keychain slot is chosen by Actor origin, principal and application instance, not by
    // device account. Two accounts that agree on those three share a slot, which is why callers
    // also compare the account digest.
    [[nodiscard]] cp::RetainedScope scope() const {
        return {op.actor_origin(), op.app_context().principal_id, op.app_context().app_instance_id};
    }
    // Retained records carry this digest in place of the account id. The account domain goes into
    // it, and the principal and review digests use domains of their own.
    [[nodiscard]] std::string account_digest() const {
        return cp::digest(cp::account_domain, account_id);
    }
    [[nodiscard]] rfc3339::Instant now() const { return sources.now(); }
    // Gathers what the issuance and receipt checks compare against. The host key reference is
    // asked for anew on each use and may fail, so callers must handle the error before validating
    // anything.
    [[nodiscard]] Answer<cp::ContactOperation> checks() const {
        auto key = op.host_key_ref();
        if (!key) {
            return std::unexpected(key.error());
        }
        return cp::ContactOperation{op.app_context(), op.trusted_actor_keys(), *key};
    }
};

// Starts a body with the members that list, read and apply have in common; the caller then adds
// what its operation needs.
json::OrderedValue management_body(const ContactCall& call, std::string_view operation) {
    json::OrderedValue body = json::OrderedValue::object();
    body["contract"] = cp::management_contract;
    body["operation"] = operation;
    body["principalId"] = call.op.app_context().principal_id;
    return body;
}

// Shows a pending change for approval. The digest sent with the review has to come back unchanged
// in the apply request, or approve_pending refuses it.
View review_view(const cp::PendingMutation& pending) {
    return contact_answer(ContactReviewView{
        .state = "review",
        .operation_id = pending.operation_id,
        .review_digest = pending.review_digest,
        .review = pending.review,
        .intent_expires_at = pending.intent.expires_at,
        .approval_available = true,
        .approval_blocker = std::nullopt,
    });
}

// Fetches the Actor's records, then adds a summary of the operation retained on this device, if it
// belongs to the account of this call. A failure to read the keychain fails the whole list, so an
// unreadable record is not shown as no operation.
View list_view(const ContactCall& call) {
    auto body = management_body(call, "list");
    body["cursor"] = nullptr;
    body["limit"] = list_limit;
    auto answer = actor_success(call.op, contact_points_path, json::Value(body));
    if (!answer) {
        return std::unexpected(answer.error());
    }
    // The at() lookups below count on these members being present, so the shape check has to come
    // first.
    if (auto shape = cp::exact(*answer, {"contract", "items", "nextCursor"}); !shape) {
        return std::unexpected(shape.error());
    }
    const json::Value& contract = answer->at("contract");
    const json::Value& items = answer->at("items");
    // The string test stands before get_ref because get_ref needs a string. A cursor other than
    // null is refused too: only one page is requested, and a longer list would otherwise look
    // complete.
    if (!contract.is_string() || contract.get_ref<const std::string&>() != list_contract ||
        !answer->at("nextCursor").is_null() || !items.is_array() || items.size() > list_limit) {
        return refuse(list_invalid_text);
    }
    // One item that fails its check refuses the whole list; no partial list is shown.
    for (const json::Value& item : items) {
        if (auto checked = cp::public_item(item); !checked) {
            return std::unexpected(checked.error());
        }
    }
    ContactRecordsView view{.state = "records", .items = items, .pending = std::nullopt};
    auto retained = cp::load_pending(call.keychain(), call.scope());
    if (!retained) {
        return std::unexpected(retained.error());
    }
    // A record of another account is left out of the view, although it still occupies the slot and
    // makes prepare refuse. The search then goes on to the prepared record.
    if (*retained && (*retained)->account_digest == call.account_digest()) {
        const auto& record = **retained;
        view.pending = ContactPendingSummary{
            .operation_id = record.operation_id,
            .review_digest = record.review_digest,
            .operation = record.intent.contact_point_mutation.operation,
            .intent_expires_at = record.intent.expires_at,
        };
    } else {
        auto prepared = cp::load_prepared(call.keychain(), call.scope());
        if (!prepared) {
            return std::unexpected(prepared.error());
        }
        if (*prepared && (*prepared)->account_digest == call.account_digest()) {
            // A prepared record has no Actor review or intent yet. The digest is therefore a fixed
            // constant and the expiry field holds words, so a reader of this view must not assume
            // a timestamp there.
            view.pending = ContactPendingSummary{
                .operation_id = (*prepared)->operation_id,
                .review_digest = std::string(zero_review_digest),
                .operation = (*prepared)->operation,
                .intent_expires_at = "awaiting Actor review",
            };
        }
    }
    return contact_answer(view);
}

// Asks the Actor for one record and unwraps it after checking the envelope, the contract name and
// the item itself. The returned value is a copy, independent of the answer.
Answer<json::Value> read_item(const ContactCall& call, std::string_view subject_id,
                              const cp::ContactScope& scope) {
    auto body = management_body(call, "read");
    body["subjectId"] = subject_id;
    body["scope"] = cp::write_contact_scope(scope);
    auto answer = actor_success(call.op, contact_points_path, json::Value(body));
    if (!answer) {
        return std::unexpected(answer.error());
    }
    if (auto shape = cp::exact(*answer, {"contract", "item"}); !shape) {
        return std::unexpected(shape.error());
    }
    const json::Value& contract = answer->at("contract");
    if (!contract.is_string() || contract.get_ref<const std::string&>() != read_contract) {
        return refuse(record_invalid_text);
    }
    if (auto checked = cp::public_item(answer->at("item")); !checked) {
        return std::unexpected(checked.error());
    }
    return answer->at("item");
}

// True when the hub's item is the one asked for: a change is built from the
// item, so another subject's or scope's would be signed under this request.
bool item_of(const json::Value& item, std::string_view subject_id, const cp::ContactScope& scope) {
    // A missing set, or a missing or mistyped subject, gives false here and becomes a refusal in
    // prepare.
    const json::Value* set = json::member(item, "set");
    if (set == nullptr) {
        return false;
    }
    const json::Value* subject = json::member(*set, "subjectId");
    const json::Value* item_scope = json::member(*set, "scope");
    // The scope is compared as JSON values against the written form of the requested scope, the
    // same form read_item sent.
    return subject != nullptr && subject->is_string() &&
           subject->get_ref<const std::string&>() == subject_id && item_scope != nullptr &&
           json::same_value(*item_scope, cp::write_contact_scope(scope));
}

View read_view(const ContactCall& call, const ContactPointRequest& request) {
    // Subject and scope are checked before they go into a request, so bad input is refused without
    // contacting the Actor.
    if (auto checked = cp::subject_scope(request.subject_id, request.scope); !checked) {
        return std::unexpected(checked.error());
    }
    auto item = read_item(call, request.subject_id, request.scope);
    if (!item) {
        return std::unexpected(item.error());
    }
    return contact_answer(ContactRecordView{.state = "record", .item = std::move(*item)});
}

// Combines the Actor's public record with the controller kept in this device's keychain for the
// same principal, subject and scope. Only the item and the controller's public key go into the
// view.
View verification_view(const ContactCall& call, const ContactPointRequest& request) {
    if (auto checked = cp::subject_scope(request.subject_id, request.scope); !checked) {
        return std::unexpected(checked.error());
    }
    auto item = read_item(call, request.subject_id, request.scope);
    if (!item) {
        return std::unexpected(item.error());
    }
    auto controller = cp::load_controller(call.keychain(), call.op.app_context().principal_id,
                                          request.subject_id, request.scope);
    if (!controller) {
        return std::unexpected(controller.error());
    }
    auto material = cp::verification_material(*item, *controller, call.sources.env.now());
    if (!material) {
        return std::unexpected(material.error());
    }
    return contact_answer(ContactVerificationView{
        .state = "verification",
        .item = material->item,
        .controller_public_key = material->controller_public_key,
    });
}

// Sends a prepared request to the Actor and turns the answer into a pending record. Both prepare
// and retry come here with a record already in the keychain, so a failure before store_pending
// leaves it there and the same request can be sent again.
View issue_prepared(const ContactCall& call, cp::PreparedMutation prepared) {
    if (auto host = call.op.check_contact_host(); !host) {
        return std::unexpected(host.error());
    }
    auto answer =
        actor_success(call.op, contact_issue_path, json::Value{{"request", prepared.request}});
    if (!answer) {
        return std::unexpected(answer.error());
    }
    auto issuance = cp::read_issuance(*answer);
    if (!issuance) {
        return refuse(issuance_invalid_text);
    }
    auto checks = call.checks();
    if (!checks) {
        return std::unexpected(checks.error());
    }
    // The issuance is checked against the request that was sent, at the current time, before
    // anything from it is stored or shown for approval.
    if (auto valid = cp::validate_issuance(*checks, prepared.request, *issuance, call.now());
        !valid) {
        return std::unexpected(valid.error());
    }
    // The digest is taken over canonical bytes, so it depends on the review's content and not on
    // how the Actor laid out its JSON.
    auto review_bytes = cp::canonical(issuance->review);
    if (!review_bytes) {
        return std::unexpected(review_bytes.error());
    }

    cp::PendingMutation pending;
    pending.contract = std::string(cp::pending_contract);
    // From here the operation is known by the Actor's intent id, no longer by the cprep_ id of the
    // prepared record. A later apply, retry or cancel has to name this new id.
    pending.operation_id = issuance->intent.intent_id;
    pending.account_digest = prepared.account_digest;
    pending.principal_digest = prepared.principal_digest;
    pending.actor_origin = prepared.actor_origin;
    pending.app_instance_id = prepared.app_instance_id;
    pending.request = prepared.request;
    pending.intent = issuance->intent;
    pending.review = issuance->review;
    pending.review_digest = cp::digest(cp::review_domain, *review_bytes);
    // The replacement controller moves along with the change, because submit installs it from the
    // pending record after a rehome. Other operations leave it empty.
    pending.replacement_controller = std::move(prepared.replacement_controller);
    // The pending record is stored before the prepared one is cleared. In the reverse order, a
    // stop between the two would lose the operation; in this order it leaves both, and retry and
    // cancel look at the prepared one first.
    if (auto stored = cp::store_pending(call.keychain(), call.scope(), pending); !stored) {
        return std::unexpected(stored.error());
    }
    if (auto cleared = cp::clear_prepared(call.keychain(), call.scope()); !cleared) {
        return std::unexpected(cleared.error());
    }
    // A refusal here comes after the pending record was stored. The caller gets an error, yet the
    // operation is retained and appears in the next list.
    if (auto host = call.op.check_contact_host(); !host) {
        return std::unexpected(host.error());
    }
    return review_view(pending);
}

// Builds the request for a change, retains it and has the Actor issue an intent for it. Nothing is
// signed at this point; that waits for apply.
View prepare(const ContactCall& call, const ContactPointRequest& request,
             std::string_view operation) {
    if (auto checked = cp::subject_scope(request.subject_id, request.scope); !checked) {
        return std::unexpected(checked.error());
    }
    auto pending = cp::load_pending(call.keychain(), call.scope());
    if (!pending) {
        return std::unexpected(pending.error());
    }
    // Any retained pending record blocks a new change, whichever account it belongs to, because
    // the slot holds one operation per scope. The prepared record below is treated the same way.
    if (*pending) {
        return refuse(retained_first_text);
    }
    auto prepared = cp::load_prepared(call.keychain(), call.scope());
    if (!prepared) {
        return std::unexpected(prepared.error());
    }
    if (*prepared) {
        return refuse(retained_first_text);
    }

    const std::string& principal = call.op.app_context().principal_id;
    const auto& env = call.sources.env;
    cp::PreparedMutation record;
    // Enrolling starts from the caller's input alone. The other operations change an existing
    // record, so they first read the Actor's current item and build on it.
    if (operation == "enroll") {
        auto built = cp::enroll_request(env, principal, request.subject_id, request.scope,
                                        request.points, request.expires_at);
        if (!built) {
            return std::unexpected(built.error());
        }
        record.request = std::move(*built);
    } else {
        auto item = read_item(call, request.subject_id, request.scope);
        if (!item) {
            return std::unexpected(item.error());
        }
        // read_item establishes that the record is well formed; this establishes that it is the
        // one requested, before any request is derived from it.
        if (!item_of(*item, request.subject_id, request.scope)) {
            return refuse(record_invalid_text);
        }
        if (operation == "advance") {
            auto built =
                cp::advance_request(env, principal, *item, request.points, request.expires_at);
            if (!built) {
                return std::unexpected(built.error());
            }
            record.request = std::move(*built);
        } else if (operation == "rehome") {
            auto built =
                cp::rehome_request(env, principal, *item, request.points, request.expires_at);
            if (!built) {
                return std::unexpected(built.error());
            }
            record.request = std::move(built->request);
            // A rehome also creates the controller that will take over. It is retained with the
            // request, since the device needs that same controller once the Actor has applied the
            // change.
            record.replacement_controller = std::move(built->replacement);
        } else {
            // This branch takes every operation name not matched above. dispatch_action passes
            // only enroll, advance, rehome and revoke, so a new name needs its own branch or it
            // would build a revocation.
            auto built = cp::revoke_request(env, principal, *item);
            if (!built) {
                return std::unexpected(built.error());
            }
            record.request = std::move(*built);
        }
    }
    auto request_bytes = cp::canonical(record.request);
    if (!request_bytes) {
        return std::unexpected(request_bytes.error());
    }
    record.contract = std::string(cp::prepared_contract);
    // The id is the prefix and the first 32 of the 64 hex digits of the request's SHA-256, 38
    // characters in all. Equal canonical bytes give an equal id.
    record.operation_id =
        "cprep_" + cp::hex(crypto::sha256(crypto::bytes_of(*request_bytes))).substr(0, 32);
    record.account_digest = call.account_digest();
    record.principal_digest = cp::digest(cp::principal_domain, principal);
    record.actor_origin = call.op.actor_origin();
    record.app_instance_id = call.op.app_context().app_instance_id;
    record.operation = std::string(operation);
    record.subject_id = request.subject_id;
    record.scope = request.scope;
    // The record is stored before the Actor hears of it. If the exchange then fails, retry can
    // send the identical request instead of building a second one.
    if (auto stored = cp::store_prepared(call.keychain(), call.scope(), record); !stored) {
        return std::unexpected(stored.error());
    }
    return issue_prepared(call, std::move(record));
}

// Gives the phrase the user must enter for an operation. Enroll and advance share the last one,
// and so does any name not listed. The comparison in approve_pending is exact, including case and
// spaces.
std::string_view phrase_for(std::string_view operation) {
    if (operation == "revoke") {
        return "PERMANENTLY REVOKE PUBLIC CONTACT POINTS";
    }
    if (operation == "rehome") {
        return "REHOME PUBLIC CONTACT POINT CONTROLLER";
    }
    return "APPROVE PUBLIC CONTACT POINT CHANGE";
}

using PresenceSigner =
    std::function<Answer<cp::ContactSigningResult>(const cp::ContactSigningIntent&)>;

// Adds a signed result to the record, in memory only; the caller must store it. The digest, phrase
// and expiry are checked before the signer is called, so a refused approval does not prompt the
// user for presence.
cp::Check approve_pending(cp::PendingMutation& record, std::string_view displayed_digest,
                          std::string_view confirmation, const PresenceSigner& signer,
                          rfc3339::Instant now) {
    if (displayed_digest != record.review_digest) {
        return refuse(review_changed_text);
    }
    if (confirmation != phrase_for(record.intent.contact_point_mutation.operation)) {
        return refuse(confirmation_required_text);
    }
    const auto expires = rfc3339::parse(record.intent.expires_at);
    if (!expires) {
        return refuse(intent_invalid_text);
    }
    // The moment of expiry already counts as expired: an intent ending at 12:00:00 is still
    // accepted at 11:59:59 and refused at 12:00:00.
    if (now >= expires->instant) {
        return refuse(intent_expired_text);
    }
    // An earlier signature is kept and not replaced, so applying again submits the same result.
    // The checks above still run first, so an approved intent that has since expired is refused
    // here, while retry can still submit it.
    if (record.result) {
        return {};
    }
    auto result = signer(record.intent);
    if (!result) {
        return std::unexpected(result.error());
    }
    auto hash = cp::contact_intent_hash(record.intent);
    if (!hash) {
        return std::unexpected(hash.error());
    }
    // The result has to name this very intent by id, by hash and by requested key, and say it was
    // approved. A signature made for another intent is refused before it can be retained. Key and
    // signature are only required to be non-empty at this point.
    if (result->contract != cp::signing_result_contract || result->outcome != "approved" ||
        result->intent_id != record.intent.intent_id || result->intent_hash != *hash ||
        result->key_ref != record.intent.requested_key_ref || result->public_key.empty() ||
        result->signature.empty()) {
        return refuse(result_mismatch_text);
    }
    record.result = std::move(*result);
    return {};
}

// Delivers an approved change in two exchanges, consume and then apply, and finishes the local
// side. The record is cleared at the very end, so a failure before that leaves it for retry to
// submit again with the same result.
View submit(const ContactCall& call, const cp::PendingMutation& record) {
    if (!record.result) {
        return refuse(result_missing_text);
    }
    if (auto host = call.op.check_contact_host(); !host) {
        return std::unexpected(host.error());
    }
    const json::Value result = cp::write_signing_result(*record.result);
    // The written text is not used; this only establishes that the result can be serialized before
    // the first exchange begins.
    if (!json::write_compact(result)) {
        return refuse(result_invalid_text);
    }
    // The identifier becomes a path segment: nothing else may re-point the request.
    if (!is_identifier(record.intent.intent_id)) {
        return refuse(intent_invalid_text);
    }
    // The hub may have consumed it already; the apply below decides.
    (void)actor_success(call.op,
                        std::string(contact_intents_prefix) + record.intent.intent_id + "/consume",
                        result);
    // The outcome of the consume exchange was ignored, including any host refusal inside it, so
    // the host is checked again before the change is applied.
    if (auto host = call.op.check_contact_host(); !host) {
        return std::unexpected(host.error());
    }
    auto body = management_body(call, "apply");
    body["request"] = record.request;
    body["result"] = result;
    auto receipt = actor_success(call.op, contact_points_path, json::Value(body));
    if (!receipt) {
        return std::unexpected(receipt.error());
    }
    auto checks = call.checks();
    if (!checks) {
        return std::unexpected(checks.error());
    }
    cp::RetainedMutation retained{record.principal_digest, record.request, record.intent,
                                  record.result, std::nullopt};
    // The record is const and must stay whole in case a later step fails, so its controller is
    // cloned and not moved.
    if (record.replacement_controller) {
        retained.replacement_controller = record.replacement_controller->clone();
    }
    // The receipt is checked against the request, intent and result before the keychain is
    // touched. A success status alone does not complete the operation.
    if (auto valid = cp::receipt_valid(*receipt, retained, *checks); !valid) {
        return std::unexpected(valid.error());
    }
    // The new controller is installed before the pending record is cleared. The other order would
    // drop the retained copy of the controller if installing failed.
    if (record.intent.contact_point_mutation.operation == "rehome") {
        if (auto installed = cp::install_rehome_controller(call.keychain(), retained); !installed) {
            return std::unexpected(installed.error());
        }
    }
    if (auto cleared = cp::clear_pending(call.keychain(), call.scope()); !cleared) {
        return std::unexpected(cleared.error());
    }
    return contact_answer(ContactReceiptView{.state = "applied", .receipt = *receipt});
}

// Takes the user's approval of the displayed review, signs the intent and submits it.
// require_pending is given both the account id and the operation id when it fetches the record.
View apply(const ContactCall& call, const ContactPointRequest& request) {
    auto record =
        cp::require_pending(call.keychain(), call.scope(), call.account_id, request.operation_id);
    if (!record) {
        return std::unexpected(record.error());
    }
    if (auto host = call.op.check_contact_host(); !host) {
        return std::unexpected(host.error());
    }
    // The signer holds the call by reference, which is enough because approve_pending uses it
    // before this function returns. Passing it in keeps that function free of the operation
    // context.
    const PresenceSigner signer = [&call](const cp::ContactSigningIntent& intent) {
        return call.op.sign_with_presence(intent);
    };
    if (auto approved = approve_pending(*record, request.displayed_review_digest,
                                        request.confirmation, signer, call.now());
        !approved) {
        return std::unexpected(approved.error());
    }
    // Asking for presence can take a while, so the host is checked again before the signature is
    // retained and sent.
    if (auto host = call.op.check_contact_host(); !host) {
        return std::unexpected(host.error());
    }
    // The signed result is stored before submission. If the connection then drops, retry sends the
    // same result without another approval, and from this point cancel refuses.
    if (auto stored = cp::store_pending(call.keychain(), call.scope(), *record); !stored) {
        return std::unexpected(stored.error());
    }
    return submit(call, *record);
}

// Resumes an interrupted operation at the stage it reached: a prepared record is sent for issuance
// again, an approved one is submitted again. The prepared record is looked at first, because
// issue_prepared may have stopped before clearing it.
View retry(const ContactCall& call, const ContactPointRequest& request) {
    auto prepared = cp::load_prepared(call.keychain(), call.scope());
    if (!prepared) {
        return std::unexpected(prepared.error());
    }
    if (*prepared) {
        // Both the operation id and the account must match. The slot is shared between accounts,
        // so the id alone would not show that the record belongs to the selected one.
        if ((*prepared)->operation_id != request.operation_id ||
            (*prepared)->account_digest != call.account_digest()) {
            return refuse(preparation_elsewhere_text);
        }
        return issue_prepared(call, std::move(**prepared));
    }
    auto record =
        cp::require_pending(call.keychain(), call.scope(), call.account_id, request.operation_id);
    if (!record) {
        return std::unexpected(record.error());
    }
    // A pending record without a result is still waiting for approval, so there is nothing to
    // send; the way on is apply.
    if (!record->result) {
        return refuse(nothing_to_retry_text);
    }
    return submit(call, *record);
}

View cancelled_view(std::string_view operation_id) {
    return contact_answer(
        ContactCancelledView{.state = "cancelled", .operation_id = std::string(operation_id)});
}

// Drops a retained operation from this device's keychain without telling the Actor. If both
// records are left from an interrupted issuance, one call removes the prepared one and a second
// call, with the pending id, removes the other.
View cancel(const ContactCall& call, const ContactPointRequest& request) {
    auto prepared = cp::load_prepared(call.keychain(), call.scope());
    if (!prepared) {
        return std::unexpected(prepared.error());
    }
    if (*prepared) {
        if ((*prepared)->operation_id != request.operation_id ||
            (*prepared)->account_digest != call.account_digest()) {
            return refuse(preparation_elsewhere_text);
        }
        if (auto cleared = cp::clear_prepared(call.keychain(), call.scope()); !cleared) {
            return std::unexpected(cleared.error());
        }
        return cancelled_view(request.operation_id);
    }
    auto record =
        cp::require_pending(call.keychain(), call.scope(), call.account_id, request.operation_id);
    if (!record) {
        return std::unexpected(record.error());
    }
    // Once a result is stored it may already have been submitted, even if no receipt came back.
    // Dropping the record then would leave this device unable to finish a change the Actor may
    // have applied.
    if (record->result) {
        return refuse(approved_not_cancelled_text);
    }
    if (auto cleared = cp::clear_pending(call.keychain(), call.scope()); !cleared) {
        return std::unexpected(cleared.error());
    }
    return cancelled_view(request.operation_id);
}

// Clears the way when a retained record can no longer be read, a state in which the other actions
// that load it return an error. It needs its own exact phrase and takes no operation id, as an
// unreadable record cannot be matched to one.
View discard_retained(const ContactCall& call, const ContactPointRequest& request) {
    if (request.confirmation != set_aside_phrase) {
        return refuse(confirmation_required_text);
    }
    auto moved = cp::set_aside_unreadable(call.keychain(), call.scope());
    if (!moved) {
        return std::unexpected(moved.error());
    }
    // Finding nothing to move is reported as a refusal, so a discarded view means at least one
    // item was set aside.
    if (*moved == 0) {
        return refuse(nothing_set_aside_text);
    }
    return contact_answer(ContactDiscardedView{.state = "discarded", .count = *moved});
}

constexpr std::string_view presence_cancelled_text =
    "Protected contact approval was cancelled, locked, or expired.";
constexpr std::string_view contact_intent_unusable_text = "The contact signing intent is invalid.";

// The replica operation of the selected device account, as one contact call sees it.
class ReplicaContactOperation final : public ContactOperationContext {
  public:
    ReplicaContactOperation(ReplicaOperation operation, TrustRoots trust)
        : operation_(std::move(operation)), trust_(std::move(trust)) {
        // The keys are copied into the type the contact checks expect, once, so trusted_actor_keys
        // can return a reference that lives as long as this object.
        for (const auto& [id, key] : operation_.authority().actor_keys) {
            keys_.emplace(id, key);
        }
        // The serialized origin drops any path of the base URL, and it becomes part of the
        // keychain scope. Changing how it is formed would make records retained earlier
        // unreachable. A base URL that does not parse is used as it is written.
        auto base = Url::parse(operation_.authority().actor.base_url);
        origin_ = base ? base->serialize_origin() : operation_.authority().actor.base_url;
    }

    // Empty when no account is selected, which execute_contact_request refuses in the same way as
    // a different account.
    std::optional<std::string> selected_account_id() const override {
        const auto& account = operation_.ceremony().account();
        return account ? std::optional(account->device_account_id) : std::nullopt;
    }
    const ActorAppContext& app_context() const override { return operation_.context(); }
    std::string actor_origin() const override { return origin_; }
    const TrustedActorKeys& trusted_actor_keys() const override { return keys_; }
    const Url& actor_url() const override { return operation_.actor_url(); }
    TrustRoots trust() const override { return trust_; }
    std::expected<std::string, std::string> host_key_ref() const override {
        return operation_.signer().key_ref();
    }
    cp::Check check_local() const override { return operation_.check_local(); }
    cp::Check check_contact_host() const override { return operation_.check_contact_host(); }
    std::expected<std::string, DesktopCoreError>
    proof_header(std::string_view method, std::string_view path,
                 std::string_view body) const override {
        return operation_.proof_provider()->proof_header(method, path, body);
    }
    std::expected<cp::ContactSigningResult, std::string>
    sign_with_presence(const cp::ContactSigningIntent& intent) const override {
        // The signer takes the general intent type, so the contact intent is written out as text
        // and read back through the general reader. An intent that reader does not accept is
        // refused before the user is prompted.
        auto general = read_signing_intent_text(cp::write_contact_intent_text(intent));
        if (!general) {
            return refuse(contact_intent_unusable_text);
        }
        auto signed_result = operation_.signer().sign_contact_point_mutation(
            *general, operation_.context(), keys_, operation_.now());
        // Whatever the signer reports is replaced by one text, so the caller cannot tell a
        // cancelled prompt from a locked or failed key.
        if (!signed_result) {
            return refuse(presence_cancelled_text);
        }
        // The members are filled by position, so this list must follow the declaration order of
        // ContactSigningResult. Most are plain text, and a swapped pair could still compile.
        return cp::ContactSigningResult{signed_result->contract,  signed_result->outcome,
                                        signed_result->intent_id, signed_result->intent_hash,
                                        signed_result->key_ref,   signed_result->public_key,
                                        signed_result->signature};
    }

  private:
    ReplicaOperation operation_;
    TrustRoots trust_;
    TrustedActorKeys keys_;
    std::string origin_;
};

// Maps the requested action to its function. The operation names given to prepare are meaningful:
// they choose the request builder and are stored in the prepared record.
View dispatch_action(const ContactCall& call, const ContactPointRequest& request) {
    switch (request.action) {
    case ContactAction::List:
        return list_view(call);
    case ContactAction::Read:
        return read_view(call, request);
    case ContactAction::VerificationMaterial:
        return verification_view(call, request);
    case ContactAction::PrepareEnroll:
        return prepare(call, request, "enroll");
    case ContactAction::PrepareAdvance:
        return prepare(call, request, "advance");
    case ContactAction::PrepareRehome:
        return prepare(call, request, "rehome");
    case ContactAction::PrepareRevoke:
        return prepare(call, request, "revoke");
    case ContactAction::Apply:
        return apply(call, request);
    case ContactAction::Retry:
        return retry(call, request);
    case ContactAction::Cancel:
        return cancel(call, request);
    case ContactAction::DiscardRetained:
        return discard_retained(call, request);
    }
    // Reached only if the action holds a value that none of the cases names.
    return refuse(contact_bounded_text);
}

} // namespace

// Posts one JSON body to the Actor and returns the status with the parsed answer, whatever the
// status is; actor_success decides what counts as success. Local refusals, transport failures and
// unusable answers become fixed texts without the underlying detail.
std::expected<std::pair<int, json::Value>, std::string>
contact_actor_json(const ContactOperationContext& op, std::string_view path,
                   const json::Value& body) {
    constexpr std::string_view prefix = "/actor/desktop/lantrove/";
    // The path must start with the prefix and be at most 512 bytes long. A query or fragment is
    // refused, so the path given to the proof is the whole target of the request.
    if (path.size() < prefix.size() || path.size() > 512 || !path.starts_with(prefix) ||
        path.find_first_of("?#") != std::string_view::npos) {
        return refuse(endpoint_invalid_text);
    }
    if (auto host = op.check_contact_host(); !host) {
        return std::unexpected(host.error());
    }
    if (!reject_secret_material(body)) {
        return refuse(request_forbidden_text);
    }
    auto text = json::write_compact(body);
    if (!text) {
        return refuse(request_invalid_text);
    }
    if (text->empty() || text->size() > contact_exchange_limit) {
        return refuse(request_exceeds_text);
    }
    // The proof is made over this exact text, and the same string is sent as the body below.
    // Serializing the body again after this point could break the match between the two.
    auto proof = op.proof_header("POST", path, *text);
    if (!proof) {
        return refuse(proof_unavailable_text);
    }
    if (auto host = op.check_contact_host(); !host) {
        return std::unexpected(host.error());
    }
    auto url = Url::parse(path, &op.actor_url());
    if (!url) {
        return refuse(endpoint_invalid_text);
    }
    // The origin is compared after the path has been resolved and before anything is sent, so the
    // proof header goes to no other origin than the Actor's.
    if (!same_origin(url->origin(), op.actor_url().origin())) {
        return refuse(left_origin_text);
    }
    auto client = HttpClientBuilder(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        contact_exchange_timeout))
                      .trust_roots(op.trust())
                      .build();
    if (!client) {
        return refuse(client_unavailable_text);
    }
    HttpRequest request{
        .method = "POST",
        .url = *url,
        .headers = {{std::string(gateway_proof_header), *proof, true},
                    {"content-type", "application/json"}},
        .body = *text,
    };
    auto response = client->send(request);
    if (!response) {
        return refuse(authority_unavailable_text);
    }
    // A declared length over the limit is refused without reading the body. The header may be
    // absent, so the bounded read below enforces the same limit on the bytes themselves.
    if (auto length = response->content_length(); length && *length > contact_exchange_limit) {
        return refuse(response_exceeds_text);
    }
    // The status has to be read now, because the next statement moves the response away.
    const int status = response->status();
    auto bytes = bounded_response_bytes(std::move(*response), contact_exchange_limit);
    if (!bytes) {
        // The reader's InvalidRuntimeContract error is reported as an answer over the limit; any
        // other error means the body could not be read to its end.
        return refuse(bytes.error().kind() == DesktopCoreError::Kind::InvalidRuntimeContract
                          ? response_exceeds_text
                          : response_incomplete_text);
    }
    auto value =
        json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!value) {
        return refuse(response_invalid_text);
    }
    if (!reject_secret_material(*value)) {
        return refuse(response_forbidden_text);
    }
    // The answer is withheld if the host check fails now, but the Actor has already handled the
    // request. An error from here does not show that nothing happened on its side.
    if (auto host = op.check_contact_host(); !host) {
        return std::unexpected(host.error());
    }
    return std::pair{status, std::move(*value)};
}

// Reduces an exchange to its value or an error text. Statuses 200 to 299 succeed; for others the
// Actor's own error code is quoted when it sent one as a string.
std::expected<json::Value, std::string>
actor_success(const ContactOperationContext& op, std::string_view path, const json::Value& body) {
    auto exchanged = contact_actor_json(op, path, body);
    if (!exchanged) {
        return std::unexpected(exchanged.error());
    }
    auto& [status, value] = *exchanged;
    if (status >= 200 && status <= 299) {
        return std::move(value);
    }
    // An answer of {"error":"busy"} ends in "(busy)." while a missing or non-string error gives
    // the general code contact_request_rejected.
    const json::Value* error = value.is_object() ? json::member(value, "error") : nullptr;
    const std::string code = error != nullptr && error->is_string()
                                 ? error->get<std::string>()
                                 : std::string("contact_request_rejected");
    return std::unexpected("Actor rejected the contact request (" + code + ").");
}

// The entry for all actions. It captures the operation once, confirms that the account the caller
// expects is still the selected one, and only then dispatches, so a view from before an account
// switch cannot act on the new account.
std::expected<json::OrderedValue, std::string>
execute_contact_request(const ContactPointSources& sources, const ContactPointRequest& request,
                        std::string_view expected_account_id) {
    if (!cp::is_bounded_identifier(expected_account_id, cp::reference_limit)) {
        return refuse(contact_bounded_text);
    }
    auto captured = sources.capture();
    if (!captured) {
        return std::unexpected(captured.error());
    }
    const ContactOperationContext& op = **captured;
    if (auto local = op.check_local(); !local) {
        return std::unexpected(local.error());
    }
    const auto selected = op.selected_account_id();
    if (!selected || *selected != expected_account_id) {
        return refuse(contact_account_changed_text);
    }
    if (auto host = op.check_contact_host(); !host) {
        return std::unexpected(host.error());
    }
    // The call refers into the captured operation, which is held by this function until the action
    // has returned.
    const ContactCall call{sources, op, std::string(expected_account_id)};
    auto view = dispatch_action(call, request);
    if (!view) {
        return std::unexpected(view.error());
    }
    return std::move(*view);
}

ContactPointSources
replica_contact_point_sources(std::function<ReplicaOperationSources()> operation) {
    ContactPointSources sources;
    // Capturing is deferred to each call, so a command works with the session and account of that
    // moment and not with those present when the commands were bound.
    sources.capture = [operation = std::move(operation)]()
        -> std::expected<std::unique_ptr<ContactOperationContext>, std::string> {
        auto operation_sources = operation();
        // The trust roots are taken before the sources are moved into capture, after which the
        // session pointer must not be used.
        auto trust = operation_sources.session->trust();
        auto captured = ReplicaOperation::capture(std::move(operation_sources));
        if (!captured) {
            return std::unexpected(captured.error());
        }
        return std::make_unique<ReplicaContactOperation>(std::move(*captured), std::move(trust));
    };
    sources.env = cp::ContactEnvironment::system();
    // This clock times the checks of issuance and approval. The environment carries its own, which
    // verification_view uses for its material.
    sources.now = [] { return current_instant(); };
    return sources;
}

ContactPointSources installed_contact_point_sources() {
    // The installed session is read afresh by every call.
    return replica_contact_point_sources(
        [] { return installed_replica_operation_sources(installed_session_sources()); });
}

void bind_contact_point_commands(CommandBindings& bindings, ContactPointSources sources) {
    bindings.bind_record(contact_point_request_record, record_reader(read_contact_point_request));
    // The lambda owns the sources, so they live as long as the binding. The expected account id
    // comes as a separate argument beside the request record, and it is compared with the
    // selection captured for that call.
    bindings.bind("native_public_contact_points",
                  [sources = std::move(sources)](
                      CommandContext&, const CommandArguments& arguments) -> CommandOutcome {
                      return execute_contact_request(
                          sources, arguments.record<ContactPointRequest>("request"),
                          arguments.text("expectedDeviceAccountId"));
                  });
}

} // namespace corvanthel::app
