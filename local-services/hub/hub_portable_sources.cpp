/*
 * Passes each request through checks in a fixed order and stops at the first that fails: the
 * caller is looked up, the body parsed, its record read and its key signature verified. Only then
 * is an authorization signed, recorded, rewritten by the test's hook if one is set, and sent. The
 * route handler shares ownership of the state, so a request arriving after the front object is
 * gone still finds it.
 */
#include "hub_portable_sources.hpp"

#include "fake_state.hpp"

#include <chrono>
#include <mutex>

#include "corvanthel/actor_hub/portable_source_authorization.hpp"
#include "key_replication_fixtures.hpp"

namespace corvanthel::testing {

namespace kr = corvanthel::key_replication;

// The mutex covers the hook and the issued list, which change while requests run; the lookup, key
// and runtime id are set before the route exists and are read without it.
struct HubPortableSources::State {
    mutable std::mutex mutex;
    AppContextLookup app_instances;
    // Borrowed: sharing State does not keep the key alive, so it has to last as long as the route
    // can be called.
    const crypto::Ed25519KeyPair* actor = nullptr;
    std::string actor_runtime_id;
    Edit edit;
    std::vector<kr::PortableSourceAuthorization> issued;

    // Whether the request's signature proves the key for this instance and invitation.
    static bool proves_possession(const kr::PortableSourceAuthorizationRequest& request,
                                  std::string_view app_instance_id) {
        const auto& jwk = request.source_authorization_key.public_key_jwk;
        const auto x = kr::decode_url_base64_coordinate(jwk.x);
        const auto y = kr::decode_url_base64_coordinate(jwk.y);
        const auto signature = kr::decode_standard_base64(
            request.source_authorization_proof_signature, 64, 64, "proof");
        if (!x || !y || !signature) {
            return false;
        }
        // An uncompressed point is the byte 0x04, then X, then Y: 32-byte coordinates fill bytes 1
        // to 32 and 33 to 64.
        crypto::P256PublicKey point{0x04};
        std::ranges::copy(*x, point.begin() + 1);
        std::ranges::copy(*y, point.begin() + 33);
        const auto proof = kr::binding_proof_text(request.invitation_id, app_instance_id,
                                                  request.source_authorization_key);
        // The key rebuilt from the point has to equal the whole key sent, so members that disagree
        // with the coordinates are refused. An empty proof text stops here, before it is
        // dereferenced.
        return proof && kr::source_key_of(point) == request.source_authorization_key &&
               crypto::p256_verify_message(point, crypto::bytes_of(*proof), *signature);
    }

    TestReply authorize(const RecordedRequest& request) {
        const auto context = app_instances(proven_app_instance(request));
        if (!context) {
            return refusal_answer(403, "unknown_app_instance");
        }
        auto body = json::parse(request.body, {.duplicates = json::Duplicates::Refuse});
        if (!body) {
            return refusal_answer(400, "invalid_json");
        }
        auto asked = kr::authorization_request_record().read(*body);
        if (!asked || asked->contract != kr::authorization_request_contract ||
            !kr::opaque_id(asked->invitation_id, "kri_", 8)) {
            return refusal_answer(400, "invalid_request");
        }
        // The instance id comes from the looked-up caller, not the body, so a signature made for
        // another instance does not verify.
        if (!proves_possession(*asked, context->app_instance_id)) {
            return refusal_answer(403, "invalid_proof_of_possession");
        }
        // One clock reading serves both times, so the lifetime is exact: issued at 12:00:00,
        // expires at 12:05:00.
        const auto now =
            std::chrono::time_point_cast<rfc3339::Nanoseconds>(std::chrono::system_clock::now());
        auto issued_now =
            issue_source_authorization({.invitation_id = asked->invitation_id,
                                        .source_app_instance_id = context->app_instance_id,
                                        .actor_registration_id = context->actor_registration_id,
                                        .identity = {.platform = context->platform,
                                                     .application_id = context->application_id,
                                                     .signer_identity = context->signer_identity},
                                        .key = asked->source_authorization_key,
                                        .issued_at = now,
                                        .expires_at = now + std::chrono::minutes(5)},
                                       *actor, actor_runtime_id);
        // Rendered before the record is moved into the list below.
        json::Value answer = json::to_value(kr::authorization_record().write(issued_now));
        std::lock_guard lock(mutex);
        issued.push_back(std::move(issued_now));
        // The hook runs after recording, so issued() keeps the authorization as signed, whatever
        // the answer becomes. It runs under the mutex and must not lock it again.
        if (edit) {
            edit(answer);
        }
        return json_answer(200, answer);
    }
};

HubPortableSources::HubPortableSources(LocalRemoteServices& services,
                                       AppContextLookup app_instances,
                                       const crypto::Ed25519KeyPair& actor,
                                       std::string actor_runtime_id)
    : state_(std::make_shared<State>()) {
    state_->app_instances = std::move(app_instances);
    state_->actor = &actor;
    state_->actor_runtime_id = std::move(actor_runtime_id);
    services.hub_route("POST", std::string(portable_source_authorizations_path),
                       [state = state_](const RecordedRequest& r) { return state->authorize(r); });
}

HubPortableSources::~HubPortableSources() = default;

void HubPortableSources::edit_answers(Edit edit) {
    replace(*state_, &State::edit, std::move(edit));
}

std::vector<kr::PortableSourceAuthorization> HubPortableSources::issued() const {
    return snapshot(*state_, &State::issued);
}

} // namespace corvanthel::testing
