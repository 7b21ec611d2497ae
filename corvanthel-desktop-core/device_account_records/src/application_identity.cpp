/*
 * Reads and writes the identity of an application as JSON, from a parsed value or from text, and
 * writes the wider device scope. The identity goes through a single table in both directions, so
 * reader and writer agree on the member names. The scope has a writer alone and sets its members
 * by hand.
 */
#include "corvanthel/device_account_records/application_identity.hpp"

namespace corvanthel {

namespace {

// Built on the first call and shared from then on. Members it doesn't know are skipped, so a
// sender may add some without breaking this reader.
const json::Record<VerifiedApplicationIdentity>& identity_record() {
    static const auto record =
        json::Record<VerifiedApplicationIdentity>("VerifiedApplicationIdentity",
                                                  json::UnknownMembers::Ignore)
            .field("platform", &VerifiedApplicationIdentity::platform)
            .field("applicationId", &VerifiedApplicationIdentity::application_id)
            .field("signerIdentity", &VerifiedApplicationIdentity::signer_identity);
    return record;
}

} // namespace

std::expected<VerifiedApplicationIdentity, json::JsonError>
read_verified_application_identity(const json::Value& value) {
    return identity_record().read(value);
}

std::expected<VerifiedApplicationIdentity, json::JsonError>
read_verified_application_identity_text(std::string_view text) {
    return identity_record().read_text(text);
}

json::OrderedValue
write_verified_application_identity(const VerifiedApplicationIdentity& identity) {
    return identity_record().write(identity);
}

std::expected<std::string, json::JsonError>
write_verified_application_identity_text(const VerifiedApplicationIdentity& identity) {
    return json::write_compact(identity_record().write(identity));
}

// Fills an object that the caller owns, where the read functions return a new one.
json::DecodeResult decode_json(const json::Value& value, VerifiedApplicationIdentity& out) {
    return identity_record().read_into(value, out);
}

json::OrderedValue encode_json(const VerifiedApplicationIdentity& identity) {
    return identity_record().write(identity);
}

std::expected<std::string, json::JsonError>
write_device_native_scope(const DeviceNativeScope& scope) {
    json::OrderedValue object = json::OrderedValue::object();
    // The members appear in the text in the order they are set here, so moving a line changes the
    // written bytes.
    object["platform"] = scope.platform;
    object["applicationId"] = scope.application_id;
    object["signerIdentity"] = scope.signer_identity;
    object["appInstanceId"] = scope.app_instance_id;
    object["appInstancePublicKey"] = scope.app_instance_public_key;
    return json::write_compact(object);
}

} // namespace corvanthel
