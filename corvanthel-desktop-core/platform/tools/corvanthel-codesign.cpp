// Verifies, shows and makes the system's code signatures. Answers like the
// platform tool the services expect: exit status 0 on success, and for
// --display the "Identifier=<id>" line on standard error.
//
//   corvanthel-codesign --verify [--deep] [--strict] [--all-architectures] PATH
//   corvanthel-codesign --display [--verbose=N] PATH
//   corvanthel-codesign --sign --identifier ID [--team-identifier TEAM] --key KEYFILE PATH
//   corvanthel-codesign --generate-signer KEYFILE TRUSTED_SIGNERS_FILE
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/foundation/canonical_json.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/library_binding.hpp"
#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/platform/code_signature.hpp"
#include "corvanthel/platform/tool_paths.hpp"

namespace {

using namespace corvanthel;

// Status 2 is kept for a wrong command line, so a caller can tell it from the 1 that fail returns.
// The handlers return either result straight through main as the exit status.
int usage() {
    std::fputs(
        "usage: corvanthel-codesign --verify [--deep] [--strict] [--all-architectures] PATH\n"
        "       corvanthel-codesign --display [--verbose=N] PATH\n"
        "       corvanthel-codesign --sign --identifier ID [--team-identifier TEAM] --key "
        "KEYFILE PATH\n"
        "       corvanthel-codesign --generate-signer KEYFILE TRUSTED_SIGNERS_FILE\n",
        stderr);
    return 2;
}

int fail(const std::string& path, std::string_view why) {
    // A string_view need not end in a null byte, so its length goes along as the precision, which
    // printf takes as an int.
    std::fprintf(stderr, "%s: %.*s\n", path.c_str(), static_cast<int>(why.size()), why.data());
    return 1;
}

// Reads back what generate_signer writes: the base64 text of a 32-byte seed, which is 44
// characters, the last one padding, and a newline. The error is a message ready for fail; text
// that does not decode, a wrong length and a refused seed share one wording.
std::expected<crypto::Ed25519KeyPair, std::string> load_key(const std::string& path) {
    auto text =
        read_file_bounded(path, 4096, {.require_owner = true, .require_private_mode = true});
    if (!text) {
        return std::unexpected(text.error().message());
    }
    std::string_view trimmed = *text;
    // Strips the line ending, LF or CRLF, so that the decoder gets the base64 alone: the 45 bytes
    // generate_signer writes become 44.
    while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) {
        trimmed.remove_suffix(1);
    }
    auto seed = encoding::base64_decode(trimmed, encoding::Base64Alphabet::Standard,
                                        encoding::Padding::Padded);
    // Valid base64 may still hold another length: 44 characters without padding decode to 33
    // bytes, and are refused here.
    if (!seed || seed->size() != 32) {
        return std::unexpected("the signing key file is malformed");
    }
    crypto::SecureBuffer secret{crypto::Bytes(*seed)};
    crypto::wipe(*seed);
    auto pair = crypto::ed25519_keypair_from_seed(secret);
    if (!pair) {
        return std::unexpected("the signing key file is malformed");
    }
    return std::move(*pair);
}

// Success prints nothing and shows only in the status. The signer list is loaded anew on each run,
// and failing to load it fails the verification.
int verify(const std::vector<std::string>& args) {
    std::string path;
    for (const auto& a : args) {
        // Accepted, but without effect on the result: verify_signature is given only the path and
        // the signers.
        if (a == "--deep" || a == "--strict" || a == "--all-architectures") {
            continue;
        }
        // An unknown option or a second path is misuse, not something to skip. An empty argument
        // leaves path empty and is turned away after the loop.
        if (a.starts_with("--") || !path.empty()) {
            return usage();
        }
        path = a;
    }
    if (path.empty()) {
        return usage();
    }
    auto trusted = platform::load_trusted_signers(platform::trusted_code_signers_path());
    if (!trusted) {
        return fail(path, "the trusted signer list cannot be read");
    }
    auto info = platform::verify_signature(path, *trusted);
    if (!info) {
        return fail(path, platform::message(info.error()));
    }
    return 0;
}

