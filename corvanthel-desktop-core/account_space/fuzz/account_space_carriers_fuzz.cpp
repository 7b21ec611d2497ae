// Feeds arbitrary bytes to the account-space carrier readers (files another
// member's computer wrote) and to the readers of the hub's partition and
// self-unlink answers. A review that reads has its digests recomputed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvanthel/account_space/partition_records.hpp"
#include "corvanthel/account_space/self_unlink_records.hpp"
#include "corvanthel/foundation/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanthel;
    using namespace corvanthel::account_space;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto carrier = read_review_carrier(bytes)) {
        (void)carrier->reviewed_scope.is_valid();
        (void)partition_digest_of(carrier->reviewed_scope);
        for (const auto& group : carrier->reviewed_scope.groups) {
            (void)group_membership_digest(group);
        }
    }
    (void)read_consent_carrier(bytes);
    auto value = json::parse(bytes);
    if (!value) {
        return 0;
    }
    (void)read_partition_consent(*value);
    (void)read_partition_receipt(*value);
    (void)read_partition_operation_status(*value);
    (void)read_unlink_review(*value);
    (void)read_unlink_receipt(*value);
    (void)read_unlink_operation_status(*value);
    return 0;
}
