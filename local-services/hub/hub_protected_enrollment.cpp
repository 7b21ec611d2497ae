/*
 * Serves device enrollment through four request handlers that work on one State, shared by the
 * routes and the owning object. Starting a workflow brings proposals, a preparation turns one
 * proposal into a signing intent, and later workflow or list requests ask the intent issuer
 * whether that intent was consumed and, if so, drop the proposal. Progress is thus worked out on
 * request, with no callback from the issuer. The mutex guards the state but is not held while the
 * issuer or the host key callback runs. A preparation can succeed only after serve_preparations
 * was called.
 */
#include "hub_protected_enrollment.hpp"

#include "fake_state.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/signing_intents/enrollment_consent.hpp"

namespace corvanthel::testing {

namespace {

constexpr std::string_view enrollment_workflow_contract_text =
    "corvanthel.actor-protected-profile-enrollment-workflow.v1";
constexpr std::string_view enrollment_proposals_contract_text =
    "corvanthel.lantrove.protected-profile-enrollment-proposals.v1";
constexpr std::string_view enrollment_request_contract_text =
    "corvanthel.lantrove.protected-profile-enrollment-request.v1";
// Lifetime of a workflow and of a generated proposal: one made at 1,000 expires at 87,400.
constexpr std::int64_t enrollment_day_seconds = 86'400;
// A prepared review lasts as long as its intent.
constexpr std::int64_t enrollment_review_seconds = 240;

std::int64_t enrollment_unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct ListedProposal {
    // The app instance whose workflow brought it; empty: listed to every controller.
    std::string owner;
    HubEnrollmentProposal proposal;
};

// The listing and the preparation both filter through here, so an app instance can prepare only
// what it can also list.
bool listed_to(const ListedProposal& listed, std::string_view app_instance) {
    return listed.owner.empty() || listed.owner == app_instance;
}

// A preparation's intent: once the hub consumed it, its proposal has its consent.
struct PreparedIntent {
    // The key drop_consented looks up at the issuer; the other two fields then find the proposal.
    // A proposal prepared twice has two entries, and consuming either intent drops it.
    std::string intent_id;
    std::string enrollment_id;
    std::string member_id;
};

} // namespace

// The handlers read app_instances without the mutex, because it is set before the routes are
// registered and not changed afterwards. Handlers and setters touch the other fields with the
// mutex held.
struct HubProtectedEnrollment::State {
    mutable std::mutex mutex;
    AppContextLookup app_instances;
    std::vector<ListedProposal> proposals;
    // Read only when a workflow starts anew, so a member added here does not reach a workflow that
    // is already open.
    std::vector<std::string> workflow_members;
    std::vector<PreparedIntent> prepared_intents;
    // App instances whose workflow brought proposals of its own.
    std::set<std::string, std::less<>> with_members;
    // Keyed by app instance. workflow_start fills an entry, and settle is the one place that turns
    // its state to completed.
    std::map<std::string, json::Value, std::less<>> workflows;
    // One countdown for all four handlers: it is used up by whichever requests come first, not by
    // a chosen route.
    int refusals_left = 0;
    int refusal_status = 0;
    std::size_t started = 0;
    // Raised before a scripted refusal is drawn, so refused preparations count, while started
    // leaves refused starts out.
    std::size_t prepared = 0;
    // Not owned: the object given to serve_preparations has to outlive its use by the handlers.
    // Null until that call.
    HubSigningIntents* intents = nullptr;
    std::string actor_origin;
    std::string consent_role = "writer";
    std::function<std::optional<HubEnrollmentHostKey>(const ActorAppContext&)> host_key;

