/*
 * Parses, pins and loads the bundled map of Actor verification keys. Parsing builds on the shared
 * trust-map parser and adds one rule: a runtime's key must stand under both the plain runtime name
 * and the prefixed name. The verify path compares the SHA-256 digest before it parses, while the
 * bundle read does a trial parse and then returns the raw bytes, so a caller can still compare
 * them with a pin.
 */
#include "corvanthel/installation_integrity/actor_trust.hpp"

#include "corvanthel/installation_integrity/integrity_files.hpp"
#include "corvanthel/installation_integrity/receipt_trust.hpp"

namespace corvanthel::actor_trust {

namespace {

bool is_ascii_alnum(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

} // namespace

TrustResult<ActorTrustKeys> parse_actor_trust(std::string_view bytes) {
    auto keys = receipt_trust::parse_public_verification_keys(bytes);
    if (!keys) {
        return std::unexpected(std::string("invalid bounded Actor verification-key map"));
    }
    for (const auto& [id, key] : *keys) {
        std::string_view runtime = id;
        if (runtime.starts_with(runtime_key_prefix)) {
            runtime.remove_prefix(runtime_key_prefix.size());
        }
        auto same_key = [&](const std::string& other) {
            auto found = keys->find(other);
            return found != keys->end() && found->second == key;
        };
        // Each entry looks up both of its names, so a lone half fails whichever one is present.
        // With prefix P, "r1" needs P + "r1" with the same 32 bytes, and the reverse. An id that
        // carries the prefix twice is refused, because removing it once still leaves a prefixed
        // name.
        if (runtime.empty() || !is_ascii_alnum(runtime.front()) ||
            runtime.starts_with(runtime_key_prefix) || !same_key(std::string(runtime)) ||
            !same_key(std::string(runtime_key_prefix) + std::string(runtime))) {
            return std::unexpected(
                std::string("Actor verification keys require exact runtime/key-ID pairs"));
        }
    }
    ActorTrustKeys out;
    for (const auto& [id, key] : *keys) {
        out.emplace(id, std::vector<std::uint8_t>(key.begin(), key.end()));
    }
    return out;
}

TrustResult<ActorTrustKeys> verify_actor_trust(std::string_view bytes,
                                               std::string_view expected_sha256) {
    // An upper-case pin never equals the lower-case digest, so no form check is needed.
    if (expected_sha256.size() != 64 || sha256_hex(bytes) != expected_sha256) {
        return std::unexpected(
            std::string("Actor verification keys do not match the installed release"));
    }
    return parse_actor_trust(bytes);
}

TrustResult<std::string> read_bundled_actor_trust(const std::filesystem::path& path) {
    auto bytes = receipt_trust::read_bounded_public_trust(path);
    if (!bytes) {
        return std::unexpected(
            std::string("Actor verification-key resource is missing, unsafe or oversized"));
    }
    if (auto keys = parse_actor_trust(*bytes); !keys) {
        return std::unexpected(keys.error());
    }
    return std::move(*bytes);
}

} // namespace corvanthel::actor_trust
