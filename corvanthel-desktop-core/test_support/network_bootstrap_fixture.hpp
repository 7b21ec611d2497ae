// Builds signed network bootstrap documents and policies for tests: deterministic
// Ed25519 keys from fixed seeds, a valid local payload and policy to mutate, and the
// canonical document text signed over the current payload.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/json.hpp"
#include "scratch_environment.hpp"

namespace corvanthel::testing {

struct BootstrapFixture {
    static constexpr std::uint64_t now = 1'000'000;

    BootstrapFixture();

    crypto::Ed25519KeyPair key;       // "release-1"
    crypto::Ed25519KeyPair other_key; // "release-2"
    json::Value payload;
    json::Value policy;
    std::string key_id = "release-1";

    // The canonical text of the payload as it is signed.
    [[nodiscard]] std::string payload_text() const;
    // The hex SHA-256 of payload_text(): the checkpoint digest.
    [[nodiscard]] std::string payload_digest() const;
    // The 64-byte signature of "corvanthel.network-bootstrap\n" + payload_text().
    [[nodiscard]] crypto::Ed25519Signature signature(const crypto::Ed25519KeyPair& signer) const;
    // The canonical document signed with `key` (or `signer`).
    [[nodiscard]] std::string document() const;
    [[nodiscard]] std::string document_signed_by(const crypto::Ed25519KeyPair& signer) const;
    [[nodiscard]] std::string document_with_signature(const std::string& signature_base64) const;
    [[nodiscard]] std::string policy_text() const;

    // Switches payload and policy to the public scope (two mirrors).
    void make_public();

    static std::string key_base64(const crypto::Ed25519PublicKey& key);
};

void write_text_file(const std::filesystem::path& path, const std::string& text,
                     std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                   std::filesystem::perms::owner_write);

} // namespace corvanthel::testing
