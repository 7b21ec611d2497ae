/*
 * Translates installation records, executable identities and prepared policies between their
 * structs and JSON text, and hashes files for comparison with the digests in them. Reading goes
 * through a strict parse, a check of the outer type and then a schema that maps keys to members;
 * writing goes through ordered values and an indented dump. Records may also arrive as property
 * lists, which are turned into JSON first so that one reader serves both forms. Failures come back
 * as values for the caller to word.
 */
#include "corvanthel/account_service_client/account_service_installation.hpp"

#include <cstdint>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/file_digests.hpp"
#include "corvanthel/platform/property_list.hpp"

namespace corvanthel {

namespace {

using json::JsonError;
using json::OrderedValue;
using json::Value;

// Built once on first use and then shared; the initialization of a local static is thread safe,
// and the schema is const afterwards.
const json::Record<InstallationRecord>& record_schema() {
    static const auto schema = [] {
        using R = InstallationRecord;
        json::Record<R> r("InstallationRecord");
        // The first three keys use field and the other eight field_or_default.
        // verify_installed_account_service does not rely on the latter having been filled in: it
        // refuses empty digests and versions other than the current ones.
        r.field("contract", &R::contract)
            .field("installationIdentity", &R::installation_identity)
            .field("serviceSha256", &R::service_sha256)
            .field_or_default("protocolVersion", &R::protocol_version)
            .field_or_default("releaseSequence", &R::release_sequence)
            .field_or_default("actorTrustKeysSha256", &R::actor_trust_keys_sha256)
            .field_or_default("lantrovePresenceTrustKeysSha256",
                              &R::lantrove_presence_trust_keys_sha256)
            .field_or_default("authorityBindingSha256", &R::authority_binding_sha256)
            .field_or_default("executableIdentitiesSha256", &R::executable_identities_sha256)
            .field_or_default("vaultSchemaVersion", &R::vault_schema_version)
            .field_or_default("minimumReadableVaultSchemaVersion",
                              &R::minimum_readable_vault_schema_version);
        return r;
    }();
    return schema;
}

const json::Record<MacIdentity>& identity_schema() {
    static const auto schema = [] {
        json::Record<MacIdentity> r("MacIdentity");
        r.field("sha256", &MacIdentity::sha256)
            .field("applicationId", &MacIdentity::application_id)
            .field("installationIdentity", &MacIdentity::installation_identity)
            .field_or_default("executable", &MacIdentity::executable)
            .field_or_default("identityAnchor", &MacIdentity::identity_anchor);
        return r;
    }();
    return schema;
}

} // namespace

json::DecodeResult decode_json(const Value& value, MacIdentity& out) {
    if (!value.is_object()) {
        return std::unexpected(json::invalid_type(value, "struct MacIdentity"));
    }
    return identity_schema().read_into(value, out);
}

// The order of the assignments matters, because install_identity_policy compares the resulting
// text byte for byte with the installed file. Reordering them would make an unchanged policy count
// as a changed installation.
OrderedValue encode_json(const MacIdentity& identity) {
    OrderedValue entry = OrderedValue::object();
    entry["sha256"] = identity.sha256;
    entry["applicationId"] = identity.application_id;
    entry["installationIdentity"] = identity.installation_identity;
    // An absent executable or anchor still gets its key, with a default value, so entries have the
    // same shape whatever they hold.
    entry["executable"] = identity.executable ? OrderedValue(*identity.executable) : OrderedValue();
    entry["identityAnchor"] =
        identity.identity_anchor ? encode_json(*identity.identity_anchor) : OrderedValue();
    return entry;
}

namespace {

const json::Record<PreparedPolicy>& plan_schema() {
    static const auto schema = [] {
        json::Record<PreparedPolicy> r("PreparedPolicy");
        r.field("contract", &PreparedPolicy::contract)
            .field("sourcePolicySha256", &PreparedPolicy::source_policy_sha256)
            .field_with(
                "identities", &PreparedPolicy::identities,
                [](const Value& v, std::vector<MacIdentity>& out) -> json::DecodeResult {
                    // read_mac_identities uses this same list decoder, so entries in a plan and
                    // entries in the installed policy follow one format.
                    return json::decode_json(v, out);
                },
                false);
        return r;
    }();
    return schema;
}

// The dump reports trouble by throwing, and this turns it into the error value that the rest of
// the file works with.
std::expected<std::string, JsonError> pretty(const OrderedValue& value) {
    try {
        return value.dump(2);
    } catch (const std::exception& e) {
        return std::unexpected(JsonError{e.what()});
    }
}

// Repeated keys are refused; otherwise a record naming serviceSha256 twice would leave it to the
// parser which digest counts.
std::expected<Value, JsonError> parse_strict(std::string_view text) {
    return json::parse(text, {.duplicates = json::Duplicates::Refuse});
}

} // namespace

std::expected<std::string, JsonError> write_installation_record(const InstallationRecord& record) {
    return pretty(record_schema().write(record));
}

std::expected<InstallationRecord, JsonError> read_installation_record_json(std::string_view text) {
    auto value = parse_strict(text);
    if (!value) {
        return std::unexpected(value.error());
    }
    if (!value->is_object()) {
        return std::unexpected(json::invalid_type(*value, "struct InstallationRecord"));
    }
    return record_schema().read(*value);
}

std::expected<std::string, JsonError>
write_mac_identities(const std::vector<MacIdentity>& identities) {
    OrderedValue list = OrderedValue::array();
    for (const MacIdentity& identity : identities) {
        list.push_back(encode_json(identity));
    }
    return pretty(list);
}

// No bound on the number of entries and no check for repeats is made here;
// update_executable_identity_policy does both.
std::expected<std::vector<MacIdentity>, JsonError> read_mac_identities(std::string_view text) {
    auto value = parse_strict(text);
    if (!value) {
        return std::unexpected(value.error());
    }
    std::vector<MacIdentity> out;
    if (auto r = json::decode_json(*value, out); !r) {
        return std::unexpected(r.error());
    }
    return out;
}

std::expected<PreparedPolicy, JsonError> read_prepared_policy(std::string_view text) {
    auto value = parse_strict(text);
    if (!value) {
        return std::unexpected(value.error());
    }
    if (!value->is_object()) {
        return std::unexpected(json::invalid_type(*value, "struct PreparedPolicy"));
    }
    return plan_schema().read(*value);
}

// Chooses the form by the first character that is not white space: text starting with "{" is read
// as JSON, while "<?xml" or "bplist00" goes to the property list converter. Input of white space
// alone also goes to the converter.
std::expected<InstallationRecord, std::string>
decode_macos_installation_record(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > installation_record_max_bytes) {
        return std::unexpected("installation record exceeds its size bound");
    }
    const auto first = bytes.find_first_not_of(" \t\n\r");
    // Once the text looks like JSON the result is final; a failed parse does not fall back to the
    // converter.
    if (first != std::string_view::npos && bytes[first] == '{') {
        auto record = read_installation_record_json(bytes);
        if (!record) {
            return std::unexpected("invalid installation record");
        }
        return std::move(*record);
    }
    auto converted = platform::property_list_to_json(bytes);
    // The bound is applied again because a compact property list can grow when written out as
    // JSON.
    if (!converted || converted->empty() || converted->size() > installation_record_max_bytes) {
        return std::unexpected("installation record decoder failed");
    }
    auto record = read_installation_record_json(*converted);
    if (!record) {
        return std::unexpected("invalid installation record");
    }
    return std::move(*record);
}

// The hex is in lower case, and callers compare it with recorded digests as plain strings, so a
// record holding the same digest in capitals would not match.
std::expected<std::string, DesktopCoreError> file_sha256(const std::filesystem::path& path) {
    auto digest = path_sha256(path);
    if (!digest) {
        return std::unexpected(
            DesktopCoreError::account_service_failed("Account Service executable is unavailable"));
    }
    return encoding::hex_encode_lower(*digest);
}

} // namespace corvanthel
