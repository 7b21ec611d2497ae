// The files the user carries between the two machines of a replica pairing:
// first the peer candidates, later the signed approvals. Each account has a
// candidate folder and an approval folder under the private journal root;
// this installation writes its own file there under a fresh random name, and
// the other installation's copied-in files are found and read there by name.
// Every file holds the carrier frames of its payload. Every failure is one
// fixed sentence: the busy one while another operation keeps the folder's lock
// past a short wait, one naming the file where a file breaks the carrier file
// rule or an approval's signature does not verify, the unavailable one
// otherwise.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/shared/session_clients.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/replica_enrollment/replica_binding.hpp"
#include "corvanthel/replica_enrollment/replica_review.hpp"
#include "corvanthel/replica_peer_consent/peer_candidate.hpp"

namespace corvanthel::app {

inline constexpr std::string_view replica_carrier_unavailable =
    "Native replica candidate file is unavailable or invalid";
// Another operation holds the folder's lock beyond the wait for it.
inline constexpr std::string_view replica_carrier_busy =
    "The carrier folder is busy with another operation. Try again.";
inline constexpr std::chrono::milliseconds replica_carrier_lock_wait{2000};
inline constexpr std::size_t replica_carrier_file_limit = 524'288;
inline constexpr std::size_t replica_carrier_entry_limit = 64;
inline constexpr std::string_view replica_carrier_suffix = ".corvanthel-replica.json";

enum class ReplicaCarrierKind : std::uint8_t { Candidate, Approval };

// One carrier file of an account folder as it lies there: when it came into
// the folder, in Unix milliseconds (its status change time: a copy or a move
// sets it, and no copying tool brings it along from the other computer), and
// its payload, empty where its frames do not decode (a file still being
// copied in, or one that is not a carrier of this kind).
struct ReplicaCarrierArrival {
    std::string name;
    std::int64_t arrived_at = 0;
    std::string payload;
};

// A folder's listing: its carrier names and the number of entries of any name
// it holds, which the limit counts.
struct ReplicaCarrierListing {
    std::size_t entries = 0;
    std::vector<std::string> names;
};

// The same with each carrier file as it came in.
struct ReplicaCarrierArrivals {
    std::size_t entries = 0;
    std::vector<ReplicaCarrierArrival> files;
};

class ReplicaFiles {
  public:
    // The account's folder of that kind under the installed root, once the
    // root opens completely at `at` and the scope is 64 lower-case hex digits.
    [[nodiscard]] static SessionResult<ReplicaFiles>
    for_account(ReplicaCarrierKind kind, std::string_view account_scope, rfc3339::Instant at);
    // The same under a root already verified by the caller.
    [[nodiscard]] static SessionResult<ReplicaFiles>
    under_root(ReplicaCarrierKind kind, std::filesystem::path root, std::string_view account_scope);

    // Creates the kind folder and the account folder where missing.
    [[nodiscard]] SessionResult<void> prepare_directory() const;
    // The carrier names in the account folder, in byte order.
    [[nodiscard]] SessionResult<std::vector<std::string>> list() const;
    // The same names with the folder's count of entries.
    [[nodiscard]] SessionResult<ReplicaCarrierListing> listing() const;
    // The same files, newest first (in byte order among equals), each read
    // under the one lock of the listing.
    [[nodiscard]] SessionResult<ReplicaCarrierArrivals> arrivals() const;
    // The account folder's path as the user is shown it.
    [[nodiscard]] std::string directory() const;
    // The path of a file in the account folder as text; a path that is not
    // UTF-8 would be shown as another one, so it is refused.
    [[nodiscard]] SessionResult<std::string> file_path(std::string_view name) const;

    // A copied-in candidate file: its payload and the preview of the candidate.
    [[nodiscard]] SessionResult<std::pair<std::string, PeerCandidatePreview>>
    read(std::string_view name, rfc3339::Instant at) const;
    // Writes a valid, unexpired candidate into a new file; its name.
    [[nodiscard]] SessionResult<std::string> export_candidate(std::string_view candidate,
                                                              rfc3339::Instant at) const;
    [[nodiscard]] SessionResult<std::pair<std::string, ReplicaEnrollmentReview>>
    read_approval(std::string_view name, const ReplicaEnrollmentBinding& binding,
                  rfc3339::Instant at) const;
    [[nodiscard]] SessionResult<std::string>
    export_approval(std::string_view approval, const ReplicaEnrollmentBinding& binding,
                    rfc3339::Instant at) const;

  private:
    ReplicaFiles(ReplicaCarrierKind kind, std::filesystem::path root, std::string scope)
        : kind_(kind), root_(std::move(root)), scope_(std::move(scope)) {}

    [[nodiscard]] SessionResult<std::string> read_payload(std::string_view name) const;
    [[nodiscard]] SessionResult<std::string> write_payload(std::string_view payload) const;

    ReplicaCarrierKind kind_;
    std::filesystem::path root_;
    std::string scope_;
};

// A carrier-named entry at `path` that breaks the carrier file rule (not a
// plain file of one's own with one link, unreadable by its owner, executable,
// writable by group or others, or too large) stops every listing, read and
// export of its folder until a person puts it right: the sentence names it.
[[nodiscard]] std::string replica_carrier_file_refused(const std::filesystem::path& path);
// The approval file at `path` names the key it was read for, but its signature
// does not verify.
[[nodiscard]] std::string replica_approval_signature_refused(const std::filesystem::path& path);
// Whether a carrier failure says what was refused (a file and why, or the busy
// folder): a command passes those on as they are.
[[nodiscard]] bool replica_carrier_refusal_said(std::string_view failure);

// The first 37 characters of a carrier name ("rpcf_" and 32 lower-case hex
// digits, then the suffix); the carrier sentence for any other name.
[[nodiscard]] SessionResult<std::string> replica_transfer_id(std::string_view name);

} // namespace corvanthel::app
