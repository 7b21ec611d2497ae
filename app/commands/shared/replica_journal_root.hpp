// The private folder beside the broker installation record that holds this
// installation's two replica journals: the peer-consent journal and the
// ceremony journal. It is provisioned once by an explicit command and opened
// by every replica command; anything not exactly as provisioning left it
// makes every replica command answer one fixed sentence, and nothing repairs
// it. Every object is opened without following a final symbolic link and
// judged on its open descriptor.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "commands/shared/replica_operation.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/replica_ceremony/ceremony_journal.hpp"
#include "corvanthel/replica_peer_consent/peer_consent_journal.hpp"

namespace corvanthel::app {

inline constexpr std::string_view replica_storage_unavailable =
    "Native replica journal storage is unavailable; explicit operator repair is required";
inline constexpr std::string_view replica_root_folder_name = "private-replica-journals-v1";
inline constexpr std::string_view replica_completion_marker =
    "corvanthel.desktop.private-replica-journals.v1\n";
inline constexpr std::string_view replica_initialize_phrase = "INITIALIZE LOCAL REPLICA JOURNALS";
inline constexpr std::string_view replica_initialize_required =
    "Explicit local replica journal initialization is required.";
// Provisioning happens in a folder of this prefix beside the root, renamed
// into place only when complete; a leftover one is never looked at.
inline constexpr std::string_view replica_root_staging_prefix =
    ".private-replica-journals-v1.staging-";

struct NativeReplicaJournals {
    ReplicaPeerConsentJournal peer_consent;
    ReplicaCeremonyJournal ceremony;
};

// HOME/Library/Application Support/Corvanthel/Broker/private-replica-journals-v1,
// once the broker installation record verifies and HOME and the folders
// above it are the user's own.
[[nodiscard]] SessionResult<std::filesystem::path> installed_replica_root();

// The two journals of a complete root, opened under the provision lock.
[[nodiscard]] SessionResult<NativeReplicaJournals>
open_replica_journals(const std::filesystem::path& root, rfc3339::Instant at);

// Whether the root was never provisioned: the folders above it are as a root
// needs them and nothing at all is at its name. Opening it fails as for any
// root that is not complete, but there is nothing to repair.
[[nodiscard]] bool replica_root_absent(const std::filesystem::path& root);

// Provisions an absent root: the missing folders above it, then the whole
// layout in a staging folder that is renamed into place without replacing
// anything. A root that is already complete is opened and left as it is.
[[nodiscard]] SessionResult<NativeReplicaJournals>
initialize_replica_journals(const std::filesystem::path& root, rfc3339::Instant at);

// The installed root after one complete open; the journals are closed again.
[[nodiscard]] SessionResult<std::filesystem::path> verified_replica_root(rfc3339::Instant at);

// An absolute path of plain names whose every folder, "/" included, is owned
// by root or the user and writable by no one else (root-owned sticky /tmp,
// /private/tmp and /var/tmp excepted).
[[nodiscard]] SessionResult<void> validate_replica_ancestors(const std::filesystem::path& path);

// The body of `initialize_native_replica_journals`: the typed phrase, the
// captured operation context around the provisioning of the installed root.
[[nodiscard]] SessionResult<void> initialize_replica_storage(const ReplicaOperationSources& sources,
                                                             std::string_view confirmation);

} // namespace corvanthel::app
