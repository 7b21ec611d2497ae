/*
 * Keeps one credential record per app instance in memory and moves it one way, from not_enrolled
 * to active to revoked. A post goes through act, which finds the app instance, checks the body,
 * changes the record under the mutex and hands it to witness_of, which turns it into the status
 * answer. The route holds its own shared pointer to the state, so the records live as long as the
 * route does.
 */
#include "hub_credential_witnesses.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "corvanthel/device_account_records/protected_credential_status.hpp"

namespace corvanthel::testing {

namespace {

struct WitnessedCredential {
    std::string status = "not_enrolled";
    // Counts changes of status: 0 before enrollment, 1 once enrolled, 2 once revoked.
    std::int64_t revision = 0;
    std::int64_t witnessed_at = 0;
};

std::int64_t witness_unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Each enrollment or revocation raises the credential's revision; a revocation
// lays its tombstone at that revision, which is also the floor from then on.
ProtectedNativeCredentialStatus witness_of(const WitnessedCredential& credential,
                                           const ActorAppContext& context) {
    ProtectedNativeCredentialStatus witness;
    witness.contract_family = "actor-protected-native-credential-witness-status";
    witness.contract_version = "1";
    witness.status = credential.status;
    witness.authority_configured = true;
    // A credential that was never enrolled leaves the revisions, floors and witness time as the
    // struct initializes them.
    if (credential.status == "not_enrolled") {
        return witness;
    }
    const bool revoked = credential.status == "revoked";
    witness.credential_revision = credential.revision;
    // Raises an account space revision of 0 to 1 and passes on higher ones, so 0 gives 1 and 5
    // stays 5.
    witness.account_space_revision =
        static_cast<std::int64_t>(std::max<std::uint64_t>(context.account_space_revision, 1));
    witness.account_space_current = true;
    // Active at revision 1, the security floor is 1 and the tombstone floor 0; revoked at revision
    // 2, both are 2.
    witness.security_floor = credential.revision;
    witness.tombstone_floor = revoked ? credential.revision : 0;
    witness.witnessed_at = credential.witnessed_at;
    return witness;
}

} // namespace

struct HubCredentialWitnesses::State {
    AppContextLookup app_instances;
    std::mutex mutex;
    std::map<std::string, WitnessedCredential> credentials; // by app instance

    TestReply act(const RecordedRequest& request) {
        const auto context = app_instances(proven_app_instance(request));
        if (!context) {
            return refusal_answer(404, "unknown_app_instance");
        }
        const auto body = json::parse(request.body, {.duplicates = json::Duplicates::Refuse});
        const json::Value* action = body ? json::member(*body, "action") : nullptr;
        // Only an object whose sole member is a string action passes; a repeated name is already
        // refused by the parser.
        if (!body || !body->is_object() || body->size() != 1 || action == nullptr ||
            !action->is_string()) {
            return refusal_answer(400, "invalid_body");
        }
        const std::string word = action->get<std::string>();
        std::lock_guard lock(mutex);
        // The first well-formed post creates a not_enrolled record, so a status query needs no
        // case of its own.
        WitnessedCredential& credential = credentials[context->app_instance_id];
        if (word == "enroll") {
            if (credential.status == "revoked") {
                return refusal_answer(409, "credential_revoked");
            }
            // Enrolling an active credential changes nothing, so a repeated post is answered 200
            // with the same revision and witness time.
            if (credential.status == "not_enrolled") {
                credential = {"active", credential.revision + 1, witness_unix_now()};
            }
        } else if (word == "revoke") {
            if (credential.status == "not_enrolled") {
                return refusal_answer(409, "credential_not_enrolled");
            }
            // A second revocation likewise keeps the revision and time of the first.
            if (credential.status == "active") {
                credential = {"revoked", credential.revision + 1, witness_unix_now()};
            }
        } else if (word != "status") {
            return refusal_answer(400, "unknown_action");
        }
        return {.status = 200,
                .body =
                    *write_protected_native_credential_status(witness_of(credential, *context))};
    }
};

HubCredentialWitnesses::HubCredentialWitnesses(LocalRemoteServices& services,
                                               AppContextLookup app_instances)
    : state_(std::make_shared<State>()) {
    state_->app_instances = std::move(app_instances);
    services.hub_route(
        "POST", std::string(hub_credential_witnesses_path),
        [state = state_](const RecordedRequest& request) { return state->act(request); });
}

HubCredentialWitnesses::~HubCredentialWitnesses() = default;

} // namespace corvanthel::testing
