// Feeds arbitrary bytes to the readers of replica documents: the strict
// reader must agree with its bounded entry point, what it accepts must read
// back from its canonical text to the same value, and the proposal, request,
// approval and expectation readers must refuse without crashing.
#include "corvanthel/replica_enrollment/replica_expectation.hpp"
#include "corvanthel/replica_enrollment/replica_json.hpp"
#include "corvanthel/replica_enrollment/replica_proposal.hpp"
#include "corvanthel/replica_enrollment/replica_review.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanthel;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = replica::read_unique_json(text);
    auto bounded = replica::parse(text);
    if (bounded && !value) {
        __builtin_trap();
    }
    if (value) {
        auto again = replica::read_unique_json(replica::canonical(*value));
        if (!again || !json::same_value(*again, *value)) {
            __builtin_trap();
        }
        (void)read_replica_binding_expectation(*value);
        (void)read_replica_enrollment_binding(*value);
    }
    const rfc3339::Instant now = rfc3339::parse("2026-03-01T12:00:00Z")->instant;
    (void)parse_replica_enrollment_proposal(text, now);
    ReplicaEnrollmentBinding binding;
    binding.actor_ref = "actor-a";
    binding.origin = "https://hub-a.replica.example";
    binding.principal_id = "principal-a";
    binding.app_instance_id = "desktop-instance-a";
    (void)prepare_replica_enrollment(text, binding, now);
    (void)verify_replica_enrollment_approval(text, binding, now);
    return 0;
}