    // Drops the proposals whose consent the hub consumed. Call without the mutex:
    // the intents keep a lock of their own.
    void drop_consented() {
        std::vector<PreparedIntent> prepared_now;
        HubSigningIntents* issuer = nullptr;
        {
            std::lock_guard lock(mutex);
            prepared_now = prepared_intents;
            issuer = intents;
        }
        if (issuer == nullptr) {
            return;
        }
        // Keeps only the consumed intents. One the issuer does not know counts as not consented,
        // so its proposal stays.
        std::erase_if(prepared_now, [issuer](const PreparedIntent& p) {
            const auto intent = issuer->intent(p.intent_id);
            return !intent || intent->state != "consumed";
        });
        // The lists may have changed while the mutex was free, so entries are matched again by id;
        // one that another request already removed simply finds no match.
        std::lock_guard lock(mutex);
        for (const PreparedIntent& consented : prepared_now) {
            std::erase_if(proposals, [&](const ListedProposal& listed) {
                return listed.proposal.enrollment_id == consented.enrollment_id &&
                       listed.proposal.member_id == consented.member_id;
            });
            // A restarted workflow gets the same enrollment id again. If the consumed intent were
            // kept, it would at once drop a new proposal for the same member.
            std::erase_if(prepared_intents, [&](const PreparedIntent& p) {
                return p.intent_id == consented.intent_id;
            });
        }
    }

    // A pending workflow whose own members all consented is completed; call with
    // the mutex held.
    void settle(const std::string& app_instance, json::Value& workflow) const {
        // A workflow that brought no member of its own stays pending, since its empty list would
        // otherwise look like full consent.
        if (workflow["state"] != "pending" || !with_members.contains(app_instance)) {
            return;
        }
        if (std::none_of(proposals.begin(), proposals.end(), [&](const ListedProposal& listed) {
                return listed.owner == app_instance;
            })) {
            workflow["state"] = "completed";
        }
    }

    // The proposals a workflow brings that are not pending already; call with the
    // mutex held.
    void propose_members(const std::string& app_instance, const json::Value& workflow) {
        const std::string enrollment = workflow["enrollmentId"].get<std::string>();
        for (const std::string& member : workflow_members) {
            // Only a pending proposal of the same app instance blocks a new one. Without this
            // test, a lapsed workflow that starts anew would list the member twice.
            if (std::any_of(proposals.begin(), proposals.end(), [&](const ListedProposal& l) {
                    return l.owner == app_instance && l.proposal.member_id == member;
                })) {
                continue;
            }
            // The digest depends only on the enrollment and member ids, so the same pair gives the
            // same digest. The proposal takes over the expiry of its workflow.
            proposals.push_back(
                {app_instance,
                 {enrollment, member,
                  "sha256:" + sha256_hex("proposal\n" + enrollment + "\n" + member),
                  enrollment_unix_now(), workflow["expiresAt"].get<std::int64_t>()}});
            // Lets settle tell "all consented" from "nothing was ever proposed".
            with_members.insert(app_instance);
        }
    }

    // The refusal scripted for this request, if any; call with the mutex held.
    std::optional<TestReply> scripted_refusal() {
        // The countdown stops only at exactly zero, so refuse_next must not be given a negative
        // count.
        if (refusals_left == 0) {
            return std::nullopt;
        }
        --refusals_left;
        return refusal_answer(refusal_status, "refused");
    }

    // Drops consented proposals first and settles afterwards, so the first read after the last
    // consent already answers completed.
    TestReply workflow_read(const RecordedRequest& request) {
        const std::string app_instance = proven_app_instance(request);
        if (!app_instances(app_instance)) {
            return refusal_answer(403, "unknown_app_instance");
        }
        // Has to stay ahead of the lock: drop_consented takes the same mutex, which is not
        // recursive.
        drop_consented();
        std::lock_guard lock(mutex);
        if (auto refused = scripted_refusal()) {
            return *refused;
        }
        auto found = workflows.find(app_instance);
        if (found == workflows.end()) {
            // The status record has no state for a workflow never started: a hub
            // that keeps none for the account refuses the read.
            return refusal_answer(404, "no_workflow");
        }
        settle(app_instance, found->second);
        return json_answer(200, found->second);
    }

