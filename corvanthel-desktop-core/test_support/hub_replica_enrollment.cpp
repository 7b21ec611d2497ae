/*
 * Serves the replica enrollment POSTs of the local fake hub. The constructor registers one handler
 * per path, and the handlers share one State with the asserted binding, the scripted edits and the
 * recorded bodies. A request is recorded, parsed and given a default answer for its path, which
 * that path's edit may then rewrite before it is sent. Tests reach the same State through edit and
 * bodies, under the mutex that serve takes, so they may call both while requests are running.
 */
#include "hub_replica_enrollment.hpp"

#include "corvanthel/actor_hub/actor_broker_client.hpp"

#include <map>
#include <mutex>

namespace corvanthel::testing {

// The recipient key member is written even when the binding has none, holding a default
// json::Value, so the set of members doesn't vary.
json::Value replica_binding_value(const ReplicaEnrollmentBinding& b) {
    return json::Value{{"actorRef", b.actor_ref},
                       {"origin", b.origin},
                       {"principalId", b.principal_id},
                       {"controllerKey", b.controller_key},
                       {"actorKeyId", b.actor_key_id},
                       {"actorPublicKey", b.actor_public_key},
                       {"actorRegistrationRef", b.actor_registration_ref},
                       {"appInstanceId", b.app_instance_id},
                       {"keyRef", b.key_ref},
                       {"runtimeFamilyId", b.runtime_family_id},
                       {"runtimeNetworkLaneId", b.runtime_network_lane_id},
                       {"replicaSigningKey", b.replica_signing_key},
                       {"replicaRecipientKeySpki", b.replica_recipient_key_spki
                                                       ? json::Value(*b.replica_recipient_key_spki)
                                                       : json::Value()}};
}

struct HubReplicaEnrollment::State {
    // Set before the first route is registered and only read afterwards, so serve uses it without
    // the mutex.
    ReplicaEnrollmentBinding binding;
    mutable std::mutex mutex;
    std::map<std::string, Edit> edits;
    std::map<std::string, std::vector<std::string>> bodies;

    TestReply serve(const std::string& path, const RecordedRequest& request) {
        Edit edit;
        {
            std::lock_guard lock(mutex);
            // Recorded before parsing, so bodies also returns malformed requests, in the order
            // they took the lock.
            bodies[path].push_back(request.body);
            if (auto found = edits.find(path); found != edits.end()) {
                // The edit is copied and run after the lock is released. Run under it, an edit
                // that calls bodies or edit would lock the same mutex twice.
                edit = found->second;
            }
        }
        auto body = json::parse(request.body);
        // This return comes before the edit step, so a script can't change the answer to a
        // malformed body.
        if (!body || !body->is_object()) {
            return {.status = 400, .body = R"({"error":"invalid_request"})"};
        }
        int status = 200;
        json::Value answer;
        if (path == replica_binding_path) {
            answer = {{"contract", replica_binding_assertion_contract},
                      {"challenge", body->value("challenge", "")},
                      {"role", body->value("role", "")},
                      {"binding", replica_binding_value(binding)}};
        } else if (path == replica_issue_path) {
            status = 201;
            answer = {{"contract", replica_enrollment_request_contract},
                      {"intentId", "intent_replica_1"},
                      {"role", body->value("role", "")},
                      {"proposal", body->value("proposal", json::Value::object())}};
        } else if (path == replica_manifest_path) {
            // Echoes the requested sequence: throughSequence 7 gives checkpointSequence 7, and a
            // request without it gives 0.
            answer = {{"descriptorDigest", body->value("descriptorDigest", "")},
                      {"checkpointSequence", body->value("throughSequence", 0ULL)}};
        } else {
            // Of the registered paths, preparation and receipt end up here and share one default
            // answer.
            answer = {{"enrollmentId", "enr_replica_1"}, {"state", "prepared"}};
        }
        std::string raw;
        if (edit) {
            edit(status, answer, raw);
        }
        // Empty raw means the answer is serialized, so an edit can't send an empty body by
        // clearing raw.
        return {.status = status, .body = raw.empty() ? answer.dump() : raw};
    }
};

HubReplicaEnrollment::HubReplicaEnrollment(LocalRemoteServices& services,
                                           ReplicaEnrollmentBinding binding)
    : state_(std::make_shared<State>()) {
    state_->binding = std::move(binding);
    for (std::string_view path : {replica_binding_path, replica_issue_path, replica_prepare_path,
                                  replica_receipt_path, replica_manifest_path}) {
        // The handler owns its path and a share of the state, so it stays usable if the services
        // outlive this object.
        services.hub_route("POST", std::string(path),
                           [state = state_, path = std::string(path)](const RecordedRequest& r) {
                               return state->serve(path, r);
                           });
    }
}

HubReplicaEnrollment::~HubReplicaEnrollment() = default;

void HubReplicaEnrollment::edit(std::string path, Edit edit) {
    std::lock_guard lock(state_->mutex);
    // Replaces an earlier edit for the path; an empty Edit brings the default answer back.
    state_->edits[std::move(path)] = std::move(edit);
}

std::vector<std::string> HubReplicaEnrollment::bodies(const std::string& path) const {
    std::lock_guard lock(state_->mutex);
    // Uses find, so asking about a path with no requests adds no entry. The result is a copy that
    // later requests don't change.
    auto found = state_->bodies.find(path);
    return found == state_->bodies.end() ? std::vector<std::string>{} : found->second;
}

} // namespace corvanthel::testing
