// Runs the local fakes of the auth host and the actor hub on 127.0.0.1 until
// interrupted, so the application can be pointed at them by hand: every
// exchange from the device-native link to a ready signing host, for whichever
// installation links itself during the run. Prints the
// settings an application needs: the two base URLs, the file of the CA that
// certifies both, the key the auth host signs request proofs with, and a
// network bootstrap naming the two, signed with a key made for this run. A
// POST to the printed web sign-in address opens a native web sign-in request
// and prints its link; a POST to the printed takeover failure address fails
// the next takeover approval's submission, and one to the printed transition
// failure address the next authority transition's submission. Each
// installation that links is printed with its actor registration. With
// --account-space HOME, linked installations share one account space and each
// link writes partition carriers into HOME.
// Beside them runs the local realm's recovery authority, a second auth host and
// hub under the same CA, which the release resources name as its recovery
// route; their URLs, realm and runtime are printed too: a linked installation
// is admitted there without its source and its session refreshed toward that
// hub. With --named, the first auth host and hub are served under domain
// names, and the printed host mapping (for builds with the tests) reaches them.
// With --actor-runtime ID the hub signs as that actor runtime instead of the
// default one, so that two runs are two actors to a replica pair. With
// --alignment-seconds N a host alignment's approval code ends N seconds after
// it was shown, whatever lifetime the application asked for (for the tests
// that wait one out).
// It also prints an actor reference and a proof public key made for this run,
// ready to type into a public contact point.
// What it prints is a shell file a person can source: each setting a
// NAME=value assignment, quoted where the value needs it, and each later event
// (a link opened, an installation linked) a comment line "# word ...".
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/installation_integrity/actor_trust.hpp"
#include "corvanthel/installation_integrity/authority_binding.hpp"
#include "corvanthel/installation_integrity/receipt_trust.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "auth_authority_transition.hpp"
#include "corvanthel/foundation/library_binding.hpp"
#include "local_service_set.hpp"
#include "network_bootstrap_fixture.hpp"
#include "remote_services.hpp"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int) {
    stop_requested = 1;
}

