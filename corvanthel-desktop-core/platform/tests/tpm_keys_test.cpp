// The checks that keep a program the user runs from passing as the kernel's
// TPM, each reached on its own: the device, its listing under /sys and the
// descriptor the TPM stack opened, and the user namespace the helper runs in.
#include "corvanthel/platform/tpm_keys.hpp"

#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "scratch_environment.hpp"

namespace corvanthel::platform {
namespace {

namespace fs = std::filesystem;

// A character device the kernel lists on every machine, TPM or not: its
// number checks out against sysfs as a TPM's would.
const fs::path null_device = "/dev/null";
const fs::path null_listing = "/sys/class/mem/null/dev";

// A pseudo-terminal: a character device any user can make, and relay to a
// simulator, that the kernel lists nowhere.
class Terminal {
  public:
    Terminal() {
        std::array<char, 128> name{};
        if (::openpty(&master_, &slave_, name.data(), nullptr, nullptr) == 0) {
            path_ = name.data();
        }
    }
    ~Terminal() {
        ::close(master_);
        ::close(slave_);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    [[nodiscard]] const fs::path& path() const { return path_; }
    [[nodiscard]] int fd() const { return slave_; }
    // Its number as a listing under /sys writes it.
    [[nodiscard]] std::string listed() const {
        struct stat st{};
        ::stat(path_.c_str(), &st);
        return std::to_string(::major(st.st_rdev)) + ":" + std::to_string(::minor(st.st_rdev)) +
               "\n";
    }

  private:
    int master_ = -1, slave_ = -1;
    fs::path path_;
};

TEST(TpmDevice, OnlyTheCharacterDeviceTheKernelListsOnSysfsIsTaken) {
    if (!fs::exists(null_listing)) {
        GTEST_SKIP() << "this system lists no " << null_listing << " to check against";
    }
    const testing::TempDir dir;
    const Terminal terminal;
    ASSERT_FALSE(terminal.path().empty());
    std::ofstream(dir.path() / "file") << "1:3\n";
    fs::create_symlink(null_device, dir.path() / "link-to-null");
    std::ofstream(dir.path() / "listing-of-the-terminal") << terminal.listed();
    std::ofstream(dir.path() / "listing-of-null") << "1:3\n";

    struct Row {
        const char* name;
        fs::path device;
        fs::path listing;
        std::optional<TpmDeviceRefusal> refusal; // none: taken
    };
    for (const auto& row : {
             Row{"a regular file", dir.path() / "file", null_listing,
                 TpmDeviceRefusal::NotCharacterDevice},
             Row{"a link to a listed device", dir.path() / "link-to-null", null_listing,
                 TpmDeviceRefusal::NotCharacterDevice},
             Row{"no file at all", dir.path() / "missing", null_listing,
                 TpmDeviceRefusal::NotCharacterDevice},
             Row{"a terminal the kernel lists nowhere", terminal.path(), dir.path() / "no-listing",
                 TpmDeviceRefusal::NotListed},
             Row{"a listing on sysfs that holds no device number", null_device,
                 "/sys/class/mem/null/uevent", TpmDeviceRefusal::NotListed},
             Row{"a terminal, listed by another device's number", terminal.path(), null_listing,
                 TpmDeviceRefusal::OtherDevice},
             Row{"a terminal, listed with its own number outside sysfs", terminal.path(),
                 dir.path() / "listing-of-the-terminal", TpmDeviceRefusal::ListingNotOnSysfs},
             Row{"a listed device, its number written outside sysfs", null_device,
                 dir.path() / "listing-of-null", TpmDeviceRefusal::ListingNotOnSysfs},
             // Its reads and writes go to the controlling terminal, which may
             // be a pseudo-terminal relayed to a simulator.
             Row{"/dev/tty, listed on sysfs by its own number", "/dev/tty",
                 "/sys/class/tty/tty/dev", TpmDeviceRefusal::Terminal},
             Row{"the device the kernel lists on sysfs", null_device, null_listing, std::nullopt},
         }) {
        SCOPED_TRACE(row.name);
        const auto checked = check_tpm_device(row.device, row.listing);
        if (row.refusal) {
            EXPECT_FALSE(checked) << "taken";
            if (!checked) {
                EXPECT_EQ(checked.error(), *row.refusal) << message(checked.error());
            }
        } else {
            ASSERT_TRUE(checked) << message(checked.error());
            EXPECT_EQ(*checked, ::makedev(1, 3));
        }
    }
}

// Where this machine has a TPM, its own device and listing pass the checks.
TEST(TpmDevice, TheKernelsOwnTpmIsTaken) {
    bool any = false;
    for (const auto& [device, listing] :
         {std::pair<fs::path, fs::path>{"/dev/tpmrm0", "/sys/class/tpmrm/tpmrm0/dev"},
          std::pair<fs::path, fs::path>{"/dev/tpm0", "/sys/class/tpm/tpm0/dev"}}) {
        if (!fs::exists(device) || !fs::exists(listing)) {
            continue;
        }
        any = true;
        SCOPED_TRACE(device);
        const auto checked = check_tpm_device(device, listing);
        EXPECT_TRUE(checked) << message(checked.error());
    }
    if (!any) {
        GTEST_SKIP() << "this machine has no kernel TPM (/dev/tpmrm0, /dev/tpm0)";
    }
}

// The descriptor the TPM stack opened is checked again: a path swapped after
// the check leaves it on another file.
TEST(TpmDevice, TheOpenedDescriptorMustBeTheCheckedDevice) {
    const testing::TempDir dir;
    const Terminal terminal;
    ASSERT_FALSE(terminal.path().empty());
    std::ofstream(dir.path() / "file") << "x";
    const int null_fd = ::open(null_device.c_str(), O_RDWR | O_CLOEXEC);
    const int file_fd = ::open((dir.path() / "file").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    ASSERT_GE(file_fd, 0);
    struct stat file_st{};
    ASSERT_EQ(::fstat(file_fd, &file_st), 0);

    EXPECT_TRUE(descriptor_is_device(null_fd, ::makedev(1, 3)));
    EXPECT_FALSE(descriptor_is_device(terminal.fd(), ::makedev(1, 3)));
    // The kernel answers it as a terminal, whatever number it was checked by.
    struct stat terminal_st{};
    ASSERT_EQ(::fstat(terminal.fd(), &terminal_st), 0);
    EXPECT_FALSE(descriptor_is_device(terminal.fd(), terminal_st.st_rdev));
    // A regular file's device field is zero, and so would a bad listing be.
    EXPECT_FALSE(descriptor_is_device(file_fd, file_st.st_rdev));
    EXPECT_FALSE(descriptor_is_device(-1, ::makedev(1, 3)));
    ::close(null_fd);
    ::close(file_fd);
}

// What each way of asking, and the two together, answer.
struct NamespaceAnswers {
    std::optional<bool> process_descriptor;
    bool namespace_file = false;
    bool either = false;
};

// Asked while another thread runs, as it may in the helper; nothing when the
// pipe that holds that thread could not be made.
std::optional<NamespaceAnswers> asked_beside_a_thread() {
    std::array<int, 2> hold{-1, -1};
    if (::pipe(hold.data()) != 0) {
        return std::nullopt;
    }
    std::thread([fd = hold[0]] {
        char byte = 0;
        (void)!::read(fd, &byte, 1);
        ::close(fd);
    }).detach();
    const NamespaceAnswers answers{
        .process_descriptor = runs_in_initial_user_namespace(UserNamespaceQuery::ProcessDescriptor),
        .namespace_file = runs_in_initial_user_namespace(UserNamespaceQuery::NamespaceFile).value(),
        .either = runs_in_initial_user_namespace()};
    (void)!::write(hold[1], "x", 1);
    ::close(hold[1]);
    return answers;
}

std::string answers_text(const NamespaceAnswers& answers) {
    const auto word = [](bool yes) { return yes ? "initial" : "own"; };
    return std::string(answers.process_descriptor ? word(*answers.process_descriptor) : "none") +
           " " + word(answers.namespace_file) + " " + word(answers.either);
}

// The kernel's own inode of the initial user namespace, which the test reads
// by path: it lays out nothing over /proc here.
bool test_runs_in_initial_user_namespace() {
    struct stat st{};
    return ::stat("/proc/self/ns/user", &st) == 0 && st.st_ino == 0xEFFFFFFDU;
}

TEST(UserNamespace, TheInitialOneIsTakenEitherWay) {
    if (!test_runs_in_initial_user_namespace()) {
        GTEST_SKIP() << "the tests run in a user namespace of their own";
    }
    const auto asked = asked_beside_a_thread();
    ASSERT_TRUE(asked) << "no pipe for the second thread";
    const NamespaceAnswers& answers = *asked;
    EXPECT_TRUE(answers.namespace_file);
    EXPECT_TRUE(answers.either);
    if (!answers.process_descriptor) {
        GTEST_SKIP() << "this kernel has no pidfd ioctl for the user namespace (Linux 6.11)";
    }
    EXPECT_TRUE(*answers.process_descriptor);
}

// What a user with no privilege lays over /proc in a user and mount namespace
// of their own, so that the process reads the initial namespace's answers.
enum class FakedProc : std::uint8_t {
    Real,
    TmpfsWithInitialMap,   // a tmpfs holding self/uid_map with the initial line
    InitialMapOverOwn,     // a file of that line bound over the process's own map
    InitialNamespaceBound, // the tmpfs, with self/ns/user the initial namespace's own nsfs
};

// In a child: makes the namespaces, lays out `faked` and asks. Its one line
// on `out`: "skip WHY", "fail WHAT" or the answers.
[[noreturn]] void ask_in_own_namespace(FakedProc faked, const fs::path& scratch, int out) {
    const auto say = [out](const std::string& line) {
        (void)!::write(out, line.data(), line.size());
        ::_exit(0);
    };
    const auto failed = [&say](const std::string& what) {
        say("fail " + what + ": " + std::strerror(errno));
    };
    const auto put = [](const fs::path& path, const std::string& text) {
        std::ofstream file(path);
        file << text;
        file.close();
        return !file.fail();
    };
    const std::string uid = std::to_string(::getuid());
    const std::string gid = std::to_string(::getgid());
    // Opened before the namespace is made, as anyone may.
    const int initial = ::open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC);
    if (initial < 0) {
        failed("open /proc/self/ns/user");
    }
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        say(std::string("skip user namespaces are off here (unshare): ") + std::strerror(errno));
    }
    if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 " + uid + " 1") ||
        !put("/proc/self/gid_map", "0 " + gid + " 1")) {
        failed("map the namespace's root");
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        failed("make the mounts private");
    }
    const std::string initial_map = "         0          0 4294967295\n";
    const fs::path ns_user = scratch / "ns-user";
    const fs::path own_map = scratch / "uid_map";
    if (faked == FakedProc::InitialNamespaceBound &&
        (!put(ns_user, "") || ::mount(("/proc/self/fd/" + std::to_string(initial)).c_str(),
                                      ns_user.c_str(), nullptr, MS_BIND, nullptr) != 0)) {
        failed("bind the initial namespace's ns/user");
    }
    switch (faked) {
    case FakedProc::Real:
        break;
    case FakedProc::TmpfsWithInitialMap:
    case FakedProc::InitialNamespaceBound: {
        std::error_code ec;
        if (::mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0) {
            failed("mount a tmpfs over /proc");
        }
        fs::create_directories("/proc/self/ns", ec);
        if (ec || !put("/proc/self/uid_map", initial_map)) {
            failed("lay the initial map");
        }
        if (faked == FakedProc::InitialNamespaceBound &&
            (!put("/proc/self/ns/user", "") ||
             ::mount(ns_user.c_str(), "/proc/self/ns/user", nullptr, MS_BIND, nullptr) != 0)) {
            failed("bind over /proc/self/ns/user");
        }
        break;
    }
    case FakedProc::InitialMapOverOwn:
        if (!put(own_map, initial_map) ||
            ::mount(own_map.c_str(), "/proc/self/uid_map", nullptr, MS_BIND, nullptr) != 0) {
            failed("bind over /proc/self/uid_map");
        }
        break;
    }
    const auto asked = asked_beside_a_thread();
    if (!asked) {
        failed("make a pipe for the second thread");
    }
    say(answers_text(*asked));
    ::_exit(0);
}

// Whatever is laid over /proc, neither way of asking takes a user namespace
// of the process's own as the initial one.
TEST(UserNamespace, NoLayoutOverProcPassesAnOwnOneAsTheInitial) {
    std::string skipped;
    for (const auto& [name, faked] : {
             std::pair{"the real /proc", FakedProc::Real},
             std::pair{"a tmpfs over /proc holding the initial map",
                       FakedProc::TmpfsWithInitialMap},
             std::pair{"the initial map bound over the process's own",
                       FakedProc::InitialMapOverOwn},
             std::pair{"the initial namespace's own ns/user, and the map, over /proc",
                       FakedProc::InitialNamespaceBound},
         }) {
        SCOPED_TRACE(name);
        const testing::TempDir scratch;
        std::array<int, 2> line{-1, -1};
        ASSERT_EQ(::pipe(line.data()), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(line[0]);
            ask_in_own_namespace(faked, scratch.path(), line[1]);
        }
        ::close(line[1]);
        std::string said;
        std::array<char, 256> chunk{};
        for (ssize_t got = 0; (got = ::read(line[0], chunk.data(), chunk.size())) > 0;) {
            said.append(chunk.data(), static_cast<std::size_t>(got));
        }
        ::close(line[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
        if (said.starts_with("skip ")) {
            skipped += std::string(name) + ": " + said.substr(5) + "\n";
            continue;
        }
        ASSERT_FALSE(said.starts_with("fail ")) << said;
        // Each way answers, in that order, then the two together; "none"
        // where this kernel cannot be asked that way.
        std::istringstream words(said);
        std::string process_descriptor, namespace_file, either;
        words >> process_descriptor >> namespace_file >> either;
        EXPECT_NE(process_descriptor, "initial") << said;
        EXPECT_EQ(namespace_file, "own") << said;
        EXPECT_EQ(either, "own") << said;
    }
    if (!skipped.empty()) {
        GTEST_SKIP() << skipped;
    }
}

} // namespace
} // namespace corvanthel::platform
