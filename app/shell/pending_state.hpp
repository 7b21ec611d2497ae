// The process-wide pending state that the native entry routes (launch
// arguments, opened links, later launches) hand to the commands the page calls.
// Each record is one lock around one value. A holder that leaves by an
// exception breaks the record for good: every later user is told it is
// unavailable, and nothing repairs it.
#pragma once

#include <chrono>
#include <deque>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "corvanthel/foundation/broker_activation.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/installation_integrity/broker_installation.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "corvanthel/signing_intents/home_native_request.hpp"
#include "shell/launch_arguments.hpp"

namespace corvanthel::app {

struct RecordUnavailable {};

template <class T> class PendingRecord {
  public:
    PendingRecord() = default;
    explicit PendingRecord(T initial) : value_(std::move(initial)) {}
    PendingRecord(const PendingRecord&) = delete;
    PendingRecord& operator=(const PendingRecord&) = delete;

    // Runs `use` on the value under the lock. An exception from `use` marks the
    // record broken and passes on.
    template <class F>
    auto with(F&& use) -> std::expected<std::invoke_result_t<F, T&>, RecordUnavailable> {
        std::lock_guard lock(mutex_);
        if (broken_) {
            return std::unexpected(RecordUnavailable{});
        }
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<F, T&>>) {
                use(value_);
                return {};
            } else {
                return use(value_);
            }
        } catch (...) {
            broken_ = true;
            throw;
        }
    }

  private:
    std::mutex mutex_;
    T value_{};
    bool broken_ = false;
};

// Values whose shapes belong to features built elsewhere are kept as the JSON
// their owners write.
using PendingNativeWebSignin = PendingRecord<std::optional<std::string>>;
// The longest a web sign-in request may live: an envelope whose expiry is
// further off than this is refused.
inline constexpr std::chrono::seconds web_signin_longest_lifetime{240};
// What is known of the pending web sign-in request besides its id: the origin
// that names it once it ends (empty until an envelope of it is read), and the
// instant after which it ends whatever vidudovu answers. Until an envelope is
// read that instant is the one its link was taken at plus the longest
// lifetime, so a request nothing could be read of still gives way.
struct SeenWebSigninEnvelope {
    std::string request_id;
    std::string target_origin;
    rfc3339::Instant ends_at;

    [[nodiscard]] static SeenWebSigninEnvelope taken(std::string request_id, rfc3339::Instant at) {
        return {std::move(request_id), "", at + web_signin_longest_lifetime};
    }
    // The one rule of the commands and the shell: whether request `id` can no
    // longer be settled at `now`.
    [[nodiscard]] bool ended(std::string_view id, rfc3339::Instant now) const {
        return request_id == id && ends_at <= now;
    }
};
using SeenNativeWebSignin = PendingRecord<std::optional<SeenWebSigninEnvelope>>;
using PendingDirectNavigation = PendingRecord<std::optional<std::string>>;
using PendingBrokerActivation = PendingRecord<std::optional<BrokerActivation>>;
using PendingPrivateObjectFile = PendingRecord<std::optional<std::filesystem::path>>;
using PendingAccountSpaceUnlinkReview = PendingRecord<std::optional<json::Value>>;
using PendingAccountSpacePartitionReview = PendingRecord<std::optional<json::Value>>;
using PendingHomeNativeOperation = PendingRecord<std::optional<ClaimedHomeNativeOperation>>;
using ForegroundActivationReplay = PendingRecord<BrokerActivationReplayWindow>;
// Whether a link of the scheme came that the application does not open, so the
// page can say so once.
using PendingUnknownLink = PendingRecord<bool>;
// The request that was waiting when a web sign-in link with another request
// was refused, so the page can say which one to answer first.
using PendingRefusedWebSignin = PendingRecord<std::optional<std::string>>;

// The records, in registration order. Lock order where two are held:
// foreground_replay before broker_activation, web_signin before web_signin_seen.
struct PendingState {
    PendingNativeWebSignin web_signin;
    SeenNativeWebSignin web_signin_seen;
    PendingDirectNavigation direct_navigation;
    PendingBrokerActivation broker_activation;
    PendingPrivateObjectFile private_object_file;
    PendingAccountSpaceUnlinkReview account_space_unlink_review;
    PendingAccountSpacePartitionReview account_space_partition_review;
    PendingHomeNativeOperation home_native_operation;
    ForegroundActivationReplay foreground_replay;
    PendingUnknownLink unknown_link;
    PendingRefusedWebSignin refused_web_signin;

    PendingState() = default;
    // The first four and the unknown link seeded from the launch, a web sign-in
    // request as taken at `launched_at`, the others absent or empty.
    explicit PendingState(const LaunchActivations& launch,
                          rfc3339::Instant launched_at = current_instant())
        : web_signin(launch.web_signin_request_id),
          web_signin_seen(launch.web_signin_request_id
                              ? std::optional(SeenWebSigninEnvelope::taken(
                                    *launch.web_signin_request_id, launched_at))
                              : std::nullopt),
          direct_navigation(launch.direct_destination), broker_activation(launch.broker_activation),
          private_object_file(launch.private_object_file), unknown_link(launch.unknown_link) {}
};

} // namespace corvanthel::app
