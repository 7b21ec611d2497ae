/*
 * Decides whether the running service belongs to a complete, unaltered installed release, and
 * returns the trust material it may use. The installation record supplies the digests against
 * which the executable, identity policy, key files and authority binding are checked. The record
 * must therefore be read and accepted before anything else is compared with it. Once all checks
 * pass, the files are read a second time and must be unchanged before the result is built. A
 * smaller function checks a single public resource against a digest given by the caller.
 */
#include "corvanthel/account_service/release/installed_service_trust.hpp"

#include <array>
#include <system_error>

#include "corvanthel/account_service_client/account_service_installation.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/installation_integrity/broker_installation.hpp"
#include "corvanthel/installation_integrity/protected_installation.hpp"
#include "corvanthel/installation_integrity/receipt_trust.hpp"

namespace corvanthel::account_service {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view record_invalid =
    "service installation identity, release or schema is invalid";
constexpr std::string_view foreign_path =
    "service trust path does not belong to this installed release";
// The record's protocol version, vault schema version and minimum readable vault schema version
// must all equal this number, so a record for an older or newer schema is refused.
constexpr std::uint16_t release_schema = 3;

std::unexpected<std::string> failure(std::string_view message) {
    return std::unexpected(std::string(message));
}

// Accepts exactly 64 digits in lower case, so "AB" followed by 62 zeros is refused although it is
// valid hexadecimal.
bool is_lower_hex64(std::string_view text) {
    if (text.size() != 64) {
        return false;
    }
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Compares the paths piece by piece as exact text, so repeated separators make no difference:
// "/a//b" equals "/a/b". Paths of different length are unequal.
bool same_components(const fs::path& a, const fs::path& b) {
    return std::equal(
        a.begin(), a.end(), b.begin(), b.end(),
        [](const fs::path& x, const fs::path& y) { return x.native() == y.native(); });
}

// An option path is only a claim: it must resolve to the named file of the release.
bool names_release_file(const fs::path& given, const fs::path& release, std::string_view name) {
    if (!given.is_absolute()) {
        return false;
    }
    std::error_code ec;
    // canonical follows symbolic links and fails when the file does not exist. If the release's
    // own file is a link to somewhere else, the resolved path differs from release / name and is
    // refused.
    fs::path resolved = fs::canonical(given, ec);
    return !ec && same_components(resolved, release / name);
}

// An empty signer is refused outright, since it would otherwise equal an empty identity in the
// record. A missing release sequence counts as 0 and is refused too. The two optional digests must
// be present because the loader dereferences them later.
bool record_acceptable(const InstallationRecord& record, std::string_view signer) {
    return record.contract == installation_record_contract && !signer.empty() &&
           record.installation_identity == signer && record.protocol_version == release_schema &&
           record.vault_schema_version == release_schema &&
           record.minimum_readable_vault_schema_version == release_schema &&
           record.release_sequence.value_or(0) != 0 && record.lantrove_presence_trust_keys_sha256 &&
           record.authority_binding_sha256;
}

} // namespace

std::expected<InstalledServiceTrust, std::string>
load_installed_unix_service_trust(const fs::path& executable, std::string_view platform,
                                  const fs::path& identity_policy, const fs::path& actor_trust_keys,
                                  std::string_view expected_signer_identity) {
    std::error_code ec;
    // The release directory is derived from the resolved path, so starting the service through a
    // symbolic link still leads to the directory that really holds it.
    const fs::path canonical = fs::canonical(executable, ec);
    if (ec) {
        return failure("installed service is unavailable");
    }
    const std::string file_name = canonical.filename().native();
    if (!executable.is_absolute() || platform != host_platform_word ||
        !json::is_valid_utf8(file_name) || file_name != service_executable_name) {
        return failure("installed service executable scope is invalid");
    }
    // The options only have to name the right files. The reads below build their paths from this
    // directory and not from the options.
    const fs::path release = canonical.parent_path();
    if (!names_release_file(identity_policy, release, identity_policy_file) ||
        !names_release_file(actor_trust_keys, release, actor_trust_keys_file)) {
        return failure(foreign_path);
    }

    auto record_bytes = read_private_record(release / installation_record_file);
    if (!record_bytes) {
        return std::unexpected(record_bytes.error());
    }
    auto record = decode_macos_installation_record(*record_bytes);
    if (!record) {
        return std::unexpected(record.error());
    }
    if (!record_acceptable(*record, expected_signer_identity)) {
        return failure(record_invalid);
    }
    // Ties the record to this very executable: a valid record placed beside a different build
    // fails here.
    auto service_digest = executable_sha256(canonical);
    if (!service_digest) {
        return std::unexpected(service_digest.error());
    }
    if (*service_digest != record->service_sha256) {
        return failure(record_invalid);
    }

    auto policy = read_private_record(release / identity_policy_file);
    if (!policy) {
        return std::unexpected(policy.error());
    }
    if (record->executable_identities_sha256 != sha256_hex(*policy)) {
        return failure("service executable identity policy changed");
    }
    auto actor = read_private_record(release / actor_trust_keys_file);
    if (!actor) {
        return std::unexpected(actor.error());
    }
    // This digest is not covered by record_acceptable, so it is tested here with its own message
    // before it is dereferenced below.
    if (!record->actor_trust_keys_sha256) {
        return failure("service Actor trust pin is absent");
    }
    auto receipt = read_private_record(release / receipt_trust_keys_file);
    if (!receipt) {
        return std::unexpected(receipt.error());
    }
    auto binding_bytes = read_private_record(release / authority_binding_file);
    if (!binding_bytes) {
        return std::unexpected(binding_bytes.error());
    }

    // Takes the binding, Actor keys and receipt keys together, each with its digest from the
    // record, so none of the three is used without its pin.
    auto binding = VerifiedAuthorityBinding::verify(
        *binding_bytes, *record->authority_binding_sha256, *actor, *record->actor_trust_keys_sha256,
        *receipt, *record->lantrove_presence_trust_keys_sha256);
    if (!binding) {
        return std::unexpected(binding.error());
    }

    // A release replaced while it was being read must not start half old, half new.
    const std::array<std::pair<std::string_view, const std::string*>, 5> first_reading = {{
        {installation_record_file, &*record_bytes},
        {identity_policy_file, &*policy},
        {actor_trust_keys_file, &*actor},
        {receipt_trust_keys_file, &*receipt},
        {authority_binding_file, &*binding_bytes},
    }};
    // The array points at the first readings, so none of them may be moved from before this loop
    // ends.
    for (const auto& [name, bytes] : first_reading) {
        auto again = read_private_record(release / name);
        if (!again) {
            return std::unexpected(again.error());
        }
        if (*again != *bytes) {
            return failure("service installation changed during startup; retry");
        }
    }

    InstalledServiceTrust trust{std::move(*policy), std::move(*binding), {}, {}};
    trust.actor_trust_keys = trust.authority_binding.actor_keys;
    // Files each recovery key under two ids, the runtime's and the verification key's, so that a
    // lookup by either finds it. emplace leaves an entry that already exists untouched.
    for (const auto& route : trust.authority_binding.verified_recovery_authorities) {
        trust.recovery_actor_keys.emplace(route.actor.runtime_id, route.actor_key);
        trust.recovery_actor_keys.emplace(route.actor.verification_key_id, route.actor_key);
    }
    return trust;
}

std::expected<std::string, std::string> read_pinned_release_resource(const fs::path& path,
                                                                     std::string_view pin) {
    auto bytes = receipt_trust::read_bounded_public_trust(path);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    // The pin's form is checked first, so an empty or shortened pin is refused without hashing the
    // content.
    if (!is_lower_hex64(pin) || sha256_hex(*bytes) != pin) {
        return failure("public release resource does not match its installed pin");
    }
    return std::move(*bytes);
}

} // namespace corvanthel::account_service
