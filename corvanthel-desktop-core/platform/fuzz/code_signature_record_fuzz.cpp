// Arbitrary bytes as a signed file's record and as a trusted signer file: a
// record never verifies unless it reads, and then it says the same, and no
// record verifies by a signer nobody trusts.
#include "corvanthel/platform/code_signature.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanthel;
    using namespace corvanthel::platform;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto read = read_file_signature_record(text);
    if (read && (read->identifier.empty() || read->sha256_hex.size() != 64)) {
        __builtin_trap();
    }

    const std::vector<crypto::Ed25519PublicKey> nobody;
    if (read_file_signature_record(text, &nobody)) {
        __builtin_trap();
    }
    if (read) {
        const std::vector<crypto::Ed25519PublicKey> claimed{read->signer};
        auto verified = read_file_signature_record(text, &claimed);
        if (verified && verified->identifier != read->identifier) {
            __builtin_trap();
        }
    }

    auto signers = read_trusted_signers(text);
    if (signers) {
        for (const auto& key : *signers) {
            if (!crypto::ed25519_public_key_is_valid(key)) {
                __builtin_trap();
            }
        }
    } else if (signers.error() != CodeSignatureError::Malformed) {
        __builtin_trap();
    }
    return 0;
}