// `value` as one shell word: as it is when it holds only characters a shell
// takes literally, else single-quoted.
std::string shell_word(std::string_view value) {
    constexpr std::string_view plain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                       "0123456789_-.,:/+=@%";
    if (!value.empty() && value.find_first_not_of(plain) == std::string_view::npos) {
        return std::string(value);
    }
    std::string quoted = "'";
    for (const char c : value) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// One setting's line.
std::string setting(std::string_view name, std::string_view value) {
    return std::string(name) + "=" + shell_word(value) + "\n";
}

// The signed bootstrap document, its policy and the policy's pin, written into
// `folder`; the lines that point the network bootstrap at them.
std::optional<std::string> write_bootstrap(const std::filesystem::path& folder,
                                           const corvanthel::testing::LocalServiceSet& set) {
    auto profile = set.write_network_profile(folder, 7 * 86'400);
    if (!profile) {
        return std::nullopt;
    }
    std::string lines;
    for (const auto& [name, value] : profile->settings()) {
        lines += setting(name, value);
    }
    return lines;
}

// The trust resources a release bundles for its account service, naming these
// two services and the keys they sign with, written into `folder`; the line
// that names the folder. A bundle run against the local services carries them
// in its Resources.
std::optional<std::string>
write_release_resources(const std::filesystem::path& folder,
                        const corvanthel::testing::LocalServiceSet& set) {
    using namespace corvanthel;
    const auto files = set.release_trust_files();
    if (!ensure_private_directory(folder) ||
        !write_file_atomic(folder / authority_binding_file_name, files.binding) ||
        !write_file_atomic(folder / actor_trust::actor_trust_file_name, files.actor_trust) ||
        !write_file_atomic(folder / receipt_trust::receipt_trust_file_name, files.presence_trust)) {
        return std::nullopt;
    }
    return setting("CORVANTHEL_RELEASE_RESOURCES_DIR", folder.string());
}

// An actor reference and the Base64 of an Ed25519 public key, fresh for this
// run, as a person adding a contact point would get them from the contact's
// own actor; the private half is dropped at once, nothing here signs with it.
std::optional<std::string> contact_point_lines() {
    using namespace corvanthel;
    auto key = crypto::ed25519_generate();
    auto reference = crypto::random_bytes(8);
    if (!key || !reference) {
        return std::nullopt;
    }
    return setting("CORVANTHEL_CONTACT_ACTOR_REF",
                   "actor-" + encoding::hex_encode_lower(reference->span())) +
           setting("CORVANTHEL_CONTACT_PROOF_PUBLIC_KEY",
                   encoding::base64_encode(key->public_key()));
}

int usage() {
    std::cerr << "usage: corvanthel-local-services [--account-space HOME] [--named]\n"
                 "  [--actor-runtime ID] [--alignment-seconds N] [FOLDER]\n"
                 "  Serves the local auth host and actor hub, and their recovery route's auth\n"
                 "  host and hub, on 127.0.0.1 until interrupted.\n"
                 "  The CA certificate is written to FOLDER (default: a new temporary folder).\n"
                 "  --account-space HOME: every installation that links joins one account\n"
                 "  space with two standing-by members; each link writes into HOME a review\n"
                 "  carrier splitting them off and their consent carriers.\n"
                 "  --named: served as auth.corvanthel.test and hub.corvanthel.test; the printed\n"
                 "  CORVANTHEL_TEST_HOSTS maps both onto 127.0.0.1.\n"
                 "  --actor-runtime ID: the hub signs as actor runtime ID (default rt-main).\n"
                 "  --alignment-seconds N: a host alignment's approval code ends after at\n"
                 "  most N seconds (1 to 300) instead of the lifetime the application asks.\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    // Before anything else: every library bound as the program starts.
    corvanthel::bind_libraries_at_start(argv);
    using namespace corvanthel;
    std::optional<std::filesystem::path> account_space_home;
    std::optional<testing::ServedNames> names;
    std::optional<std::string> actor_runtime;
    std::optional<int> alignment_seconds;
    while (argc >= 2) {
        const std::string flag = argv[1];
        if (flag == "--account-space" && argc >= 3 && !account_space_home) {
            account_space_home = std::filesystem::path(argv[2]);
            if (!account_space_home->is_absolute()) {
                return usage();
            }
            argv += 2;
            argc -= 2;
        } else if (flag == "--actor-runtime" && argc >= 3 && !actor_runtime) {
            actor_runtime = std::string(argv[2]);
            if (actor_runtime->empty() || actor_runtime->starts_with("-")) {
                return usage();
            }
            argv += 2;
            argc -= 2;
        } else if (flag == "--alignment-seconds" && argc >= 3 && !alignment_seconds) {
            const std::string value = argv[2];
            if (value.empty() || value.size() > 3 ||
                !std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; })) {
                return usage();
            }
            alignment_seconds = std::stoi(value);
            if (*alignment_seconds < 1 || *alignment_seconds > 300) {
                return usage();
            }
            argv += 2;
            argc -= 2;
        } else if (flag == "--named" && !names) {
            names.emplace();
            argv += 1;
            argc -= 1;
        } else {
            break;
        }
    }
    if (argc > 2 || (argc == 2 && std::string(argv[1]).starts_with("-"))) {
        return usage();
    }
    std::filesystem::path folder;
    if (argc == 2) {
        folder = argv[1];
    } else {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvanthel-local-XXXXXX");
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("corvanthel-local-services: temporary folder");
            return 1;
        }
        folder = pattern;
    }
    if (!ensure_private_directory(folder)) {
        std::cerr << "corvanthel-local-services: cannot use folder " << folder << "\n";
        return 1;
    }
    testing::LocalServiceSet set(names,
                                 actor_runtime.value_or(std::string(testing::local_actor_key_id)));
    testing::LocalRemoteServices& services = set.services();
    if (alignment_seconds) {
        set.alignments().shorten_lifetimes(std::chrono::seconds(*alignment_seconds));
    }
    // Each protection workflow opened waits for one member device, to approve by hand.
    set.protected_enrollments().propose_to_each_workflow("member-device-1");
    set.takeovers().serve_failure_switch(services);
    set.transitions().serve_failure_switch(services.auth_server());
    const std::filesystem::path ca_file = folder / "local-services-ca.pem";
    if (!write_file_atomic(ca_file, services.ca_pem())) {
        std::cerr << "corvanthel-local-services: cannot write " << ca_file << "\n";
        return 1;
    }
    auto bootstrap = write_bootstrap(folder, set);
    if (!bootstrap) {
        std::cerr << "corvanthel-local-services: cannot write the network bootstrap in " << folder
                  << "\n";
        return 1;
    }
    auto release = write_release_resources(folder / "release-resources", set);
    if (!release) {
        std::cerr << "corvanthel-local-services: cannot write the release resources in " << folder
                  << "\n";
        return 1;
    }
    auto contact = contact_point_lines();
    if (!contact) {
        std::cerr << "corvanthel-local-services: cannot make this run's contact point\n";
        return 1;
    }
    // Before the bootstrap, whose last line tells a reader the settings are whole.
    if (names) {
        std::cout << setting(test_hosts_variable, services.test_hosts());
    }
    std::cout << *release << setting("CORVANTHEL_VIDUDOVU_URL", services.auth_url().href())
              << setting("CORVANTHEL_ACTOR_HUB_URL", services.hub_url().href())
              << setting("CORVANTHEL_RECOVERY_VIDUDOVU_URL", set.recovery_auth_url().href())
              << setting("CORVANTHEL_RECOVERY_ACTOR_HUB_URL", set.recovery_hub_url().href())
              << setting("CORVANTHEL_RECOVERY_ACTOR_REALM", testing::local_recovery_actor_realm)
              << setting("CORVANTHEL_RECOVERY_ACTOR_RUNTIME", testing::local_recovery_actor_runtime)
              << setting("CORVANTHEL_TRUST_CA_FILE", ca_file.string())
              << setting("CORVANTHEL_PROOF_KEY_ID", services.proof_key_id())
              << setting("CORVANTHEL_PROOF_PUBLIC_KEY",
                         encoding::base64_encode(services.proof_public_key()))
              << setting("CORVANTHEL_WEB_SIGNIN_OPEN_URL",
                         services.auth_server().url(testing::web_signin_open_path))
              << setting("CORVANTHEL_WEB_SIGNIN_REFUSAL_URL",
                         services.auth_server().url(testing::web_signin_refusal_path))
              << setting("CORVANTHEL_HOME_NATIVE_OPEN_URL",
                         services.hub_server().url(testing::home_native_open_path))
              << setting("CORVANTHEL_BROKER_REQUEST_OPEN_URL",
                         services.hub_server().url(testing::broker_request_open_path))
              << setting("CORVANTHEL_REPLICA_LIFECYCLE_URL",
                         services.hub_server().url(testing::replica_lifecycle_switch_path))
              << setting("CORVANTHEL_REPLICA_STORES_URL",
                         services.hub_server().url(testing::replica_stores_switch_path))
              << setting("CORVANTHEL_REPLICA_LOSE_ANSWER_URL",
                         services.hub_server().url(testing::replica_lose_answer_switch_path))
              << setting("CORVANTHEL_TAKEOVER_FAILURE_URL",
                         services.hub_server().url(testing::takeover_failure_path))
              << setting("CORVANTHEL_TRANSITION_FAILURE_URL",
                         services.auth_server().url(testing::transition_failure_path))
              << *contact << *bootstrap << std::flush;
    // A request opened by hand prints the link to hand to the application.
    set.web_signins().on_opened([](const std::string& request_id) {
        std::cout << "# web-signin " << testing::VidudovuWebSignin::link(request_id) << std::endl;
    });
    set.home_natives().on_queued([](const std::string& request_id) {
        std::cout << "# home-native " << testing::HubHomeNative::link(request_id) << std::endl;
    });
    // A walk names the linked installation's registration in what it asks for.
    set.on_linked([](const ActorAppContext& context) {
        std::cout << "# linked-installation " << context.app_instance_id << " "
                  << context.actor_registration_id << std::endl;
    });
    // An approval is listed, not linked: the page finds it on its next refresh.
    set.broker_requests().on_queued([](const std::string& request_id) {
        std::cout << "# approval " << request_id << std::endl;
    });
    if (account_space_home) {
        set.share_account_space({"principal-standing-by-1", "principal-standing-by-2"},
                                *account_space_home, [](const std::vector<std::string>& names) {
                                    for (const auto& name : names) {
                                        std::cout << "# account-space-carrier " << name
                                                  << std::endl;
                                    }
                                });
        std::cout << "# account-space shared, carriers written into "
                  << account_space_home->string() << std::endl;
    }
    std::signal(SIGINT, request_stop);
    std::signal(SIGTERM, request_stop);
    while (stop_requested == 0) {
        pause();
    }
    return 0;
}
