/*
 * Answers the hub's enrollment routes from one mutex-guarded state that the route handlers co-own.
 * A request first has its app instance checked, then may meet a scripted refusal, and after that
 * reads or changes the workflows or lists the proposals. Workflows are kept per app instance,
 * while proposals and the refusal budget are shared by all app instances. Tests write proposals
 * and refusals through the public methods and read back workflows and the start count.
 */
#include "hub_protected_enrollment.hpp"

#include <chrono>
#include <map>
#include <mutex>

#include "corvanthel/foundation/validators.hpp"

namespace corvanthel::testing {

namespace {

constexpr std::string_view enrollment_workflow_contract_text =
    "corvanthel.actor-protected-profile-enrollment-workflow.v1";
constexpr std::string_view enrollment_proposals_contract_text =
    "corvanthel.lantrove.protected-profile-enrollment-proposals.v1";
constexpr std::int64_t enrollment_day_seconds = 86'400;

std::int64_t enrollment_unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

struct HubProtectedEnrollment::State {
    mutable std::mutex mutex;
    AppContextLookup app_instances;
    std::vector<HubEnrollmentProposal> proposals;
    std::map<std::string, json::Value, std::less<>> workflows;
    int refusals_left = 0;
    int refusal_status = 0;
    std::size_t started = 0;

    // The refusal scripted for this request, if any; call with the mutex held.
    std::optional<TestReply> scripted_refusal() {
        // One budget serves the three routes: after refuse_next(2, 503), a workflow read and a
        // proposal listing use it up, and the third request is served normally.
        if (refusals_left == 0)
            return std::nullopt;
        --refusals_left;
        return refusal_answer(refusal_status, "refused");
    }

    TestReply workflow_read(const RecordedRequest& request) {
        const std::string app_instance = proven_app_instance(request);
        // Checked before the lock and the refusal budget, so a request from an unknown app
        // instance gets its 403 without using up a scripted refusal.
        if (!app_instances(app_instance))
            return refusal_answer(403, "unknown_app_instance");
        std::lock_guard lock(mutex);
        if (auto refused = scripted_refusal())
            return *refused;
        // Expiry is not looked at here: a lapsed workflow is still returned as stored until a post
        // renews it.
        auto found = workflows.find(app_instance);
        if (found == workflows.end())
            return refusal_answer(404, "no_workflow");
        return json_answer(200, found->second);
    }

    TestReply workflow_start(const RecordedRequest& request) {
        const std::string app_instance = proven_app_instance(request);
        const auto context = app_instances(app_instance);
        if (!context)
            return refusal_answer(403, "unknown_app_instance");
        // The body must be exactly an empty object. Unparsable text, duplicate keys, another JSON
        // type or any member gives 400, and this too happens before a scripted refusal is spent.
        const auto body = json::parse(request.body, {.duplicates = json::Duplicates::Refuse});
        if (!body || !body->is_object() || !body->empty())
            return refusal_answer(400, "invalid_body");
        std::lock_guard lock(mutex);
        if (auto refused = scripted_refusal())
            return *refused;
        // A first start inserts a null value here. The branch below then fills it under the same
        // lock, so no reader sees the null.
        auto& workflow = workflows[app_instance];
        const std::int64_t now = enrollment_unix_now();
        // An open workflow is resumed as it stands; a lapsed or absent one starts anew.
        if (workflow.is_null() || workflow["expiresAt"].get<std::int64_t>() <= now) {
            // The digest depends just on the principal and the app instance, so a renewed workflow
            // keeps its ids and only its expiry moves. The ids use separate stretches of the 64
            // hex digits: 0 to 31 for the enrollment, 32 to 55 for the member.
            const std::string digest = sha256_hex(context->principal_id + "\n" + app_instance);
            workflow = {{"contract", enrollment_workflow_contract_text},
                        {"enrollmentId", "penr_" + digest.substr(0, 32)},
                        {"localMemberId", "member_" + digest.substr(32, 24)},
                        {"state", "pending"},
                        {"expiresAt", now + enrollment_day_seconds}};
        }
        // Resumed workflows count as well as new ones: opening one and posting again gives 2.
        // Refused posts return earlier and are not counted.
        ++started;
        return json_answer(200, workflow);
    }

    TestReply proposal_list(const RecordedRequest& request) {
        if (!app_instances(proven_app_instance(request)))
            return refusal_answer(403, "unknown_app_instance");
        std::lock_guard lock(mutex);
        if (auto refused = scripted_refusal())
            return *refused;
        json::Value listed = json::Value::array();
        // Lists the proposals in the order they were added, without filtering by requester or by
        // expiry.
        for (const HubEnrollmentProposal& p : proposals) {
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
}

HubProtectedEnrollment::~HubProtectedEnrollment() = default;

void HubProtectedEnrollment::add_proposal(HubEnrollmentProposal proposal) {
    std::lock_guard lock(state_->mutex);
    state_->proposals.push_back(std::move(proposal));
}

HubEnrollmentProposal HubProtectedEnrollment::add_member_proposal(std::string_view member_id) {
    // Read once, so the expiry is exactly 86,400 seconds after receipt.
    const std::int64_t now = enrollment_unix_now();
    const std::string id = fake_random_hex(16);
    HubEnrollmentProposal proposal{"penr_" + id, std::string(member_id),
                                   "sha256:" + sha256_hex("proposal\n" + id), now,
                                   now + enrollment_day_seconds};
    // add_proposal takes the mutex itself, so it must not be held here. The proposal is passed as
    // a copy, which leaves the local one intact to return.
    add_proposal(proposal);
    return proposal;
}

void HubProtectedEnrollment::refuse_next(int count, int status) {
    std::lock_guard lock(state_->mutex);
    // Overwrites what is left of an earlier script instead of adding to it; a count of 0 cancels
    // it.
    state_->refusals_left = count;
    state_->refusal_status = status;
}

std::optional<json::Value>
HubProtectedEnrollment::workflow(std::string_view app_instance_id) const {
    std::lock_guard lock(state_->mutex);
    // The map's transparent comparator lets the string_view be looked up without building a
    // string. The caller gets a copy, which later posts do not change.
    auto found = state_->workflows.find(app_instance_id);
    if (found == state_->workflows.end())
        return std::nullopt;
    return found->second;
}

std::size_t HubProtectedEnrollment::starts() const {
    std::lock_guard lock(state_->mutex);
    return state_->started;
}

} // namespace corvanthel::testing