    // Repeating the post while the workflow is open returns the same ids and expiry. Nothing but
    // an empty object is accepted as the body.
    TestReply workflow_start(const RecordedRequest& request) {
        const std::string app_instance = proven_app_instance(request);
        const auto context = app_instances(app_instance);
        if (!context) {
            return refusal_answer(403, "unknown_app_instance");
        }
        const auto body = json::parse(request.body, {.duplicates = json::Duplicates::Refuse});
        if (!body || !body->is_object() || !body->empty()) {
            return refusal_answer(400, "invalid_body");
        }
        drop_consented();
        std::lock_guard lock(mutex);
        if (auto refused = scripted_refusal()) {
            return *refused;
        }
        // A new app instance gets a null value here, which the test below reads as "no workflow
        // yet". Doing this after the refusal matters: a refused start would otherwise leave a null
        // entry for workflow_read to find.
        auto& workflow = workflows[app_instance];
        const std::int64_t now = enrollment_unix_now();
        // An open workflow is resumed as it stands, a completed one stays so; a
        // lapsed or absent one starts anew.
        if (workflow.is_null() ||
            (workflow["state"] == "pending" && workflow["expiresAt"].get<std::int64_t>() <= now)) {
            // The ids depend only on the principal and the app instance, so a restart yields the
            // same ones. Of the 64 hex digits, 0 to 31 go into the enrollment id and 32 to 55 into
            // the member id.
            const std::string digest = sha256_hex(context->principal_id + "\n" + app_instance);
            workflow = {{"contract", enrollment_workflow_contract_text},
                        {"enrollmentId", "penr_" + digest.substr(0, 32)},
                        {"localMemberId", "member_" + digest.substr(32, 24)},
                        {"state", "pending"},
                        {"expiresAt", now + enrollment_day_seconds}};
            propose_members(app_instance, workflow);
        }
        // Matters for a resumed workflow, whose last proposal may have been dropped earlier in
        // this same request.
        settle(app_instance, workflow);
        ++started;
        return json_answer(200, workflow);
    }

