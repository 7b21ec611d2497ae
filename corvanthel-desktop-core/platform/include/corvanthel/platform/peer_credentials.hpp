// Who is at the other end of a unix socket: the peer's process and user ids
// from the kernel, the process itself as a handle, the executable that process
// runs, opened once so the file that is checked and hashed is the file that is
// running, and whether any other file's code runs in it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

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

struct PeerProcess {
    PeerCredentials credentials;
    UniqueFd process; // a pidfd: names this process and never a later one given its id
};

// The peer's credentials and the process that connected, from the socket
// itself where the kernel offers that, else opened by its id at once.
[[nodiscard]] std::expected<PeerProcess, int> peer_process(int socket_fd);

// Whether the process behind `pidfd` has not ended: while it runs its id is
// its own, so what was read under /proc/<id> before this call described it.
[[nodiscard]] bool process_still_running(int pidfd);

struct ProcessExecutable {
    std::filesystem::path path; // as the kernel names it; valid UTF-8
    UniqueFd file;              // the running executable itself
};

// Fails when the process is gone, its executable was deleted or replaced since
// it started, or the path is not valid UTF-8.
[[nodiscard]] std::expected<ProcessExecutable, int> open_process_executable(pid_t pid);

// Whether `pid` runs code only from `executable` (the open file it runs) and
// from system files: every file mapped executable in it must be owned by root,
// writable by nobody else, in folders likewise up to the root. EPERM when some
// other file's code runs there (a library preloaded from the user's folders),
// else the errno of a failed read. Files found sound are held open and
// remembered by device and inode, so a system library is judged once.
[[nodiscard]] std::expected<void, int> check_process_code(pid_t pid, int executable);

// Where the executable mappings are read from: the kernel's query, falling
// back to the text where the kernel has none, or the text alone.
enum class MapsSource { Query, Text };

struct MappedCode {
    dev_t device = 0;
    ino_t inode = 0;  // 0 for memory no file backs
    std::string path; // as the kernel names it
};

// The executable mappings of `pid`, in address order; the kernel's query
// leaves out those no file backs.
[[nodiscard]] std::expected<std::vector<MappedCode>, int> executable_mappings(pid_t pid,
                                                                              MapsSource source);

// SHA-256 of everything in the open file, from its start, through the
// process's remembered digests.
[[nodiscard]] std::expected<crypto::Sha256Digest, int> hash_open_file(int fd);

} // namespace corvanthel::platform
