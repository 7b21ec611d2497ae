// Who is at the other end of a unix socket: the peer's process and user ids
// from the kernel, and the executable that process runs, opened once so the
// file that is checked and hashed is the file that is running.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/unique_fd.hpp"

namespace corvanthel::platform {

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Fails with the errno of the failed call.
[[nodiscard]] std::expected<PeerCredentials, int> peer_credentials(int socket_fd);

struct ProcessExecutable {
    std::filesystem::path path; // as the kernel names it; valid UTF-8
    UniqueFd file;              // the running executable itself
};

// Fails when the process is gone, its executable was deleted or replaced since
// it started, or the path is not valid UTF-8.
[[nodiscard]] std::expected<ProcessExecutable, int> open_process_executable(pid_t pid);

// SHA-256 of everything in the open file, from its start, through the
// process's remembered digests.
[[nodiscard]] std::expected<crypto::Sha256Digest, int> hash_open_file(int fd);

} // namespace corvanthel::platform
