#include "corvanthel/foundation/library_binding.hpp"

#include <sys/auxv.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace corvanthel {

namespace {

constexpr const char* self_file = "/proc/self/exe";

// The kernel names a process after the file it was run from, which is now
// "exe"; it gets back the name it started with.
void restore_process_name(const char* program) {
    const char* slash = std::strrchr(program, '/');
    const char* name = slash == nullptr ? program : slash + 1;
    if (*name != '\0') {
        (void)::prctl(PR_SET_NAME, name, 0, 0, 0);
    }
}

} // namespace

void bind_libraries_at_start(char** argv) noexcept {
    if (argv == nullptr || argv[0] == nullptr) {
        return;
    }
    const auto* run_as = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    const bool run_again = run_as != nullptr && std::strcmp(run_as, self_file) == 0;
    if (run_again) {
        restore_process_name(argv[0]);
    }
    const char* bound = std::getenv("LD_BIND_NOW");
    // Run again only once, even if the variable did not come through.
    if ((bound != nullptr && std::strcmp(bound, "1") == 0) || run_again) {
        return;
    }
    // Left set if the program cannot run again: what it starts still binds at start.
    if (::setenv("LD_BIND_NOW", "1", 1) != 0) {
        return;
    }
    (void)::execve(self_file, argv, environ);
}

} // namespace corvanthel
