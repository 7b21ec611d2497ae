/*
 * Builds a release folder on disk whose installation record holds the SHA-256 of the executable
 * and of each pinned file. The constructor copies the executable, composes the JSON texts, then
 * stores each file through `put`, which also notes its hash in the in-memory record. The record
 * reaches the disk only through `write_record`, so it has to be written after the files. Tests can
 * change one side without the other to produce a mismatch.
 */
#include "installed_release.hpp"

#include <fstream>
#include <sstream>
#include <vector>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"

namespace corvanthel::account_service::testing {

namespace fs = std::filesystem;

namespace {

// Repeats the seed as all 32 bytes and encodes them in base64, so equal seeds give equal keys and
// the fixtures stay the same from run to run.
std::string key_text(int seed) {
    std::vector<std::uint8_t> bytes(32, static_cast<std::uint8_t>(seed));
    return encoding::base64_encode(bytes);
}

void write_owner_only(const fs::path& path, const std::string& bytes) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// Maps a release file to the record member that holds its hash. Any other name gives null, which
// `put` takes to mean that there is nothing to pin.
const char* pin_member(const std::string& name) {
    if (name == "macos-identities.json") {
        return "executableIdentitiesSha256";
    }
    if (name == "actor-trust-keys.json") {
        return "actorTrustKeysSha256";
    }
    if (name == "lantrove-presence-trust-keys.json") {
        return "lantrovePresenceTrustKeysSha256";
    }
    if (name == "authority-binding.json") {
        return "authorityBindingSha256";
    }
    return nullptr;
}

} // namespace

// A file that cannot be opened reads as an empty string, not as an error.
std::string read_release_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The order matters: the executable must be in place before the record hashes it, and the record
// must be assigned before the `put` calls add their pins, as the assignment replaces the whole
// value.
InstalledRelease::InstalledRelease(const fs::path& folder, const fs::path& executable,
                                   const std::string& identity_policy)
    : folder_(folder) {
    fs::create_directories(folder_);
    fs::permissions(folder_, fs::perms::owner_all);
    // `this->` is needed because the parameter `executable` hides the method of the same name: the
    // parameter is the source, the method gives the destination.
    fs::copy_file(executable, this->executable(), fs::copy_options::overwrite_existing);
    fs::permissions(this->executable(), fs::perms::owner_all);

    // The key IDs and `rt-main` named here must match the entries in the two trust texts below, so
    // rename them together.
    binding = json::Value{{"contract", "corvanthel.desktop.authority-binding.v2"},
                          {"actor",
                           {{"baseUrl", "https://actor.example"},
                            {"realmId", "realm-a"},
                            {"runtimeId", "rt-main"},
                            {"verificationKeyId", "actor-runtime:rt-main"}}},
                          {"vidudovu",
                           {{"baseUrl", "https://vidudovu.example"},
                            {"realmId", "vid"},
                            {"runtimeId", "vid-runtime"},
                            {"receiptKeyId", "vid-lantrove-host-enrollment-receipt"}}},
                          {"recoveryAuthorities", json::Value::array()}}
                  .dump();
    // The same key is listed under the runtime ID and under the key ID, the pairing that Actor
    // trust validation asks for.
    actor_trust =
        json::Value{{"rt-main", key_text(1)}, {"actor-runtime:rt-main", key_text(1)}}.dump();
    receipt_trust = json::Value{{"vid-lantrove-host-enrollment-receipt", key_text(101)}}.dump();

    record = json::Value{{"contract", "corvanthel.desktop.local-installation.v1"},
                         {"installationIdentity", release_identity},
                         {"serviceSha256", sha256_hex(read_release_file(this->executable()))},
                         {"protocolVersion", 3},
                         {"releaseSequence", 14},
                         {"vaultSchemaVersion", 3},
                         {"minimumReadableVaultSchemaVersion", 3}};
    put("macos-identities.json", identity_policy);
    put("actor-trust-keys.json", actor_trust);
    put("lantrove-presence-trust-keys.json", receipt_trust);
    put("authority-binding.json", binding);
    write_record();
}

fs::path InstalledRelease::executable() const {
    return folder_ / "corvanthel-desktop-account-service";
}

// With `repin` false the file changes but its old pin stays, which makes a tampered release. With
// it true, the new pin is only in memory until `write_record` runs.
void InstalledRelease::put(const std::string& name, const std::string& bytes, bool repin) {
    write_owner_only(folder_ / name, bytes);
    if (const char* member = pin_member(name); repin && member) {
        record[member] = sha256_hex(bytes);
    }
}

void InstalledRelease::write_record() {
    write_owner_only(folder_ / "installation-record.plist", record.dump(2));
}

} // namespace corvanthel::account_service::testing
