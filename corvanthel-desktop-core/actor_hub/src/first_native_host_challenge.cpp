#include "corvanthel/actor_hub/first_native_host_challenge.hpp"

namespace corvanthel {

json::OrderedValue write_host_key(const FirstNativeLantroveHostKey& key) {
    json::OrderedValue value = json::OrderedValue::object();
    value["algorithm"] = key.algorithm;
    value["custodyClass"] = key.custody_class;
    value["publicKey"] = key.public_key;
    value["userPresenceRequired"] = key.user_presence_required;
    return value;
}

json::OrderedValue write_presence_request(const FirstNativeLantroveHostPresenceRequest& request) {
    json::OrderedValue value = json::OrderedValue::object();
    value["contract"] = request.contract;
    value["activationIntent"] = request.activation_intent;
    value["actorRealm"] = request.actor_realm;
    value["principalId"] = request.principal_id;
    value["actorRegistrationId"] = request.actor_registration_id;
    value["platform"] = request.platform;
    value["applicationId"] = request.application_id;
    value["appInstanceId"] = request.app_instance_id;
    value["installationPublicKey"] = request.installation_public_key;
    value["hostKey"] = write_host_key(request.host_key);
    return value;
}

} // namespace corvanthel
