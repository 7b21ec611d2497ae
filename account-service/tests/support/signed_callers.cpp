/*
 * Builds client programs with chosen signatures and runs them as child processes. SignedCallers
 * makes its keys first, and make_client() then copies, alters and signs a client, with
 * identity_list_for() hashing the finished file. run() waits for its child and collects its
 * output, while StalledCaller leaves its child running until the destructor. Both child launchers
 * use a pipe for standard output and exit with 127 when the program cannot be started.
 */
#include "signed_callers.hpp"

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"

namespace corvanthel::account_service::testing {

namespace fs = std::filesystem;

fs::path build_dir() {
    return CORVANTHEL_BINARY_DIR;
}
fs::path codesign_tool() {
    return build_dir() / "Corvanthel.app/Contents/MacOS/corvanthel-codesign";
}
fs::path test_client_binary() {
    return build_dir() / "test-support/ipc_test_client";
}
fs::path service_binary() {
    return build_dir() / "Corvanthel.app/Contents/MacOS/corvanthel-desktop-account-service";
}

// Blocks until the client prints something or its output closes. The parent closes its own write
// end first, so a client that dies silently ends the read with 0 bytes and connected_ stays false.
// The same holds if the pipe or the fork fails.
StalledCaller::StalledCaller(const std::filesystem::path& client,
                             const std::filesystem::path& socket, int seconds) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        return;
    }
    const std::string wait = std::to_string(seconds);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::execl(client.c_str(), client.c_str(), socket.c_str(), "stall", wait.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    char line[16] = {};
    connected_ = pid_ > 0 && ::read(pipe_fds[0], line, sizeof line) > 0;
    ::close(pipe_fds[0]);
}

StalledCaller::~StalledCaller() {
    // pid_ is -1 when no child was made, and kill(-1) would signal every process this user may
    // signal. The wait after the kill keeps the child from staying a zombie.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

int run(const std::vector<std::string>& argv, std::string* out) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        return -1;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        // execv needs a null at the end. It does no PATH search, so argv[0] must be a path to the
        // program.
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buffer[4096];
    // Read to the end before waiting: a child that fills the pipe blocks until someone reads, so
    // waiting first could hang both sides.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (out) {
        *out = std::move(text);
    }
    // A normal exit with 3 gives 3; a child ended by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The file must exist and be readable: a stream that did not open adds no bytes, and the result is
// the digest of empty input.
std::string file_sha256_hex(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return encoding::hex_encode_lower(crypto::sha256(bytes.str()));
}

SignedCallers::SignedCallers(const fs::path& root) : root_(root) {
    fs::create_directories(root_ / "keys");
    // Narrowed before any key is generated, so the private keys are written into a folder already
    // closed to others.
    fs::permissions(root_ / "keys", fs::perms::owner_all);
    trusted_key_ = root_ / "keys/trusted.key";
    untrusted_key_ = root_ / "keys/untrusted.key";
    trust_file_ = root_ / "trusted-code-signers.json";
    if (run({codesign_tool(), "--generate-signer", trusted_key_, trust_file_}) != 0 ||
        run({codesign_tool(), "--generate-signer", untrusted_key_,
             (root_ / "keys/untrusted-signers.json").string()}) != 0) {
        throw std::runtime_error("test signer keys could not be made");
    }
}

// The order matters: the extra bytes go in before signing, because an append afterwards would
// change the signed file. They also give the copy a digest of its own. With `sign` false,
// `trusted_key` and `identifier` have no effect.
fs::path SignedCallers::make_client(const std::string& name, bool sign, bool trusted_key,
                                    const std::string& identifier, const std::string& extra_bytes) {
    fs::path client = root_ / name;
    fs::copy_file(test_client_binary(), client, fs::copy_options::overwrite_existing);
    if (!extra_bytes.empty()) {
        std::ofstream out(client, std::ios::binary | std::ios::app);
        out << extra_bytes;
    }
    fs::permissions(client, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    if (sign && run({codesign_tool(), "--sign", "--identifier", identifier, "--key",
                     (trusted_key ? trusted_key_ : untrusted_key_).string(), client}) != 0) {
        throw std::runtime_error("test client could not be signed");
    }
    return client;
}

// The digest is taken now, so call this once the client has its final bytes. The text is joined
// without JSON escaping, which hex digits and the two constants do not need.
std::string SignedCallers::identity_list_for(const fs::path& client) const {
    return std::string("[{\"sha256\":\"") + file_sha256_hex(client) + "\",\"applicationId\":\"" +
           caller_application_id + "\",\"installationIdentity\":\"" + installation_identity +
           "\"}]";
}

} // namespace corvanthel::account_service::testing