    // Works in three stages: copy what is needed under the mutex, build the consent and issue the
    // intent without it, then lock again to record the intent id. drop_consented later finds the
    // proposal through that record.
    TestReply preparation(const RecordedRequest& request) {
        const auto context = app_instances(proven_app_instance(request));
        if (!context) {
            return refusal_answer(403, "unknown_app_instance");
        }
        const auto body = json::parse(request.body, {.duplicates = json::Duplicates::Refuse});
        // The size check turns away additional members, and the parser option above refuses a
        // repeated key.
        if (!body || !body->is_object() || body->size() != 2 ||
            !json::member(*body, "enrollmentId") || !json::member(*body, "memberId") ||
            !(*body)["enrollmentId"].is_string() || !(*body)["memberId"].is_string()) {
            return refusal_answer(400, "invalid_body");
        }
        const std::string enrollment_id = (*body)["enrollmentId"].get<std::string>();
        const std::string member_id = (*body)["memberId"].get<std::string>();
        std::optional<HubEnrollmentProposal> proposal;
        HubSigningIntents* issuer = nullptr;
        std::function<std::optional<HubEnrollmentHostKey>(const ActorAppContext&)> key_of;
        std::string origin;
        std::string role;
        {
            std::lock_guard lock(mutex);
            ++prepared;
            if (auto refused = scripted_refusal()) {
                return *refused;
            }
            for (const ListedProposal& listed : proposals) {
                const HubEnrollmentProposal& p = listed.proposal;
                if (listed_to(listed, context->app_instance_id) &&
                    p.enrollment_id == enrollment_id && p.member_id == member_id) {
                    // The loop goes on after a match, so of two proposals with the same ids the
                    // one added last is used.
                    proposal = p;
                }
            }
            // Copied because the key callback and the issuer run after the lock is released, when
            // a setter may already be changing these fields.
            issuer = intents;
            key_of = host_key;
            origin = actor_origin;
            role = consent_role;
        }
        if (!proposal) {
            return refusal_answer(404, "unknown_proposal");
        }
        // An empty callback counts as no key, so before serve_preparations a listed proposal is
        // answered with 409 and an unlisted one with 404.
        const auto key = key_of ? key_of(*context) : std::nullopt;
        if (issuer == nullptr || !key) {
            return refusal_answer(409, "no_ready_host");
        }
        const std::int64_t now = enrollment_unix_now();
        const std::string closure = "sha256:" + sha256_hex("closure\n" + enrollment_id);
        // Both signatures are empty in the text the intent binds. Its expiry is that of the
        // proposal, not the shorter one of the review.
        const json::Value consent{
            {"actorId", "actor-hub-local"},
            {"actorOrigin", origin},
            {"actorSignature", ""},
            {"configurationDigest", "sha256:" + sha256_hex("configuration\n" + enrollment_id)},
            {"consentId", "consent_" + fake_random_hex(12)},
            {"contract", std::string(enrollment_consent_contract)},
            {"controllerPublicKey", key->public_key},
            {"controllerSignature", ""},
            {"expiresAt", proposal->expires_at},
            {"initialClosure",
             {{"byteCount", 4096}, {"checkpoint", 1}, {"digest", closure}, {"objectCount", 3}}},
            {"intent", std::string(enrollment_consent_intent)},
            {"issuedAt", now},
            {"localApprovingPrincipalId", context->principal_id},
            {"memberId", member_id},
            {"memberRole", role},
            {"proposalDigest", proposal->proposal_digest}};
        auto consent_text = canonical(consent);
        if (!consent_text) {
            return refusal_answer(500, "consent_unwritable");
        }
        // Filled by position, and several members are strings, so a swapped pair could compile
        // unnoticed; keep the order in step with the struct.
        ProtectedProfileEnrollmentIntentBinding binding{
            enrollment_id, context->principal_id, member_id,    proposal->proposal_digest,
            closure,       key->public_key,       *consent_text};
        const LantroveSigningIntent intent =
            issuer->issue_protected_enrollment(*context, key->key_ref, std::move(binding));
        {
            std::lock_guard lock(mutex);
            prepared_intents.push_back({intent.intent_id, enrollment_id, member_id});
        }
        // Two expiries go out: with now at 1,000 the review ends at 1,240, while
        // enrollmentExpiresAt repeats the proposal's own.
        return json_answer(200,
                           {{"contract", enrollment_request_contract_text},
                            {"intent", json::Value::parse(write_signing_intent(intent))},
                            {"review",
                             {{"enrollmentId", enrollment_id},
                              {"memberId", member_id},
                              {"memberRole", "writer"},
                              {"effect", "Lets " + member_id + " write to the protected profile."},
                              {"expiresAt", now + enrollment_review_seconds},
                              {"enrollmentExpiresAt", proposal->expires_at}}}});
    }

