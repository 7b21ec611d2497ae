// Runs the local fakes of the auth host and the actor hub on 127.0.0.1 until
// interrupted, so the application can be pointed at them by hand. Prints the
// settings an application needs: the two base URLs, the file of the CA that
// certifies both, and the key the auth host signs request proofs with.
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/private_files.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <unistd.h>

#include "remote_services.hpp"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int) {
    stop_requested = 1;
}

int usage() {
    std::cerr << "usage: corvanthel-local-services [FOLDER]\n"
                 "  Serves the local auth host and actor hub on 127.0.0.1 until interrupted.\n"
                 "  The CA certificate is written to FOLDER (default: a new temporary folder).\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    using namespace corvanthel;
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
    testing::LocalRemoteServices services;
    const std::filesystem::path ca_file = folder / "local-services-ca.pem";
    if (!write_file_atomic(ca_file, services.ca_pem())) {
        std::cerr << "corvanthel-local-services: cannot write " << ca_file << "\n";
        return 1;
    }
    std::cout << "CORVANTHEL_VIDUDOVU_URL=" << services.auth_url().href() << "\n"
              << "CORVANTHEL_ACTOR_HUB_URL=" << services.hub_url().href() << "\n"
              << "CORVANTHEL_TRUST_CA_FILE=" << ca_file.string() << "\n"
              << "CORVANTHEL_PROOF_KEY_ID=" << services.proof_key_id() << "\n"
              << "CORVANTHEL_PROOF_PUBLIC_KEY="
              << encoding::base64_encode(services.proof_public_key()) << "\n"
              << std::flush;
    std::signal(SIGINT, request_stop);
    std::signal(SIGTERM, request_stop);
    while (stop_requested == 0) {
        pause();
    }
    return 0;
}
