// The review of a reconstruction the hub reports for a prepared replica: the
// manifest must name exactly the retained source and target, their runtime
// and the descriptor asked about, hash to the digest expected, claim a
// complete reconstruction with nothing validated and no restore authorised,
// and count its records consistently. The summary it yields never authorises
// a restore.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/replica_enrollment/replica_binding.hpp"

namespace corvanthel {

inline constexpr std::string_view reconstruction_manifest_contract =
    "corvanthel.actor-replica-reconstruction-manifest.v1";
inline constexpr std::string_view reconstruction_review_domain =
    "corvanthel.lantrove.replica-reconstruction-review.v1";

struct StoreInventory {
    std::uint64_t puts = 0;
    std::uint64_t deletions = 0;
    bool operator==(const StoreInventory&) const = default;
};

struct ReconstructionSummary {
    std::string manifest_digest;
    std::string review_digest;
    std::string source_origin;
    std::string target_origin;
    std::uint64_t checkpoint_sequence = 0;
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
    std::map<std::string, StoreInventory> stores; // byte order of the names
    bool restore_authorized = false;
    bool operator==(const ReconstructionSummary&) const = default;

    // The compact answer for the front end, members in a fixed order.
    [[nodiscard]] std::string answer() const;
};

// "sha256:" and 64 lower-case hex digits.
[[nodiscard]] bool hash_ref(std::string_view text);
// "sha256:" and the hex SHA-256 of the domain, a line feed and the value's canonical text.
[[nodiscard]] std::string domain_hash(std::string_view domain, const json::Value& value);

[[nodiscard]] std::expected<ReconstructionSummary, DesktopCoreError>
prepare_reconstruction_review(std::string_view answer_text, std::string_view descriptor_digest,
                              std::string_view manifest_digest,
                              const ReplicaEnrollmentBinding& source,
                              const ReplicaEnrollmentBinding& target);

} // namespace corvanthel
