// The account service executable: the first argument chooses a one-shot mode
// (trust file checks, vault maintenance, installation continuity); anything
// else starts the socket server.
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/account_service/release/continuity_preparation.hpp"
#include "corvanthel/account_service/release/installed_service_trust.hpp"
#include "corvanthel/account_service/requests/unix_service.hpp"
#include "corvanthel/account_service/vault/vault_key_store.hpp"
#include "corvanthel/account_service/vault/vault_maintenance.hpp"
#include "corvanthel/foundation/library_binding.hpp"
#include "corvanthel/installation_integrity/actor_trust.hpp"
#include "corvanthel/installation_integrity/authority_binding.hpp"
#include "corvanthel/installation_integrity/receipt_trust.hpp"
#include "corvanthel/platform/keychain.hpp"

namespace {

using namespace corvanthel::account_service;

// Always returns 1, so a mode can report its error and set the exit status in one return
// statement.
int fail(std::string_view prefix, std::string_view message) {
    std::string line = std::string(prefix) + std::string(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
}

// Exit status 0 means the whole line reached stdout. A short write or a failed flush gives 1, so a
// script reading the output never sees success with the result line cut off.
int succeed(std::string_view line) {
    return std::fwrite(line.data(), 1, line.size(), stdout) == line.size() &&
                   std::fflush(stdout) == 0
               ? 0
               : 1;
}

constexpr std::string_view service_failed = "corvanthel desktop account service failed: ";

int validate_authority_binding(const std::vector<std::string>& args) {
    constexpr std::string_view prefix = "authority binding validation failed: ";
    // Seven arguments are the flag itself plus three pairs of path and pin.
    if (args.size() != 7) {
        return fail(prefix, "expected binding, Actor and Vidudovu public paths, each followed by "
                            "its SHA-256 pin");
    }
    std::string contents[3];
    for (std::size_t i = 0; i < 3; ++i) {
        // Pair i sits at 1 + 2i and 2 + 2i: i = 0 reads args[1] with pin args[2], i = 1 args[3]
        // with args[4], i = 2 args[5] with args[6]. The first unreadable file ends the loop, so
        // verification runs only with all three loaded.
        auto read = read_pinned_release_resource(args[1 + 2 * i], args[2 + 2 * i]);
        if (!read) {
            return fail(prefix, read.error());
        }
        contents[i] = std::move(*read);
    }
    // The pins go in again beside the contents, in the same order as the loop read them: binding,
    // Actor, Vidudovu.
    auto verified = corvanthel::VerifiedAuthorityBinding::verify(contents[0], args[2], contents[1],
                                                                 args[4], contents[2], args[6]);
    if (!verified) {
        return fail(prefix, verified.error());
    }
    return succeed("authority-binding:valid\n");
}

int vault_maintenance(const std::vector<std::string>& args) {
    // Either the flag and a vault path, or those two followed by --legacy-vault and its path.
    // Three arguments, or another word in third place, are refused before the vault or the
    // keychain is touched.
    const bool shape_ok = args.size() == 2 || (args.size() == 4 && args[2] == "--legacy-vault");
    if (!shape_ok) {
        return fail(service_failed,
                    args[0] + " requires a v3 vault path and optional --legacy-vault v2-path");
    }
    EncryptedVaultFile vault(args[1]);
    if (args.size() == 4) {
        vault = vault.with_legacy_v2_path(args[3]);
    }
    auto store = credential_store(corvanthel::platform::default_keychain());
    if (!store) {
        return fail(service_failed, store.error());
    }
    if (args[0] == "--diagnose-vault") {
        auto diagnosis = diagnose(vault, *store);
        if (!diagnosis) {
            return fail(service_failed, diagnosis.error().message());
        }
        return succeed("device-account-vault:" + std::string(to_string(*diagnosis)) + "\n");
    }
    // main sends only two flags here, so whatever is not --diagnose-vault is a repair. A third
    // maintenance flag would need its own branch above this line.
    auto repair = repair_from_backup(vault, *store);
    if (!repair) {
        return fail(service_failed, repair.error().message());
    }
    return succeed("device-account-vault:" + std::string(to_string(*repair)) + "\n");
}

int validate_actor_trust(const std::vector<std::string>& args) {
    if (args.size() != 3) {
        return fail(service_failed,
                    "Actor trust validation requires an absolute path and SHA-256 pin");
    }
    auto bytes = corvanthel::actor_trust::read_bundled_actor_trust(args[1]);
    if (!bytes) {
        return fail(service_failed, bytes.error());
    }
    // The file is read first and its bytes are then checked against the pin in args[2], so what
    // gets verified is the content already in memory and not a second read of the path.
    if (auto verified = corvanthel::actor_trust::verify_actor_trust(*bytes, args[2]); !verified) {
        return fail(service_failed, verified.error());
    }
    return succeed("actor-trust:valid\n");
}

int validate_receipt_trust(const std::vector<std::string>& args) {
    if (args.size() != 3) {
        return fail(service_failed,
                    "receipt trust validation requires an absolute path and SHA-256 pin");
    }
    auto bytes = corvanthel::receipt_trust::read_bundled_receipt_trust(args[1]);
    if (!bytes) {
        return fail(service_failed, bytes.error());
    }
    // Same sequence as the Actor check: read once, then verify those bytes against the pin.
    if (auto verified = corvanthel::receipt_trust::verify_vidudovu_receipt_trust(*bytes, args[2]);
        !verified) {
        return fail(service_failed, verified.error());
    }
    return succeed("lantrove-presence-trust:valid\n");
}

// Whatever text run returns is printed as a failure, so this path always ends with exit status 1.
int serve(const std::vector<std::string>& args) {
    // Returns only with the text of a start-up failure.
    return fail(service_failed, unix_service::run(args));
}

} // namespace

int main(int argc, char** argv) {
    // Before anything else: every library bound as the program starts.
    corvanthel::bind_libraries_at_start(argv);
    // A client that hangs up must cost its connection, never the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Drops the program name, so args[0] is the mode flag and the counts tested in each mode
    // include it. With argc 0 there is no name to skip and the list stays empty.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    // A view into args[0], valid only while args is left unchanged.
    const std::string_view first = args.empty() ? std::string_view() : std::string_view(args[0]);

    if (first == "--validate-authority-binding") {
        return validate_authority_binding(args);
    }
    // Asked before the remaining flags are compared, with the full argument list. A string is a
    // failure message, Done means the work is finished, and any other result lets the start-up go
    // on.
    auto continuity = continuity_preparation::run_if_requested(args);
    if (auto* message = std::get_if<std::string>(&continuity)) {
        return fail("installation continuity preflight failed: ", *message);
    }
    if (std::holds_alternative<continuity_preparation::Done>(continuity)) {
        return 0;
    }
    if (first == "--repair-vault" || first == "--diagnose-vault") {
        return vault_maintenance(args);
    }
    if (first == "--validate-actor-trust") {
        return validate_actor_trust(args);
    }
    if (first == "--validate-lantrove-presence-trust") {
        return validate_receipt_trust(args);
    }
    return serve(args);
}
