// What the command walks share: session sources aimed at one run of the local
// services, the account list naming the account a newcomer's link stored, a ready
// signing host at the hub, and a key request.
#pragma once

#include <string>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/linked_session/session_credential.hpp"
#include "hub_native_host.hpp"
#include "linked_session_fixture.hpp"
#include "remote_services.hpp"
#include "session_fakes.hpp"

namespace corvanthel::app::testing {

inline void aim_at(FakeSessionSources& sources,
                   corvanthel::testing::LocalRemoteServices& services) {
    sources.binding.actor.base_url = services.hub_server().origin();
    sources.binding.vidudovu.base_url = services.auth_server().origin();
    sources.trust_ = services.trust();
}

// After the link: the account service lists the stored session's account as the
// selected one; answers that session.
inline DesktopLinkedSession list_linked_account(FakeSessionSources& sources) {
    auto session = load_linked_session_from_store(sources.store_, test::app_id,
                                                  sources.service->caller.app_instance_id,
                                                  test::verified_identity())
                       .value();
    auto account = account_summary("dacc_1", true, true, session.actor_registration_id);
    account["actorAccountSpaceId"] = session.account_space_id;
    account["actorAccountSpaceRevision"] = session.account_space_revision;
    sources.service->accounts = json::Value::array({account});
    return session;
}

// A host key the hub can hold for an app instance, in its x9.63 text form.
inline std::string fresh_host_key() {
    return "p256:x963:" + encoding::base64_encode(
                              crypto::p256_public_key(crypto::p256_generate().value()).value());
}

inline corvanthel::testing::HubNativeHost::Host ready_host() {
    return {fresh_host_key(), "pk_desktop_host", "ready"};
}

inline json::Value walk_key_request(std::string label) {
    return {{"label", std::move(label)},
            {"network", "testnet"},
            {"keyType", "payment"},
            {"category", "signin"},
            {"role", "identity"}};
}

} // namespace corvanthel::app::testing