// Reads the signature without loading the trusted signers, so status 0 says that it could be read,
// not that its signer is trusted. That answer comes from verify.
int display(const std::vector<std::string>& args) {
    std::string path;
    for (const auto& a : args) {
        // Matched by prefix, so the option passes with or without "=N"; the level changes nothing
        // in the output.
        if (a.starts_with("--verbose")) {
            continue;
        }
        if (a.starts_with("--") || !path.empty()) {
            return usage();
        }
        path = a;
    }
    if (path.empty()) {
        return usage();
    }
    auto info = platform::read_signature(path);
    if (!info) {
        return fail(path, platform::message(info.error()));
    }
    // The same alphabet and padding as generate_signer uses for publicKeys, so the printed signer
    // can be compared with that list as text.
    std::string signer = encoding::base64_encode(info->signer, encoding::Base64Alphabet::Standard,
                                                 encoding::Padding::Padded);
    std::fprintf(stderr,
                 "Executable=%s\nIdentifier=%s\nFormat=detached Ed25519 signature\n"
                 "CodeDirectory sha256=%s\nSigner=%s\nTeamIdentifier=%s\n",
                 path.c_str(), info->identifier.c_str(), info->sha256_hex.c_str(), signer.c_str(),
                 info->team_identifier.empty() ? "not set" : info->team_identifier.c_str());
    return 0;
}

// Options and the path may come in any order. A repeated option keeps its last value, while a
// second path is misuse.
int sign(const std::vector<std::string>& args) {
    std::string identifier, team, key, path;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Moves the loop's own index on, so the value is not read again as an argument: for "--key
        // k p" it takes "k" at index 1 and the loop goes on at "p". It returns false when the
        // option is the last word.
        auto next = [&](std::string& out) {
            if (i + 1 >= args.size()) {
                return false;
            }
            out = args[++i];
            return true;
        };
        if (a == "--identifier") {
            if (!next(identifier)) {
                return usage();
            }
        } else if (a == "--team-identifier") {
            if (!next(team)) {
                return usage();
            }
        } else if (a == "--key") {
            if (!next(key)) {
                return usage();
            }
        } else if (a.starts_with("--") || !path.empty()) {
            return usage();
        } else {
            path = a;
        }
    }
    // The team identifier is optional and may stay empty. The other three must hold text, so an
    // option given an empty value is refused too.
    if (identifier.empty() || key.empty() || path.empty()) {
        return usage();
    }
    auto pair = load_key(key);
    if (!pair) {
        return fail(key, pair.error());
    }
    std::error_code ec;
    // With the error code passed in, a path that cannot be examined counts as no directory instead
    // of throwing. It then goes to sign_file, whose error is the one reported.
    auto result = std::filesystem::is_directory(path, ec)
                      ? platform::sign_bundle(path, identifier, team, *pair)
                      : platform::sign_file(path, identifier, team, *pair);
    if (!result) {
        return fail(path, platform::message(result.error()));
    }
    return 0;
}

int generate_signer(const std::vector<std::string>& args) {
    if (args.size() != 2) {
        return usage();
    }
    const std::string& key_path = args[0];
    const std::string& trust_path = args[1];
    // Keep an existing key so signatures made earlier stay valid.
    auto pair = load_key(key_path);
    if (!pair) {
        auto fresh = crypto::ed25519_generate();
        if (!fresh) {
            return fail(key_path, "no key could be generated");
        }
        std::string seed = encoding::base64_encode(
            fresh->seed(), encoding::Base64Alphabet::Standard, encoding::Padding::Padded);
        // The key is saved before the signer list is written, so a failed write here never leaves
        // a list naming a key that was not kept. Mode 0600 suits the private mode load_key asks
        // for.
        if (!write_file_atomic(key_path, seed + "\n", 0600)) {
            return fail(key_path, "cannot write");
        }
        pair = std::move(*fresh);
    }
    // Built from pair whether it was loaded or just made, so a later run with the same key lists
    // the same public key. The list holds this one key and replaces what trust_path held.
    json::Value trust = {{"contract", "corvanthel.desktop.trusted-code-signers.v1"},
                         {"publicKeys", json::Value::array({encoding::base64_encode(
                                            pair->public_key(), encoding::Base64Alphabet::Standard,
                                            encoding::Padding::Padded)})}};
    auto text = canonical_json::encode(trust);
    if (!text || !write_file_atomic(trust_path, *text + "\n", 0644)) {
        return fail(trust_path, "cannot write");
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Before anything else: every library bound as the program starts.
    corvanthel::bind_libraries_at_start(argv);
    if (argc < 2) {
        return usage();
    }
    std::string_view mode = argv[1];
    // Starts after the mode, so the handlers see only their own arguments. With the mode alone,
    // argc is 2 and the list is empty.
    std::vector<std::string> rest(argv + 2, argv + argc);
    if (mode == "--verify") {
        return verify(rest);
    }
    if (mode == "--display") {
        return display(rest);
    }
    if (mode == "--sign") {
        return sign(rest);
    }
    if (mode == "--generate-signer") {
        return generate_signer(rest);
    }
    return usage();
}
