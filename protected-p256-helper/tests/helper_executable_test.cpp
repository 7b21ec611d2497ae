// The real helper executable, with the presence approved by a small approver
// program that logs each prompt, and the real client against it; each case
// runs once on software keys and once on a simulated TPM.
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/foundation/process.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/host_presence/signing_helper_client.hpp"
#include "corvanthel/platform/keychain.hpp"
#include "corvanthel/platform/secure_key_store.hpp"
#include "corvanthel/platform/tpm_keys.hpp"
#include "loader_record.hpp"
#include "scratch_environment.hpp"
#include "simulated_tpm.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace corvanthel::protected_p256 {
namespace {

namespace fs = std::filesystem;
namespace hp = host_presence;

const std::string scope(64, 'f');
const std::string zeros(64, '0');

class HelperExecutable : public ::testing::TestWithParam<testing::KeyOrigin> {
  protected:
    void SetUp() override {
        origin_.enter(GetParam(), dir_.path() / "tpm", env_);
        if (!origin_.skipped().empty()) {
            GTEST_SKIP() << origin_.skipped();
        }
        fs::create_directories(home_);
        approver_ = dir_.path() / "approver";
        std::ofstream(approver_) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log_.string()
                                 << "'\nexit $(cat '" << answer_.string() << "')\n";
        fs::permissions(approver_, fs::perms(0700));
        approve_with(0);
        env_.set("HOME", home_.string());
        env_.set("CORVANTHEL_KEYCHAIN", "file");
        env_.set("CORVANTHEL_PRESENCE_APPROVER", approver_.string());
    }

    void approve_with(int status) const { std::ofstream(answer_, std::ios::trunc) << status; }

    std::vector<std::string> prompts() const {
        std::vector<std::string> lines;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // The client the application and the account service use, running the
    // helper from a private bin folder as an installation lays it out.
    auto installed_signer() const {
        const fs::path bin = dir_.path() / "bin";
        fs::create_directory(bin);
        fs::permissions(bin, fs::perms(0700));
        const fs::path helper = bin / "corvanthel-protected-p256-helper";
        fs::copy_file(helper_, helper);
        fs::permissions(helper, fs::perms(0755));
        return hp::InstalledProtectedP256Signer::create(
            helper, sha256_hex(read_whole_file(helper).value()), "lantrove_host", "macos", scope);
    }

    // The helper's arguments for one request.
    static std::vector<std::string> request(std::string_view operation, std::string_view ref,
                                            std::string_view sha256) {
        return {"--contract",      std::string(hp::helper_request_contract),
                "--purpose",       "lantrove_host",
                "--operation",     std::string(operation),
                "--challenge-ref", std::string(ref),
                "--sha256",        std::string(sha256),
                "--key-scope",     scope};
    }

    ProcessResult run(std::string_view operation, std::string_view ref,
                      std::string_view sha256 = zeros) const {
        auto result = run_process({.program = helper_,
                                   .args = request(operation, ref, sha256),
                                   .timeout = std::chrono::seconds(60)});
        EXPECT_TRUE(result);
        return result.value_or(ProcessResult{});
    }

    hp::HelperResponse answer_of(const ProcessResult& result) const {
        EXPECT_EQ(result.exit_status, 0);
        // An answer writes nothing on the error stream but a prompt's reason
        // for not approving, which the application logs.
        std::istringstream lines(result.stderr_text);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_TRUE(line.starts_with("Corvanthel presence prompt: ")) << line;
        }
        return hp::read_helper_response(result.stdout_text).value_or(hp::HelperResponse{});
    }

