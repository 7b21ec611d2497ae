// The actor hub's replica enrollment endpoints, served on the local fake hub
// as the hub answers them: a binding assertion signed by the hub's actor key
// for the challenge, role and audience sent; a replica enrollment intent
// issued (201) and attested for the proposal and role sent, readable while
// pending; a preparation accepted only for a pair of approvals that verifies,
// its result and receipt kept per operation; and a reconstruction manifest
// with its digest through the sequence asked. Tests script any answer
// (status and JSON) per path and read back the bodies the hub received.
#pragma once

#include "corvanthel/actor_hub/replica_exchange.hpp"
#include "corvanthel/foundation/json.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "remote_services.hpp"

namespace corvanthel::testing {

inline constexpr std::string_view replica_enrollment_request_contract =
    "corvanthel.lantrove.replica-enrollment-request.v1";
// Switches of the local hub, answered without a proof: a POST of
// {"operation": "sha256:…", "lifecycle": "revoked" or "expired"} to the first
// makes that accepted preparation's later results report the lifecycle (409
// once it has moved to another); a
// POST of {"stores": {NAME: {"puts": N, "deletions": N}, …}} to the second
// sets the stores later manifests report; a POST of {"path": "/actor/…"}
// to the third loses the hub's next answer on that replica path (lose_answers).
inline constexpr std::string_view replica_lifecycle_switch_path =
    "/local/replica-preparations/lifecycle";
inline constexpr std::string_view replica_stores_switch_path =
    "/local/replica-reconstruction/stores";
inline constexpr std::string_view replica_lose_answer_switch_path =
    "/local/replica-enrollment/lose-answer";

class HubReplicaEnrollment {
  public:
    // `binding` is what the hub asserts for this app instance; its actor key
    // is derived from `actor_seed` (the binding's `actorPublicKey` should be
    // that key's for assertions and intents to verify).
    HubReplicaEnrollment(LocalRemoteServices& services, ReplicaEnrollmentBinding binding,
                         std::array<std::uint8_t, 32> actor_seed = {});
    // The binding asserted for whichever app instance the request proves, in
    // the role and runtime it asks for; none answers 404. Intents are issued
    // for the requester's binding, and a preparation is accepted only from
    // the installation one of its candidates names, under that binding.
    using RequesterBinding = std::function<std::optional<ReplicaEnrollmentBinding>(
        const RecordedRequest& request, const json::Value& body)>;
    HubReplicaEnrollment(LocalRemoteServices& services, RequesterBinding bindings,
                         std::array<std::uint8_t, 32> actor_seed);
    ~HubReplicaEnrollment();
    HubReplicaEnrollment(const HubReplicaEnrollment&) = delete;
    HubReplicaEnrollment& operator=(const HubReplicaEnrollment&) = delete;

    // Rewrites the status and answer of that path's later requests; the answer
    // is written compactly, or sent as `raw` text when the edit sets it.
    using Edit = std::function<void(int& status, json::Value& answer, std::string& raw)>;
    void edit(std::string path, Edit edit);

    // The next `count` requests to `path` are handled as usual, but their
    // answers are lost on the way: the installation gets a gateway's 502.
    void lose_answers(std::string path, int count = 1);

    [[nodiscard]] std::vector<std::string> bodies(const std::string& path) const;
    // The id of the n-th intent this hub issues, counted from 1.
    [[nodiscard]] std::string intent_id(int n) const;

    // The answer the hub gives a POST to `path` with `body`, as if it had been
    // sent (recorded, scripted edits applied).
    [[nodiscard]] TestReply respond(std::string_view path, std::string body);

    // The lifecycle later results of that operation report ("revoked",
    // "expired"); false when no preparation of that operation was accepted.
    // A lifecycle moves only forward: once moved, it stays (false, unchanged).
    bool set_lifecycle(const std::string& operation_digest, std::string lifecycle);
    // The two installations a manifest names; by default those of the last
    // preparation accepted.
    void set_reconstruction(ReplicaEnrollmentBinding source, ReplicaEnrollmentBinding target);
    // The stores later manifests report, name to puts and deletions; the
    // manifest's record count is their sum.
    struct StoreCounts {
        std::uint64_t puts = 0;
        std::uint64_t deletions = 0;
    };
    void set_reconstruction_stores(std::map<std::string, StoreCounts> stores);
    // From now on this hub's replica answers are stamped `by` later than the
    // computer's clock reads, as if that much time had passed; the
    // installations it answers must read their clocks as far ahead.
    void run_ahead(std::chrono::seconds by);
    // The two switches' answers to a request body, and their routes on the
    // services' hub, which must not outlive this hub.
    [[nodiscard]] TestReply switch_lifecycle(std::string_view request_body);
    [[nodiscard]] TestReply switch_stores(std::string_view request_body);
    [[nodiscard]] TestReply switch_lose_answer(std::string_view request_body);
    void serve_switches(LocalRemoteServices& services);
    // The digest of the manifest the hub answers for that descriptor and sequence.
    [[nodiscard]] std::string manifest_digest(const std::string& descriptor_digest,
                                              std::uint64_t sequence) const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// The binding's members as the hub writes them.
[[nodiscard]] json::Value replica_binding_value(const ReplicaEnrollmentBinding& binding);

} // namespace corvanthel::testing
