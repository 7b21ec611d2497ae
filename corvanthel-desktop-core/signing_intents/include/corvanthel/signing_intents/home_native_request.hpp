// Home-native operations: a verified web runtime of the "home" family asks this
// application to open one of eight local screens. The hub's broker request and its
// completion record as this application reads them, the request reference grammar, the
// validation of a claimed request, the answers given to the front end, and the one
// claimed operation the application holds at a time.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"

namespace corvanthel {

enum class HomeNativeLantroveOperation : std::uint8_t {
    HomeLantroveOverview,
    HomeAccountReview,
    HomeAlignmentReview,
    HomeUnlinkReview,
    HomeSessionRevokeReview,
    HomeKeyManagement,
    HomeBackupManagement,
    HomeRestoreManagement,
};

[[nodiscard]] std::string_view wire_name(HomeNativeLantroveOperation operation);
// The host capability a request for the operation must name.
[[nodiscard]] std::string_view required_host_capability(HomeNativeLantroveOperation operation);
// The section of the front end's navigation the operation opens in.
[[nodiscard]] std::string_view destination(HomeNativeLantroveOperation operation);

struct HomeNativeLantroveApplicationIdentity {
    std::string platform;
    std::string application_id;
    std::string signer_identity;
    bool operator==(const HomeNativeLantroveApplicationIdentity&) const = default;
};

struct HomeNativeLantroveRuntimeContext {
    std::string runtime_id;
    std::string runtime_family_id;
    std::string runtime_network_lane_id;
    std::string runtime_origin;
    std::string runtime_persona_id; // may be empty
    bool operator==(const HomeNativeLantroveRuntimeContext&) const = default;
};

inline constexpr std::string_view home_native_request_contract =
    "corvanthel.lantrove.broker-request.v1";
inline constexpr std::string_view home_native_completion_contract =
    "corvanthel.lantrove.home-native-completion.v1";

struct HomeNativeLantroveRequest {
    std::string contract;
    std::string request_id;
    std::string actor_registration_id;
    std::string caller_app_instance_id;
    HomeNativeLantroveApplicationIdentity verified_application_identity;
    std::string intent_id;
    std::string intent_hash;
    std::string required_host_capability;
    std::string requested_key_class;
    HomeNativeLantroveOperation operation_kind{};
    std::string callback_mode;
    std::string state;
    std::string created_at;
    std::string expires_at;
    HomeNativeLantroveRuntimeContext home_runtime_context;
    bool operator==(const HomeNativeLantroveRequest&) const = default;
};

struct HomeNativeLantroveCompletion {
    std::string contract;
    std::string request_id;
    HomeNativeLantroveOperation operation{};
    std::string state;
    std::string consumed_at;
    bool operator==(const HomeNativeLantroveCompletion&) const = default;
};

// Readers of parsed values: every member required, unknown members refused, the array
// form holding exactly the record's fields.
[[nodiscard]] std::expected<HomeNativeLantroveOperation, json::JsonError>
read_home_native_operation(const json::Value& value);
[[nodiscard]] std::expected<HomeNativeLantroveApplicationIdentity, json::JsonError>
read_home_native_application_identity(const json::Value& value);
[[nodiscard]] std::expected<HomeNativeLantroveRuntimeContext, json::JsonError>
read_home_native_runtime_context(const json::Value& value);
[[nodiscard]] std::expected<HomeNativeLantroveRequest, json::JsonError>
read_home_native_request(const json::Value& value);
[[nodiscard]] std::expected<HomeNativeLantroveCompletion, json::JsonError>
read_home_native_completion(const json::Value& value);

// Writers for checking that what was read reads back the same; this application never
// sends these records.
[[nodiscard]] std::string write_home_native_request(const HomeNativeLantroveRequest& request);
[[nodiscard]] std::string
write_home_native_completion(const HomeNativeLantroveCompletion& completion);

// 32 to 104 bytes: "request_" then ASCII letters, digits, "_" or "-".
[[nodiscard]] bool is_home_lantrove_request_ref(std::string_view text);

// Exactly "YYYY-MM-DDThh:mm:ssZ", written as the parsed time would be written.
[[nodiscard]] std::optional<rfc3339::Instant> canonical_actor_timestamp(std::string_view text);

// InvalidBrokerActivation for any failed check, without saying which.
[[nodiscard]] std::expected<void, DesktopCoreError>
validate_home_native_lantrove_request(const HomeNativeLantroveRequest& request,
                                      rfc3339::Instant now);

struct ClaimedHomeNativeOperation {
    std::string request_id;
    HomeNativeLantroveOperation operation{};
    bool operator==(const ClaimedHomeNativeOperation&) const = default;
};

// True when the hub confirms opening exactly the claimed operation.
[[nodiscard]] bool confirms(const HomeNativeLantroveCompletion& completion,
                            const ClaimedHomeNativeOperation& claimed);

struct HomeNativeOperationActivation {
    HomeNativeLantroveOperation operation{};
    std::string destination;
};
struct HomeNativeOperationCompletion {
    HomeNativeLantroveOperation operation{};
    std::string state;
};

[[nodiscard]] HomeNativeOperationActivation activation_for(HomeNativeLantroveOperation operation);
// {"operation":…,"destination":…}, or null when there is nothing to activate.
[[nodiscard]] std::string
write_home_native_activation(const std::optional<HomeNativeOperationActivation>& activation);
[[nodiscard]] std::string
write_home_native_operation_completion(const HomeNativeOperationCompletion& completion);

// The one operation this process has claimed. The lock is held only to look and to
// change, never across a call to the hub, so a claim re-checks on storing.
class PendingHomeNativeOperation {
  public:
    enum class ClaimOutcome : std::uint8_t { Stored, AlreadyClaimed, HeldForAnother };

    [[nodiscard]] std::optional<ClaimedHomeNativeOperation> current() const;
    // Stores the claim when none is held; a claim of the held reference answers the held
    // operation again; any other reference is refused.
    [[nodiscard]] std::pair<ClaimOutcome, std::optional<ClaimedHomeNativeOperation>>
    claim(const ClaimedHomeNativeOperation& claimed);
    // Empties the state when it still holds the completed operation.
    bool complete(const ClaimedHomeNativeOperation& completed);

  private:
    mutable std::mutex mutex_;
    std::optional<ClaimedHomeNativeOperation> claimed_;
};

} // namespace corvanthel
