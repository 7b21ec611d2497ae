/*
 * Holds a policy and a payload as JSON that a test may change, and derives the text, digest,
 * signature and signed document from their current state at each call. Nothing is cached, so a
 * change to the payload before document() is covered by the signature, while a document made
 * earlier keeps its old content. The signing key and key_id are chosen separately, so a test that
 * wants a matching pair has to change both.
 */
#include "network_bootstrap_fixture.hpp"

#include <stdlib.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "corvanthel/foundation/canonical_json.hpp"
#include "corvanthel/foundation/encoding.hpp"

namespace corvanthel::testing {

namespace {

// Fills all 32 seed bytes with one value, so the same fill gives the same key pair in every run,
// and the two fills the fixture uses give two different pairs.
crypto::Ed25519KeyPair key_from_seed(std::uint8_t fill) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(fill);
    auto pair = crypto::ed25519_keypair_from_seed(seed);
    if (!pair) {
        throw std::runtime_error("fixture key");
    }
    return std::move(*pair);
}

// Only id, kind and origin vary; the payload's defaults refer to a service by this id, so the two
// must be changed together.
json::Value service(const std::string& id, const std::string& kind, const std::string& origin) {
    return json::Value{{"id", id},
                       {"kind", kind},
                       {"siteId", "site-1"},
                       {"origin", origin},
                       {"actorRealmId", "realm-1"},
                       {"runtimeFamilyId", ""},
                       {"runtimeNetworkLaneId", ""},
                       {"capabilities", json::Value::array({"sessions"})},
                       {"trustKeyRef", "trust-1"}};
}

// Appended to a bare origin to form a mirror address, while the policy lists the origins without
// this path.
const std::string mirror_suffix = "/.well-known/corvanthel/bootstrap.json";
// Shared by policy and payload so that their genesis hashes agree. The parentheses matter: they
// give 64 copies of 'a', whereas braces would make a string of two characters.
const std::string genesis(64, 'a');

} // namespace

// The keys come first because the policy embeds both public keys.
BootstrapFixture::BootstrapFixture() : key(key_from_seed(0x11)), other_key(key_from_seed(0x22)) {
    // Network id, scope, origins and genesis hash agree with the payload below, and its sequence 7
    // lies above the minimum of 1. A test that changes one side alone creates a mismatch.
    policy = json::Value{
        {"networkId", "corvanthel-test"},
        {"scope", "local"},
        {"minimumSequence", 1},
        {"origins", json::Value::array({"https://vidudovu.example.com", "https://actor.example.com",
                                        "https://mirror.example.net"})},
        {"keys", json::Value::array(
                     {json::Value{{"keyId", "release-1"},
                                  {"publicKeyBase64", key_base64(key.public_key())}},
                      json::Value{{"keyId", "release-2"},
                                  {"publicKeyBase64", key_base64(other_key.public_key())}}})},
        {"chainGenesis", json::Value{{"chain-a", genesis}}}};
    // With now at 1,000,000 the payload is issued at 999,900 and expires at 1,086,400, so now
    // falls inside the period.
    payload = json::Value{
        {"contract", "corvanthel.network-bootstrap"},
        {"revision", 1},
        {"networkId", "corvanthel-test"},
        {"scope", "local"},
        {"releaseId", "release-2024.1"},
        {"sequence", 7},
        {"issuedAt", now - 100},
        {"expiresAt", now + 86'400},
        {"mirrors", json::Value::array({"https://mirror.example.net" + mirror_suffix})},
        {"services",
         json::Value::array({service("vidudovu-main", "vidudovu", "https://vidudovu.example.com"),
                             service("actor-main", "actor", "https://actor.example.com")})},
        {"defaults", json::Value{{"vidudovu", "vidudovu-main"}, {"actor", "actor-main"}}},
        {"chains", json::Value::array({json::Value{
                       {"chainNetworkId", "chain-a"},
                       {"genesisHash", genesis},
                       {"seeds", json::Value::array({json::Value{{"hostname", "seed-1.example.com"},
                                                                 {"port", 9735}}})}}})}};
}

std::string BootstrapFixture::key_base64(const crypto::Ed25519PublicKey& public_key) {
    return encoding::base64_encode(std::span<const std::uint8_t>(public_key));
}

std::string BootstrapFixture::payload_text() const {
    // Digest and signature both start from this one encoding. A payload that cannot be encoded
    // throws, so a test does not go on with empty text.
    auto text = canonical_json::encode(payload);
    if (!text) {
        throw std::runtime_error("fixture payload: " + text.error());
    }
    return *text;
}

std::string BootstrapFixture::payload_digest() const {
    // Covers the payload text alone, without the contract line that signature() puts in front, so
    // it is not the hash of the signed message.
    return encoding::hex_encode_lower(crypto::sha256(payload_text()));
}

crypto::Ed25519Signature BootstrapFixture::signature(const crypto::Ed25519KeyPair& signer) const {
    // The prefix is a fixed literal and does not follow a change to the payload's "contract"
    // member.
    std::string message = "corvanthel.network-bootstrap\n" + payload_text();
    return crypto::ed25519_sign(signer, crypto::bytes_of(message));
}

std::string BootstrapFixture::document() const {
    return document_signed_by(key);
}

std::string BootstrapFixture::document_signed_by(const crypto::Ed25519KeyPair& signer) const {
    // The signer does not alter key_id: signing with other_key while key_id is still "release-1"
    // gives a document whose signature does not match the key it names.
    auto sig = signature(signer);
    return document_with_signature(encoding::base64_encode(std::span<const std::uint8_t>(sig)));
}

std::string BootstrapFixture::document_with_signature(const std::string& signature_base64) const {
    // The signature text is inserted without a check, so a test can pass a malformed or foreign
    // one.
    json::Value envelope{{"keyId", key_id}, {"payload", payload}, {"signature", signature_base64}};
    auto text = canonical_json::encode(envelope);
    if (!text) {
        throw std::runtime_error("fixture document: " + text.error());
    }
    return *text;
}

std::string BootstrapFixture::policy_text() const {
    // Plain dump() is enough here because no signature of this fixture covers the policy.
    return policy.dump();
}

void BootstrapFixture::make_public() {
    // Both scopes change together so that policy and payload still agree. The second mirror uses
    // the actor origin, which the policy already lists.
    policy["scope"] = "public";
    payload["scope"] = "public";
    payload["mirrors"] = json::Value::array({"https://mirror.example.net" + mirror_suffix,
                                             "https://actor.example.com" + mirror_suffix});
}

void write_text_file(const std::filesystem::path& path, const std::string& text,
                     std::filesystem::perms mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) {
            throw std::runtime_error("write " + path.string());
        }
    }
    // Replaces the permission bits as a whole, so neither the umask nor the former mode of an
    // existing file affects the result.
    std::filesystem::permissions(path, mode);
}

} // namespace corvanthel::testing
