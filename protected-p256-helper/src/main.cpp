#include "corvanthel/foundation/locked_memory.hpp"
#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/platform/process_memory.hpp"
#include "corvanthel/protected_p256/keychain_custody.hpp"

#include "corvanthel/foundation/library_binding.hpp"
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
    // Before anything else: every library bound as the program starts.
    corvanthel::bind_libraries_at_start(argv);
    using namespace corvanthel;
    // Key material passes through this process: no other process of the user reads it here.
    if (!platform::keep_memory_private()) {
        (void)write_all(2, "corvanthel protected p256 helper could not protect its memory\n");
        return 1;
    }
    // One request needs a page or two of locked memory, not the default pool.
    crypto::size_locked_memory_pool(8);
    std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
#ifdef CORVANTHEL_ACCEPT_SIMULATED_TPM
    // The tests' build of the helper, never bundled: it may use their simulated TPM.
    const platform::SecureKeyStore store =
        platform::default_secure_key_store(platform::open_user_tpm_or_simulator);
#else
    const platform::SecureKeyStore store = platform::default_secure_key_store();
#endif
    auto prompt = platform::make_default_presence_prompt();
    protected_p256::KeychainCustody custody(store, *prompt);
    auto run = protected_p256::run_protected_helper(args, custody);
    if (!write_all(1, run.standard_output) || !write_all(2, run.standard_error)) {
        return 1;
    }
    return run.status;
}
