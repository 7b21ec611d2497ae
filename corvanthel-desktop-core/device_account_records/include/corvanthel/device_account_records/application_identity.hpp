// Records that name an installed application by what the operating system verified
// about it: the identity itself (read, written, compared) and the device-native scope
// of one app instance, whose exact compact bytes session establishment hashes.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "corvanthel/foundation/json.hpp"

namespace corvanthel {

struct VerifiedApplicationIdentity {
    std::string platform;
    std::string application_id;
    std::string signer_identity;

    bool operator==(const VerifiedApplicationIdentity&) const = default;
};

// Object or 3-element array form; members of other names are ignored.
[[nodiscard]] std::expected<VerifiedApplicationIdentity, json::JsonError>
read_verified_application_identity(const json::Value& value);
// As above, from text in which a repeated member is an error.
[[nodiscard]] std::expected<VerifiedApplicationIdentity, json::JsonError>
read_verified_application_identity_text(std::string_view text);
[[nodiscard]] json::OrderedValue
write_verified_application_identity(const VerifiedApplicationIdentity& identity);
[[nodiscard]] std::expected<std::string, json::JsonError>
write_verified_application_identity_text(const VerifiedApplicationIdentity& identity);

// For records that hold an identity as a member.
json::DecodeResult decode_json(const json::Value& value, VerifiedApplicationIdentity& out);
json::OrderedValue encode_json(const VerifiedApplicationIdentity& identity);

// Texts borrowed from the caller for the moment of writing.
struct DeviceNativeScope {
    std::string_view platform;
    std::string_view application_id;
    std::string_view signer_identity;
    std::string_view app_instance_id;
    std::string_view app_instance_public_key;
};

// The compact bytes that are hashed into the scope digest: five members in fixed order.
[[nodiscard]] std::expected<std::string, json::JsonError>
write_device_native_scope(const DeviceNativeScope& scope);

} // namespace corvanthel