    // Keeps the order in which proposals were added and answers an empty array when none is
    // visible. It does not settle workflows; that waits for the next workflow read or start.
    TestReply proposal_list(const RecordedRequest& request) {
        const std::string app_instance = proven_app_instance(request);
        if (!app_instances(app_instance)) {
            return refusal_answer(403, "unknown_app_instance");
        }
        drop_consented();
        std::lock_guard lock(mutex);
        if (auto refused = scripted_refusal()) {
            return *refused;
        }
        json::Value listed = json::Value::array();
        for (const ListedProposal& each : proposals) {
            if (!listed_to(each, app_instance)) {
                continue;
            }
            const HubEnrollmentProposal& p = each.proposal;
            listed.push_back({{"enrollmentId", p.enrollment_id},
                              {"memberId", p.member_id},
                              {"proposalDigest", p.proposal_digest},
                              {"receivedAt", p.received_at},
                              {"expiresAt", p.expires_at}});
        }
        return json_answer(200, {{"contract", enrollment_proposals_contract_text},
                                 {"proposals", std::move(listed)}});
    }
};

// Each handler holds the state by shared pointer, so it stays valid for requests that arrive after
// this object is destroyed.
HubProtectedEnrollment::HubProtectedEnrollment(LocalRemoteServices& services,
                                               AppContextLookup app_instances)
    : state_(std::make_shared<State>()) {
    state_->app_instances = std::move(app_instances);
    services.hub_route(
        "GET", std::string(hub_enrollment_workflow_path),
        [state = state_](const RecordedRequest& r) { return state->workflow_read(r); });
    services.hub_route(
        "POST", std::string(hub_enrollment_workflow_path),
        [state = state_](const RecordedRequest& r) { return state->workflow_start(r); });
    services.hub_route(
        "GET", std::string(hub_enrollment_proposals_path),
        [state = state_](const RecordedRequest& r) { return state->proposal_list(r); });
    services.hub_route(
        "POST", std::string(hub_enrollment_proposals_path),
        [state = state_](const RecordedRequest& r) { return state->preparation(r); });
}

HubProtectedEnrollment::~HubProtectedEnrollment() = default;

// The three values change under one lock, so a preparation copies either the old set or the new
// one, not a mixture.
void HubProtectedEnrollment::serve_preparations(
    HubSigningIntents& intents, std::string actor_origin,
    std::function<std::optional<HubEnrollmentHostKey>(const ActorAppContext&)> host_key) {
    std::lock_guard lock(state_->mutex);
    state_->intents = &intents;
    state_->actor_origin = std::move(actor_origin);
    state_->host_key = std::move(host_key);
}

std::size_t HubProtectedEnrollment::preparations() const {
    return snapshot(*state_, &State::prepared);
}

// The empty owner also keeps the proposal out of settle's test, so it does not hold a workflow
// open.
void HubProtectedEnrollment::add_proposal(HubEnrollmentProposal proposal) {
    std::lock_guard lock(state_->mutex);
    state_->proposals.push_back({{}, std::move(proposal)});
}

void HubProtectedEnrollment::propose_to_each_workflow(std::string member_id) {
    std::lock_guard lock(state_->mutex);
    state_->workflow_members.push_back(std::move(member_id));
}

// Each call draws a new id, so two calls for one member give two separate proposals. The returned
// copy carries the ids a preparation request needs.
HubEnrollmentProposal HubProtectedEnrollment::add_member_proposal(std::string_view member_id) {
    const std::int64_t now = enrollment_unix_now();
    const std::string id = fake_random_hex(16);
    HubEnrollmentProposal proposal{"penr_" + id, std::string(member_id),
                                   "sha256:" + sha256_hex("proposal\n" + id), now,
                                   now + enrollment_day_seconds};
    add_proposal(proposal);
    return proposal;
}

void HubProtectedEnrollment::consent_role(std::string role) {
    std::lock_guard lock(state_->mutex);
    state_->consent_role = std::move(role);
}

// Replaces what is left of an earlier call: 3 followed by 1 refuses one more request. Requests
// turned away for an unknown app instance or a bad body do not use up the count.
void HubProtectedEnrollment::refuse_next(int count, int status) {
    std::lock_guard lock(state_->mutex);
    state_->refusals_left = count;
    state_->refusal_status = status;
}

// Shows the stored record without settling it, so completed appears here only once a workflow read
// or start has worked it out.
std::optional<json::Value>
HubProtectedEnrollment::workflow(std::string_view app_instance_id) const {
    return record_of(*state_, &State::workflows, app_instance_id);
}

std::size_t HubProtectedEnrollment::starts() const {
    return snapshot(*state_, &State::started);
}

} // namespace corvanthel::testing