    testing::TempDir dir_;
    testing::EnvGuard env_;
    testing::KeyOriginChoice origin_;
    fs::path helper_ = testing::built_helper_for(GetParam());
    fs::path home_ = dir_.path() / "home";
    fs::path log_ = dir_.path() / "prompts";
    fs::path answer_ = dir_.path() / "answer";
    fs::path approver_;
};

TEST_P(HelperExecutable, InitializeDescribeAndSignWithOnePromptEach) {
    auto missing = answer_of(run("describe", "describe"));
    EXPECT_EQ(missing.state, "unavailable");

    auto created = answer_of(run("initialize", "initialize"));
    ASSERT_EQ(created.state, "ready");
    EXPECT_EQ(created.custody_mechanism, testing::expected_custody(GetParam()));
    EXPECT_EQ(prompts(),
              std::vector<std::string>{"Create a protected Corvanthel approval key on this Mac"});
    auto described = answer_of(run("describe", "describe"));
    EXPECT_EQ(described, created);
    EXPECT_EQ(answer_of(run("initialize", "initialize")), created);
    EXPECT_EQ(prompts().size(), 1u);

    const auto digest = crypto::sha256(std::string_view("canonical signing text"));
    const std::string hex = encoding::hex_encode_lower(digest);
    auto signed_answer = answer_of(run("host_sign", "psi_0123456789", hex));
    ASSERT_EQ(signed_answer.state, "signed");
    EXPECT_EQ(prompts().back(), "Approve the Lantrove signing request shown in Corvanthel");
    ASSERT_EQ(signed_answer.signature.size(), 86u);
    auto key = hp::decode_public_key(described.public_key);
    auto raw = encoding::base64_decode(signed_answer.signature, encoding::Base64Alphabet::UrlSafe,
                                       encoding::Padding::Unpadded);
    ASSERT_TRUE(key && raw);
    EXPECT_TRUE(crypto::p256_verify_digest(*key, digest, *raw));

    struct Case {
        int approver_status;
        std::string state;
    };
    for (const Case& c : {Case{1, "cancelled"}, Case{2, "locked"}, Case{7, "unavailable"}}) {
        approve_with(c.approver_status);
        auto refused = answer_of(run("host_activate", "pnhc_0123456789", hex));
        EXPECT_EQ(refused.state, c.state);
        EXPECT_TRUE(refused.public_key.empty() && refused.signature.empty());
    }
    EXPECT_EQ(prompts().back(), "Activate this Mac as a Corvanthel Lantrove host");
}

TEST_P(HelperExecutable, RefusedArgumentsWriteOnlyTheFailureLine) {
    auto refused = run("describe", "initialize");
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_EQ(refused.stderr_text, "protected_custody_request_failed\n");
    EXPECT_TRUE(refused.stdout_text.empty());
    EXPECT_TRUE(prompts().empty());
}

TEST_P(HelperExecutable, ConcurrentInitializeRunsEndWithOneKey) {
    std::vector<std::future<ProcessResult>> runs;
    for (int i = 0; i < 4; ++i) {
        runs.push_back(
            std::async(std::launch::async, [this] { return run("initialize", "initialize"); }));
    }
    std::vector<std::string> keys;
    for (auto& r : runs) {
        keys.push_back(answer_of(r.get()).public_key);
    }
    const auto described = answer_of(run("describe", "describe")).public_key;
    ASSERT_FALSE(described.empty());
    for (const auto& key : keys) {
        EXPECT_EQ(key, described);
    }
}

TEST_P(HelperExecutable, TheClientUsesTheRealHelper) {
    auto signer = installed_signer();
    ASSERT_TRUE(signer);
    EXPECT_EQ(message(signer->descriptor().error()), "protected_presence_unavailable");
    approve_with(1);
    EXPECT_EQ(message(signer->initialize_after_user_approval().error()),
              "protected_presence_cancelled");
    approve_with(0);
    auto created = signer->initialize_after_user_approval();
    ASSERT_TRUE(created);
    EXPECT_EQ(created->custody_mechanism, testing::expected_custody(GetParam()));
    EXPECT_EQ(signer->descriptor().value(), *created);

    const auto digest_bytes = crypto::sha256(std::string_view("intent"));
    auto signature = signer->sign_sha256_digest("host_sign", "psi_0123456789", digest_bytes);
    ASSERT_TRUE(signature);
    EXPECT_TRUE(crypto::p256_verify_digest(*hp::decode_public_key(created->public_key),
                                           digest_bytes, *signature));
    approve_with(2);
    EXPECT_EQ(
        message(signer->sign_sha256_digest("host_sign", "psi_0123456789", digest_bytes).error()),
        "protected_presence_locked");
}

// Run by the client the application and the account service use, the helper
// binds every library at start, though its caller had LD_BIND_NOW taken away.
TEST_P(HelperExecutable, RunByTheClientItBindsEveryLibraryAtStart) {
    testing::LoaderRecord record;
    record.apply();
    auto signer = installed_signer();
    ASSERT_TRUE(signer);
    EXPECT_EQ(message(signer->descriptor().error()), "protected_presence_unavailable");
    EXPECT_TRUE(record.bound_at_start("corvanthel-protected-p256-helper"));
}

// The signature of a "signed" answer, checked by openssl against the answer's
// public key over the request's digest, as anyone holding only the answer can.
TEST_P(HelperExecutable, SignatureVerifiesWithAnIndependentVerifier) {
    auto created = answer_of(run("initialize", "initialize"));
    ASSERT_EQ(created.state, "ready");
    const auto digest = crypto::sha256(std::string_view("checked elsewhere"));
    auto signed_answer =
        answer_of(run("host_sign", "psi_0123456789", encoding::hex_encode_lower(digest)));
    ASSERT_EQ(signed_answer.state, "signed");
    EXPECT_EQ(signed_answer.custody_mechanism, testing::expected_custody(GetParam()));

    auto key = hp::decode_public_key(signed_answer.public_key);
    auto raw = encoding::base64_decode(signed_answer.signature, encoding::Base64Alphabet::UrlSafe,
                                       encoding::Padding::Unpadded);
    ASSERT_TRUE(key && raw && raw->size() == 64);
    crypto::P256Signature signature{};
    std::ranges::copy(*raw, signature.begin());
    const auto write = [this](const char* name, const auto& bytes) {
        std::ofstream(dir_.path() / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return (dir_.path() / name).string();
    };
    const auto check = [&](const crypto::Sha256Digest& over) {
        auto verified = run_process(
            {.program = "/usr/bin/openssl",
             .args = {"pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey",
                      write("key.der", *crypto::p256_public_key_to_spki(*key)), "-in",
                      write("digest", over), "-sigfile",
                      write("signature.der", *crypto::p256_signature_to_der(signature))}});
        return verified && verified->success();
    };
    EXPECT_TRUE(check(digest));
    auto other = digest;
    other[0] ^= 1;
    EXPECT_FALSE(check(other));
}

INSTANTIATE_TEST_SUITE_P(KeyOrigins, HelperExecutable,
                         ::testing::Values(testing::KeyOrigin::Software,
                                           testing::KeyOrigin::SimulatedTpm),
                         testing::key_origin_name);

// A software key planted with the private key of the published RFC 6979
// vectors (appendix A.2.5, P-256 with SHA-256): the helper's signatures are
// exactly the published ones, and describe gives the published point.
class DeterministicHelperSignatures : public HelperExecutable {};

TEST_P(DeterministicHelperSignatures, MatchThePublishedVectors) {
    const std::string item_header = "corvanthel.protected-p256-key.v1 user-presence-per-use\n";
    const std::string scalar = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
    const std::string point = "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
                              "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
    auto item = encoding::hex_decode(scalar + point);
    ASSERT_TRUE(item);
    item->insert(item->begin(), item_header.begin(), item_header.end());
    auto keychain = platform::make_file_keychain(home_ / "Library/Keychains/corvanthel");
    ASSERT_TRUE(keychain->set(platform::secure_key_label,
                              "com.tessiverde.desktop.protected-p256.v2.lantrove_host." + scope,
                              *item));

    auto described = answer_of(run("describe", "describe"));
    ASSERT_EQ(described.state, "ready");
    EXPECT_EQ(encoding::hex_encode_lower(hp::decode_public_key(described.public_key).value()),
              point);

    struct Vector {
        std::string message;
        std::string r_s;
    };
    for (const Vector& v : {
             Vector{"sample", "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
                              "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
             Vector{"test", "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367"
                            "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
         }) {
        SCOPED_TRACE(v.message);
        const std::string digest = encoding::hex_encode_lower(crypto::sha256(v.message));
        auto signed_answer = answer_of(run("host_sign", "psi_0123456789", digest));
        ASSERT_EQ(signed_answer.state, "signed");
        auto raw =
            encoding::base64_decode(signed_answer.signature, encoding::Base64Alphabet::UrlSafe,
                                    encoding::Padding::Unpadded);
        ASSERT_TRUE(raw);
        EXPECT_EQ(encoding::hex_encode_lower(*raw), v.r_s);
    }
}

INSTANTIATE_TEST_SUITE_P(KeyOrigins, DeterministicHelperSignatures,
                         ::testing::Values(testing::KeyOrigin::Software), testing::key_origin_name);

// What only a key made in the TPM shows.
class TpmHelperExecutable : public HelperExecutable {};

// The keychain item of a TPM key, met by another TPM (as on a computer a copy
// of the home reached), names the key but cannot sign there; nothing is made
// in software in its place, and the item is left as it was.
TEST_P(TpmHelperExecutable, ACopiedItemCannotSignWithAnotherTpm) {
    ASSERT_EQ(answer_of(run("initialize", "initialize")).state, "ready");
    const std::string hex = encoding::hex_encode_lower(crypto::sha256(std::string_view("x")));
    ASSERT_EQ(answer_of(run("host_sign", "psi_0123456789", hex)).state, "signed");
    const auto keychain = home_ / "Library/Keychains/corvanthel";
    std::vector<std::string> before;
    for (const auto& entry : fs::directory_iterator(keychain)) {
        before.push_back(read_whole_file(entry.path()).value());
    }

    const testing::SimulatedTpm other(dir_.path() / "other-tpm");
    other.enter(env_);
    EXPECT_EQ(answer_of(run("describe", "describe")).state, "unavailable");
    EXPECT_EQ(answer_of(run("initialize", "initialize")).state, "unavailable");
    EXPECT_EQ(answer_of(run("host_sign", "psi_0123456789", hex)).state, "unavailable");
    // Without any TPM the key is unavailable too, never answered in software.
    env_.set("CORVANTHEL_TPM_TCTI", "none");
    EXPECT_EQ(answer_of(run("host_sign", "psi_0123456789", hex)).state, "unavailable");
    std::vector<std::string> after;
    for (const auto& entry : fs::directory_iterator(keychain)) {
        after.push_back(read_whole_file(entry.path()).value());
    }
    EXPECT_EQ(after, before);
}

// A TPM in dictionary-attack lockout refuses the key: the answer is "locked".
TEST_P(TpmHelperExecutable, ALockedOutTpmAnswersLocked) {
    ASSERT_EQ(answer_of(run("initialize", "initialize")).state, "ready");
    ASSERT_TRUE(origin_.tpm()->lock_out());
    const std::string hex = encoding::hex_encode_lower(crypto::sha256(std::string_view("x")));
    auto refused = answer_of(run("host_sign", "psi_0123456789", hex));
    EXPECT_EQ(refused.state, "locked");
    EXPECT_TRUE(refused.public_key.empty() && refused.signature.empty());
}

INSTANTIATE_TEST_SUITE_P(KeyOrigins, TpmHelperExecutable,
                         ::testing::Values(testing::KeyOrigin::SimulatedTpm),
                         testing::key_origin_name);

// A pseudo-terminal whose other side a thread of the test serves from the
// simulator's socket, one TPM command and its answer at a time: to a program
// that opens the terminal it looks like a TPM device, yet the TPM is a
// program the user runs.
class RelayedTerminal {
  public:
    explicit RelayedTerminal(const fs::path& simulator_socket) {
        std::array<char, 128> name{};
        if (::openpty(&master_, &slave_, name.data(), nullptr, nullptr) != 0 ||
            ::pipe(stop_) != 0) {
            throw std::runtime_error("no pseudo-terminal");
        }
        name_ = name.data();
        termios raw{};
        ::tcgetattr(slave_, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(slave_, TCSANOW, &raw);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = simulator_socket.string();
        path.copy(address.sun_path, sizeof(address.sun_path) - 1);
        // The simulator serves one client at a time and may still be closing
        // the fixture's last connection, or laying out its socket, on a loaded
        // machine: it is tried again while it refuses, for a while.
        for (int attempt = 0;; ++attempt) {
            socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) ==
                0) {
                break;
            }
            const int cause = errno;
            ::close(socket_);
            socket_ = -1;
            if ((cause != ECONNREFUSED && cause != ENOENT && cause != EAGAIN) || attempt == 600) {
                throw std::runtime_error("the simulator does not answer");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        relay_ = std::thread([this] { relay(); });
    }
    ~RelayedTerminal() {
        (void)!::write(stop_[1], "x", 1);
        relay_.join();
        for (const int fd : {master_, slave_, socket_, stop_[0], stop_[1]}) {
            ::close(fd);
        }
    }
    RelayedTerminal(const RelayedTerminal&) = delete;
    RelayedTerminal& operator=(const RelayedTerminal&) = delete;

    [[nodiscard]] const fs::path& path() const { return name_; }

  private:
    // `size` bytes from `fd`, unless the test ends first.
    bool read_exact(int fd, std::uint8_t* out, std::size_t size) const {
        while (size > 0) {
            std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{stop_[0], POLLIN, 0}};
            if (::poll(fds.data(), fds.size(), -1) < 0 || fds[1].revents != 0) {
                return false;
            }
            const ssize_t got = ::read(fd, out, size);
            if (got <= 0) {
                return false;
            }
            out += got;
            size -= static_cast<std::size_t>(got);
        }
        return true;
    }
    // One whole command or answer: the header's size field says how long.
    bool copy_frame(int from, int to) const {
        std::vector<std::uint8_t> frame(10);
        if (!read_exact(from, frame.data(), frame.size())) {
            return false;
        }
        const std::uint32_t size = (std::uint32_t{frame[2]} << 24) |
                                   (std::uint32_t{frame[3]} << 16) |
                                   (std::uint32_t{frame[4]} << 8) | frame[5];
        if (size < 10 || size > 65536) {
            return false;
        }
        frame.resize(size);
        return read_exact(from, frame.data() + 10, size - 10) &&
               ::write(to, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
    }
    void relay() const {
        while (copy_frame(master_, socket_) && copy_frame(socket_, master_)) {
        }
    }

    int master_ = -1, slave_ = -1, socket_ = -1;
    int stop_[2] = {-1, -1};
    fs::path name_;
    std::thread relay_;
};

// The bundled helper takes only the kernel's own TPM device: a key made in a
// simulator, however it is named, would be held by a program the user runs,
// yet answered as the computer's non-exportable key. It answers as for any
// TPM it cannot use, and makes no key.
class BundledHelperOnASimulator : public HelperExecutable {
  protected:
    // The bundle's own helper, with the fixture's simulator named.
    BundledHelperOnASimulator() {
        helper_ = testing::built_helper_for(testing::KeyOrigin::Software);
    }
};

TEST_P(BundledHelperOnASimulator, RefusesItAsUnavailable) {
    const RelayedTerminal terminal(origin_.tpm()->socket());
    const fs::path devices = dir_.path() / "dev";
    fs::create_directory(devices);
    fs::create_symlink(terminal.path(), devices / "tpmrm0");
    std::ofstream(devices / "tpm0") << "not a device";
    const std::string hex = encoding::hex_encode_lower(crypto::sha256(std::string_view("x")));
    for (const auto& [setting, tcti] : {
             std::pair{"the simulator's own setting", origin_.tpm()->tcti()},
             std::pair{"a terminal relayed to it", "device:" + terminal.path().string()},
             std::pair{"a link named as a TPM device, to that terminal",
                       "device:" + (devices / "tpmrm0").string()},
             std::pair{"a regular file named as a TPM device",
                       "device:" + (devices / "tpm0").string()},
         }) {
        env_.set(platform::tpm_setting_variable, tcti);
        for (const auto& [operation, ref, sha256] :
             {std::tuple{"initialize", "initialize", zeros},
              std::tuple{"describe", "describe", zeros},
              std::tuple{"host_sign", "psi_0123456789", hex}}) {
            SCOPED_TRACE(std::string(setting) + ", " + operation);
            const auto answer = answer_of(run(operation, ref, sha256));
            EXPECT_EQ(answer.state, "unavailable");
            EXPECT_TRUE(answer.custody_mechanism.empty()) << answer.custody_mechanism;
        }
    }
    EXPECT_FALSE(fs::exists(home_ / "Library/Keychains/corvanthel"));
}

// What a user with no privilege lays over /dev, /sys and /proc in a user and
// mount namespace of their own, where the mounts are theirs to make.
struct FakedTpm {
    const char* name;
    fs::path device;     // bound over /dev/tpmrm0
    std::string listing; // /sys/class/tpmrm/tpmrm0/dev: this text, or (a path) that sysfs file
    fs::path terminal{}; // made the helper's controlling terminal, when set
    const char* proc = "real"; // what covers /proc: one of faked_proc_script's cases
    // The namespaces the layout is made in.
    std::vector<std::string> unshare{"--user", "--map-root-user", "--mount"};
};

// Lays out a FakedTpm's /dev and /sys and runs the /proc script after it:
// /dev and /sys stay reachable under the scratch folder, a folder of the
// namespace's own covers /sys/class, and one covers /dev with links back to
// the real entries beside the faked /dev/tpmrm0.
constexpr std::string_view faked_tpm_script = R"(set -eu
proc_script=$1 scratch=$2 device=$3 listing=$4 terminal=$5 proc=$6
shift 6
mount -t tmpfs tmpfs "$scratch"
mkdir "$scratch/dev" "$scratch/sys"
mount --rbind /dev "$scratch/dev"
mount --rbind /sys "$scratch/sys"
mount -t tmpfs tmpfs /sys/class
mkdir -p /sys/class/tpmrm/tpmrm0
case $listing in
/*) touch /sys/class/tpmrm/tpmrm0/dev
    mount --bind "$scratch$listing" /sys/class/tpmrm/tpmrm0/dev ;;
*) printf '%s\n' "$listing" >/sys/class/tpmrm/tpmrm0/dev ;;
esac
mount -t tmpfs tmpfs /dev
for entry in "$scratch"/dev/*; do
  [ "${entry##*/}" = tpmrm0 ] || ln -s "$entry" "/dev/${entry##*/}"
done
touch /dev/tpmrm0
mount --bind "$scratch$device" /dev/tpmrm0
if [ -n "$terminal" ]; then
  exec setsid --wait --ctty sh -c "$proc_script" sh "$scratch" "$proc" "$@" <"$scratch$terminal"
fi
exec sh -c "$proc_script" sh "$scratch" "$proc" "$@"
)";

// Covers what the process that then becomes the helper (its pid kept through
// exec) reads of its user namespace under /proc with the initial namespace's:
// a tmpfs holding the initial map; the initial map bound over its own; or a
// tmpfs holding the map beside the initial namespace's own ns/user, from
// descriptor 3, opened before the namespace was made.
constexpr std::string_view faked_proc_script = R"(set -eu
scratch=$1 proc=$2
shift 2
initial_map() { printf '%10s %10s %10s\n' 0 0 4294967295; }
case $proc in
real) ;;
tmpfs|ns-user)
  # A sanitizer build reads its settings from /proc/self/environ, its own
  # path from /proc/self/exe and, for its leak check, the threads from
  # /proc/PID/task, which this /proc hides: the copies laid there name the
  # program and tell it to make no leak check.
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
  env -0 >"$scratch/environ"
  if [ "$proc" = ns-user ]; then
    touch "$scratch/ns-user"
    mount --bind /proc/self/fd/3 "$scratch/ns-user"
  fi
  mount -t tmpfs tmpfs /proc
  mkdir -p /proc/self/ns
  cp "$scratch/environ" /proc/self/environ
  ln -s "$1" /proc/self/exe
  initial_map >/proc/self/uid_map
  if [ "$proc" = ns-user ]; then
    touch /proc/self/ns/user
    mount --bind "$scratch/ns-user" /proc/self/ns/user
  fi ;;
own-map)
  initial_map >"$scratch/uid_map"
  mount --bind "$scratch/uid_map" "/proc/$$/uid_map" ;;
esac
exec "$@" 3<&-
)";

