// The main of every test executable: each test process runs with a home and a
// runtime folder of its own (and no TPM), so whatever a test or the code under test writes
// below HOME or XDG_RUNTIME_DIR (key locks, agent state, sockets) never lands in
// the real ones, and all of it is removed when the tests end.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "corvanthel/foundation/library_binding.hpp"

namespace {

namespace fs = std::filesystem;

void remove_own_home(const fs::path& home) {
    std::error_code ec;
    // Tests may leave folders without owner access; give it back so removal works.
    for (auto it = fs::recursive_directory_iterator(
             home, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    fs::remove_all(home, ec);
}

} // namespace

int main(int argc, char** argv) {
    // As every program of the product: a test that looks for copies of a secret
    // on the stack finds none a lazily bound call saved there.
    corvanthel::bind_libraries_at_start(argv);
    ::testing::InitGoogleTest(&argc, argv);
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "corvanthel-test-XXXXXX").string();
    if (ec || ::mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "cannot make a home for the tests in %s\n", pattern.c_str());
        return 1;
    }
    const fs::path home = pattern;
    const fs::path runtime = home / "runtime";
    if (::mkdir(runtime.c_str(), 0700) != 0) {
        std::fprintf(stderr, "cannot make a runtime folder for the tests in %s\n", home.c_str());
        remove_own_home(home);
        return 1;
    }
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    // Keys are made in software unless a test gives itself a simulated TPM:
    // a TPM of the machine is never used.
    ::setenv("CORVANTHEL_TPM_TCTI", "none", 1);
    for (const char* derived :
         {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
        ::unsetenv(derived);
    }
    const pid_t owner = ::getpid();
    const int status = RUN_ALL_TESTS();
    // A forked child that comes back here leaves the folder to its parent.
    if (::getpid() == owner) {
        remove_own_home(home);
    }
    return status;
}
