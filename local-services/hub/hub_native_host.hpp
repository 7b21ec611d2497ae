// The hub's record of one app instance as a signing host, kept in step with
// the first native host activation and the signing intents served beside it:
// no host (404) until an activation is accepted, then "binding_required" for
// the activated key, then "ready" with the key reference once a public-key
// binding of that key was consumed. Beside it, the device account's signed
// registry record, missing (404) until the device was enrolled. Tests move
// the host by hand and read back what the hub saw.
#pragma once

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/linked_session/linked_session.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_state.hpp"
#include "hub_first_native_host.hpp"
#include "hub_signing_intents.hpp"
#include "remote_services.hpp"

namespace corvanthel::testing {

class HubNativeHost {
  public:
    HubNativeHost(LocalRemoteServices& services, ActorAppContext context,
                  HubFirstNativeHost& activations, HubSigningIntents& intents);
    // One host and device account per app instance the request's proof names,
    // as the lookup knows it; the registry records are signed with the actor
    // key of `intents`, so that an account service trusting it takes them.
    HubNativeHost(LocalRemoteServices& services, AppContextLookup contexts,
                  HubFirstNativeHost& activations, HubSigningIntents& intents);
    ~HubNativeHost();
    HubNativeHost(const HubNativeHost&) = delete;
    HubNativeHost& operator=(const HubNativeHost&) = delete;

    // The host as the hub holds it; nothing while it knows none.
    struct Host {
        std::string public_key;
        std::optional<std::string> key_ref;
        std::string state;
    };
    void set_host(std::optional<Host> host);
    [[nodiscard]] std::optional<Host> host() const;
    // The same for one app instance of a lookup.
    void set_host_for(const std::string& app_instance_id, std::optional<Host> host);
    [[nodiscard]] std::optional<Host> host_for(const std::string& app_instance_id) const;
    // The status answered for reads while no host is known (404 or 403).
    void set_absent_status(int status);
    // Runs on each host read and may change what that read is answered.
    void on_read(std::function<void(std::optional<Host>&)> hook);
    // The device the hub records for a host no linked session names
    // ("device-local-1", the one the signing intents name as trusted).
    [[nodiscard]] const std::string& device_id() const;

    // The key reference of the app instance's host while it is ready.
    [[nodiscard]] std::optional<std::string> ready_key_ref(const ActorAppContext& context) const;

    [[nodiscard]] std::size_t host_reads() const;
    [[nodiscard]] std::vector<std::string> enrollment_bodies() const;
    // The device an app instance's linked session names, which its enrollment at
    // the hub also goes by; registry records then list both as the instance's
    // enrollment hosts, beside the instance itself.
    void set_session_devices(SessionDevices devices);
    // The device account the app instance's last enrollment named; none before one.
    [[nodiscard]] std::optional<std::string>
    device_account_id(std::string_view app_instance_id) const;

    // The actor that signs the registry records served on another hub; the
    // key outlives the routes.
    struct RecordSigner {
        std::string runtime_id;
        std::string key_id;
        const crypto::Ed25519KeyPair* key = nullptr;
    };
    // The registry records served on another hub as well (a recovery route's
    // replacement actor), for the app instances its proofs name, signed by
    // that hub's own actor as the release names it for the route.
    void serve_registry_records(LocalRemoteServices& other, RecordSigner signer);

  private:
    void install(LocalRemoteServices& services);
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace corvanthel::testing