// Run in a FakedTpm's layout in the helper's place: exits 3, saying why, where
// the layout is not what the row names, so the row cannot pass for a check
// other than the one it is there for.
constexpr std::string_view faked_layout_check = R"(set -u
listing=$1 proc=$2 user_namespace=$3
refuse() { printf '%s\n' "$*" >&2; exit 3; }
[ -c /dev/tpmrm0 ] || refuse "/dev/tpmrm0 is no character device"
read -r listed </sys/class/tpmrm/tpmrm0/dev || refuse "/dev/tpmrm0 has no listing"
number=$(stat -L -c '%Hr:%Lr' /dev/tpmrm0)
[ "$number" = "$listed" ] || refuse "/dev/tpmrm0 is $number, its listing names $listed"
case $listing in
/*) listed_on=sysfs ;;
*) listed_on=tmpfs ;;
esac
on=$(stat -f -c %T /sys/class/tpmrm/tpmrm0/dev)
[ "$on" = "$listed_on" ] || refuse "the listing is on $on, not on $listed_on"
initial_map='0 0 4294967295'
case $proc in
tmpfs|ns-user) map=/proc/self/uid_map ;;
own-map) map=/proc/$$/uid_map ;;
*) map= ;;
esac
if [ -n "$map" ]; then
  read -r inside outside count <"$map" || refuse "$map cannot be read"
  [ "$inside $outside $count" = "$initial_map" ] || refuse "$map does not hold the initial map"
fi
if [ "$proc" = ns-user ]; then
  inode=$(stat -L -c %i /proc/self/ns/user)
  [ "$inode" = 4026531837 ] || refuse "/proc/self/ns/user is not the initial namespace's"
fi
if [ "$proc" = real ]; then
  case $(readlink /proc/self/ns/user) in
  'user:[4026531837]') in=initial ;;
  *) in=own ;;
  esac
  [ "$in" = "$user_namespace" ] || refuse "the user namespace is $in, not $user_namespace"
fi
)";

class BundledHelperInAUserNamespace : public BundledHelperOnASimulator {
  protected:
    // Runs `command` in the namespaces of `faked` with it laid out.
    std::expected<ProcessResult, ProcessError> run_faked(const FakedTpm& faked,
                                                         std::vector<std::string> command) const {
        const fs::path scratch = dir_.path() / "namespace";
        fs::create_directories(scratch);
        std::vector<std::string> args{"-c", "exec 3</proc/self/ns/user; exec \"$@\"", "sh",
                                      "unshare"};
        args.insert(args.end(), faked.unshare.begin(), faked.unshare.end());
        for (const std::string& arg :
             {std::string("/bin/sh"), std::string("-c"), std::string(faked_tpm_script),
              std::string("sh"), std::string(faked_proc_script), scratch.string(),
              faked.device.string(), faked.listing, faked.terminal.string(),
              std::string(faked.proc)}) {
            args.push_back(arg);
        }
        args.insert(args.end(), command.begin(), command.end());
        return run_process(
            {.program = "/bin/sh", .args = std::move(args), .timeout = std::chrono::seconds(60)});
    }

    ProcessResult run_faked(const FakedTpm& faked, std::string_view operation, std::string_view ref,
                            std::string_view sha256 = zeros) const {
        std::vector<std::string> command{helper_.string()};
        const auto arguments = request(operation, ref, sha256);
        command.insert(command.end(), arguments.begin(), arguments.end());
        auto result = run_faked(faked, std::move(command));
        EXPECT_TRUE(result);
        return result.value_or(ProcessResult{});
    }

    // Why no namespace with `faked` laid out can be made here, or nothing
    // when one can.
    std::string no_namespace(const FakedTpm& faked) const {
        const bool own_user_namespace =
            std::ranges::find(faked.unshare, "--user") != faked.unshare.end();
        const auto tried =
            run_faked(faked, {"/bin/sh", "-c", std::string(faked_layout_check), "sh", faked.listing,
                              faked.proc, own_user_namespace ? "own" : "initial"});
        if (!tried) {
            return "unshare could not be run: " + std::string(message(tried.error()));
        }
        if (tried->exited && tried->exit_status == 3) {
            return "the layout is not what the row names: " + tried->stderr_text;
        }
        if (!tried->success()) {
            std::string flags;
            for (const std::string& flag : faked.unshare) {
                flags += " " + flag;
            }
            return "no namespaces can be laid out here (unshare" + flags +
                   "): " + tried->stderr_text;
        }
        return {};
    }
};

// A user's own namespace lets them lay a device of their choosing over /dev
// and /sys, and the initial namespace's answers over /proc: the helper takes
// no TPM there. Named, it answers unavailable and makes no key; left to the
// default, the key is made in software, as with no TPM. No terminal is taken
// as a TPM even where the namespace is the initial one, as root may make it.
TEST_P(BundledHelperInAUserNamespace, TakesNoTpmThere) {
    const RelayedTerminal terminal(origin_.tpm()->socket());
    struct stat st{};
    ASSERT_EQ(::stat(terminal.path().c_str(), &st), 0);
    const std::string listed =
        std::to_string(::major(st.st_rdev)) + ":" + std::to_string(::minor(st.st_rdev));
    const std::string hex = encoding::hex_encode_lower(crypto::sha256(std::string_view("x")));
    const auto keychain = home_ / "Library/Keychains/corvanthel";
    // The kernel's own /dev/zero (1:5) and its sysfs listing: no terminal, so
    // the device check takes it, and the TPM stack brings it up (its probe is
    // written and answered), so in a user namespace only the namespace check
    // refuses it; were that check lost, the default device would be used as
    // the TPM and no key made in software. /dev/fuse would not do: with no
    // mount behind it the stack's probe fails, as if there were no TPM.
    const fs::path zero = "/dev/zero";
    const std::string zero_listing = "/sys/class/mem/zero/dev";
    // The controlling terminal, relayed to the simulator, as /dev/tty (5:0),
    // which only the terminal check refuses.
    const fs::path tty = "/dev/tty";
    const std::string tty_listing = "/sys/class/tty/tty/dev";
    std::string skipped;
    for (const FakedTpm& faked : {
             FakedTpm{"the terminal, listed by a folder laid over /sys/class", terminal.path(),
                      listed},
             FakedTpm{"/dev/zero, listed by sysfs's own entry", zero, zero_listing},
             FakedTpm{"/dev/zero, and a tmpfs over /proc holding the initial map",
                      zero,
                      zero_listing,
                      {},
                      "tmpfs"},
             FakedTpm{"/dev/zero, and the initial map bound over the helper's own",
                      zero,
                      zero_listing,
                      {},
                      "own-map"},
             FakedTpm{"/dev/zero, and the initial namespace's ns/user and map over /proc",
                      zero,
                      zero_listing,
                      {},
                      "ns-user"},
             FakedTpm{"/dev/zero, and the initial map bound over its own in a pid namespace too",
                      zero,
                      zero_listing,
                      {},
                      "own-map",
                      {"--user", "--map-root-user", "--mount", "--pid", "--fork", "--mount-proc"}},
             FakedTpm{"the helper's own terminal as /dev/tty, in a mount namespace of the initial "
                      "user namespace (root)",
                      tty,
                      tty_listing,
                      terminal.path(),
                      "real",
                      {"--mount"}},
         }) {
        SCOPED_TRACE(faked.name);
        if (const std::string why = no_namespace(faked); !why.empty()) {
            skipped += std::string(faked.name) + ": " + why + "\n";
            continue;
        }
        env_.set(platform::tpm_setting_variable, "device:/dev/tpmrm0");
        for (const auto& [operation, ref, sha256] :
             {std::tuple{"initialize", "initialize", zeros},
              std::tuple{"describe", "describe", zeros},
              std::tuple{"host_sign", "psi_0123456789", hex}}) {
            SCOPED_TRACE(operation);
            const auto answer = answer_of(run_faked(faked, operation, ref, sha256));
            EXPECT_EQ(answer.state, "unavailable");
            EXPECT_TRUE(answer.custody_mechanism.empty()) << answer.custody_mechanism;
        }
        EXPECT_FALSE(fs::exists(keychain));

        env_.unset(platform::tpm_setting_variable);
        const auto made = answer_of(run_faked(faked, "initialize", "initialize"));
        EXPECT_EQ(made.state, "ready");
        EXPECT_EQ(made.custody_mechanism, testing::expected_custody(testing::KeyOrigin::Software));
        fs::remove_all(home_ / "Library");
    }
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
}

INSTANTIATE_TEST_SUITE_P(KeyOrigins, BundledHelperInAUserNamespace,
                         ::testing::Values(testing::KeyOrigin::SimulatedTpm),
                         testing::key_origin_name);

INSTANTIATE_TEST_SUITE_P(KeyOrigins, BundledHelperOnASimulator,
                         ::testing::Values(testing::KeyOrigin::SimulatedTpm),
                         testing::key_origin_name);

} // namespace
} // namespace corvanthel::protected_p256
