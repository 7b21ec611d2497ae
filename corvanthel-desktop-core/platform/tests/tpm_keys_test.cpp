// The checks that keep a program the user runs from passing as the kernel's
// TPM, each reached on its own: the device, its listing under /sys and the
// descriptor the TPM stack opened, and the user namespace the helper runs in.
#include "corvanthel/platform/tpm_keys.hpp"

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <optional>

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
    // A regular file's device field is zero, and so would a bad listing be.
    EXPECT_FALSE(descriptor_is_device(file_fd, file_st.st_rdev));
    EXPECT_FALSE(descriptor_is_device(-1, ::makedev(1, 3)));
    ::close(null_fd);
    ::close(file_fd);
}

TEST(TpmDevice, OnlyTheInitialUserNamespacesMapIsTheInitialOne) {
    for (const auto& [map, initial] : {
             std::pair{"         0          0 4294967295\n", true},
             std::pair{"0 0 4294967295", true},
             std::pair{"0\t0\t4294967295\n", true},
             std::pair{"         0       1000          1\n", false},
             std::pair{"         0          0          1\n", false},
             std::pair{"         0          0 4294967294\n", false},
             std::pair{"         1          0 4294967295\n", false},
             std::pair{"         0          0 4294967295          7\n", false},
             std::pair{"         0          0 4294967295\n      1000       1000          1\n",
                       false},
             std::pair{"         0          0 4294967295\n\n", false},
             std::pair{"", false},
             std::pair{"\n", false},
             std::pair{"0 0 4294967295x\n", false},
             std::pair{"00 0 4294967295\n", false},
         }) {
        EXPECT_EQ(is_initial_user_namespace(map), initial) << '"' << map << '"';
    }
}

} // namespace
} // namespace corvanthel::platform
