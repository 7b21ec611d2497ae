// Local fakes of the two remote services: the vidudovu auth host and the actor
// hub, each on its own HTTPS origin of 127.0.0.1, both certified by one CA. They
// keep state (challenges, sessions, proofs) and check what the real services
// would: the admission proof of work, the gateway key's signature over each
// gateway text, the bearer token and routing header of a proof request, and
// on every hub request a proof bound to its method, path and body digest,
// used once. Tests script them per case (answers rewritten, routes replaced)
// and read back what they saw. Later exchanges add their routes here. Served
// under names, the origins use domain names that builds with the tests map
// onto 127.0.0.1 (test_hosts_variable), for rules that refuse an address.
#pragma once

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/https_client.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/url.hpp"
#include "corvanthel/gateway_enrollment/device_native.hpp"
#include "corvanthel/linked_session/linked_session.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "https_test_server.hpp"

namespace corvanthel::testing {

inline constexpr std::string_view desktop_proof_contract =
    "corvanthel.vidudovu.lantrove-desktop-proof.v1";

// What the auth host issues for one linked app instance.
struct IssuedSession {
    std::string app_instance_id;
    std::string app_instance_public_key;
    std::string access_token;
    std::optional<std::string> routing_attestation;
    std::string principal_id;
};

// One hub request as the hub judged its proof.
struct HubProofCheck {
    std::string method;
    std::string target;
    bool accepted = false;
    std::string reason; // why it was refused; empty when accepted
};

// A gateway signature (padded base64 DER) over the text, checked against the
// "p256:x963:" key text, as both services check it.
[[nodiscard]] bool gateway_signature_holds(std::string_view public_key_text, std::string_view text,
                                           std::string_view signature_b64);
// Fresh random bytes as lower-case hex, for ids the fakes make up.
[[nodiscard]] std::string fake_random_hex(std::size_t size);
// {"error": code} with the given status.
[[nodiscard]] TestReply refusal_answer(int status, std::string_view code);
// A string member's text; empty when missing or of another type.
[[nodiscard]] std::string text_member(const json::Value& object, std::string_view name);
// A JSON reply with the given status.
[[nodiscard]] TestReply json_answer(int status, const json::Value& value);

// Unpadded URL-safe base64, and that of fresh random bytes.
[[nodiscard]] std::string b64u(crypto::Bytes bytes);
[[nodiscard]] std::string random_b64u(std::size_t size);
// The routing attestation the auth host issues with a bearer token.
[[nodiscard]] std::string routing_attestation_for(std::string_view token);

// The app instance a hub request's proof header names; empty when it names none.
// Only meaningful once the hub has accepted the proof.
[[nodiscard]] std::string proven_app_instance(const RecordedRequest& request);

// The app instance a service linked, by its id; none for one it does not know.
// Fakes given one serve every app instance the auth host linked, instead of a
// context fixed by the test.
using AppContextLookup = std::function<std::optional<ActorAppContext>(std::string_view)>;

class VidudovuRoads;
class EnvGuard;

// The domain names the two services may be served under.
struct ServedNames {
    std::string auth = "auth.corvanthel.test";
    std::string hub = "hub.corvanthel.test";
};

class LocalRemoteServices {
  public:
    using HubHandler = std::function<TestReply(const RecordedRequest&)>;

    LocalRemoteServices() : LocalRemoteServices(std::nullopt) {}
    // Served under `names`: the urls use them, and this process maps them onto
    // the servers (test_hosts_variable) while the services live.
    explicit LocalRemoteServices(const std::optional<ServedNames>& names);
    // Two more services whose certificates come from `ca_of`'s CA, so that
    // one root trusts all four.
    LocalRemoteServices(const LocalRemoteServices& ca_of, int /*same_ca*/);
    ~LocalRemoteServices();
    LocalRemoteServices(const LocalRemoteServices&) = delete;
    LocalRemoteServices& operator=(const LocalRemoteServices&) = delete;

    [[nodiscard]] Url auth_url() const;
    [[nodiscard]] Url hub_url() const;
    // The value of test_hosts_variable that reaches both services under their
    // names; empty when they are served on 127.0.0.1.
    [[nodiscard]] std::string test_hosts() const;
    // The one root that trusts both services.
    [[nodiscard]] TrustRoots trust() const;
    [[nodiscard]] const std::string& ca_pem() const;
    // The key the auth host signs proofs with, and its id: what a hub trusts.
    [[nodiscard]] std::string proof_key_id() const;
    [[nodiscard]] crypto::Ed25519PublicKey proof_public_key() const;

    // The browser, invitation, refresh and method-removal exchanges of the auth host.
    [[nodiscard]] VidudovuRoads& roads();

    // Raw servers, for replies the fakes do not make (stalls, odd lengths).
    [[nodiscard]] HttpsTestServer& auth_server() { return *auth_; }
    [[nodiscard]] HttpsTestServer& hub_server() { return *hub_; }

    // --- scripting -------------------------------------------------------------------------
    // The access token of the next device-native session (random when unset).
    void issue_next_token(std::string token);
    // How long a challenge is valid, from the moment it is issued (default 120 s).
    void set_challenge_lifetime(std::chrono::nanoseconds lifetime);
    // Rewrites the next challenges before they are sent (after they are remembered).
    void edit_challenges(std::function<void(DeviceNativeChallenge&)> edit);
    // Rewrites the session bootstrap answers before they are sent.
    void edit_session_answers(std::function<void(DeviceNativeSessionBootstrap&)> edit);
    // Rewrites the proof answers (the whole JSON object) before they are sent.
    void edit_proof_answers(std::function<void(json::Value&)> edit);
    // The runtime families granted (default "home").
    void set_runtime_families(std::vector<std::string> families);
    // Whether sessions carry a routing attestation and a device credential id
    // (default both).
    void set_session_extras(bool routing_attestation, bool device_credential_id);

    // A hub endpoint, answered only after the request's proof is accepted.
    void hub_route(std::string method, std::string path, HubHandler handler);
    void hub_reply(std::string method, std::string path, TestReply reply);
    // Hub paths below `prefix` that no exact route takes, proof checked first.
    void hub_route_below(std::string method, std::string prefix, HubHandler handler);

    // A session the auth host issues for another road (alignment, device
    // account): a fresh token, with a routing attestation when sessions carry
    // one. Proof requests with its token are then honoured.
    IssuedSession issue_session(std::string app_instance_id, std::string public_key,
                                std::string principal_id);
    // A session another service issued on this auth host's behalf, honoured
    // from now on exactly as given.
    void honour_session(IssuedSession session);

    // --- what the services saw -------------------------------------------------------------
    [[nodiscard]] std::vector<IssuedSession> sessions() const;
    [[nodiscard]] std::vector<HubProofCheck> hub_proof_checks() const;
    [[nodiscard]] std::size_t proofs_issued() const;

    // Checks a proof header value for a request, as the hub does; empty when
    // accepted, else why not. Marks the proof used.
    [[nodiscard]] std::string check_proof(std::string_view header, std::string_view method,
                                          std::string_view target, std::string_view body);

  private:
    struct State;
    explicit LocalRemoteServices(std::unique_ptr<HttpsTestServer> auth,
                                 std::optional<std::string> hub_name = std::nullopt);
    void install_auth_routes();
    std::unique_ptr<HttpsTestServer> auth_;
    std::unique_ptr<HttpsTestServer> hub_;
    std::unique_ptr<State> state_;
    std::unique_ptr<VidudovuRoads> roads_;
    std::unique_ptr<EnvGuard> hosts_env_;
};

} // namespace corvanthel::testing
