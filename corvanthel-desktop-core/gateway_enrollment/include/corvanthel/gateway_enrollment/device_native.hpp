// The device-native road: an app instance links itself to the services with
// no browser and no other device. It pays an admission proof of work over its
// scope, asks the auth host for a challenge, signs a gateway request text bound
// to that challenge and installs the session of the answer. The records of the
// exchange are read strictly: unknown or repeated members are refused.
#pragma once

#include "corvanthel/device_account_records/application_identity.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/https_client.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/foundation/url.hpp"
#include "corvanthel/gateway_enrollment/enrollment.hpp"
#include "corvanthel/linked_session/linked_session.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanthel {

inline constexpr std::string_view device_native_challenge_path = "/api/device-native/challenge";
inline constexpr std::string_view device_native_session_bootstrap_path =
    "/api/device-native/session-bootstrap";
inline constexpr std::string_view device_native_membership_path =
    "/actor/device-native-memberships";
inline constexpr std::string_view admission_work_contract =
    "corvanthel.device-native-desktop-admission-work.v1";
inline constexpr std::string_view admission_work_algorithm = "sha256-leading-zero-bits";
inline constexpr unsigned admission_work_bits = 18;
// The five-character type tag that begins every challenge token.
inline constexpr std::string_view challenge_token_tag = "vdct1";
inline constexpr std::string_view presence_provider_name = "desktop_local_account_service";
inline constexpr std::string_view presence_assurance_class =
    "desktop_account_service_local_user_presence";
inline constexpr std::string_view device_native_assurance_class = "device_key_unattested_desktop";

struct DeviceNativeDesktopAdmissionWork {
    std::string algorithm{admission_work_algorithm};
    std::string issued_at_minute;
    std::string nonce; // 32 lower-case hex digits

    bool operator==(const DeviceNativeDesktopAdmissionWork&) const = default;
};

struct DeviceNativeChallenge {
    std::string contract_family;
    std::string contract_version;
    std::string challenge_id;
    std::string nonce;
    std::string request_method;
    std::string request_path;
    std::string request_body_sha256;
    std::string expires_at;

    bool operator==(const DeviceNativeChallenge&) const = default;
};

struct DeviceNativeSessionBootstrap {
    std::string contract_family;
    std::string contract_version;
    std::string principal_id;
    std::string account_space_id;
    std::uint64_t account_space_revision = 0;
    std::string actor_registration_id;
    std::optional<std::string> device_credential_id;
    std::string access_token;
    std::optional<std::string> routing_attestation;
    std::string device_id;
    std::string app_instance_id;
    std::string application_id;
    std::string platform;
    std::string signer_identity;
    std::string assurance_class;
    std::vector<std::string> runtime_families;
    bool lantrove_authority_granted = false;
    std::string lantrove_host_presence_public_key;
    std::string lantrove_host_presence_provider;
    std::string lantrove_host_presence_assurance_class;
    std::string lantrove_host_presence_verified_at;
    std::string expires_at;

    bool operator==(const DeviceNativeSessionBootstrap&) const = default;

    // No presence metadata at all, or a valid host key other than the gateway
    // key, the local account service as provider and a verification time no
    // later than five seconds from now.
    [[nodiscard]] bool valid_presence_metadata(std::string_view app_instance_public_key,
                                               rfc3339::Instant now = current_instant()) const;
};

// Writers: compact, members in record order.
[[nodiscard]] std::expected<std::string, json::JsonError>
write_admission_work(const DeviceNativeDesktopAdmissionWork& work);
[[nodiscard]] json::OrderedValue admission_work_value(const DeviceNativeDesktopAdmissionWork& work);
[[nodiscard]] std::expected<std::string, json::JsonError>
write_device_native_challenge_request(const DeviceNativeScope& scope,
                                      const DeviceNativeDesktopAdmissionWork& work);
// The session bootstrap reply is written by the local services too.
[[nodiscard]] json::OrderedValue
write_device_native_session_bootstrap(const DeviceNativeSessionBootstrap& answer);
[[nodiscard]] json::OrderedValue write_device_native_challenge(const DeviceNativeChallenge& c);

// Readers: object form (no unknown or repeated member) or positional array form;
// from bytes only white space may follow the value.
[[nodiscard]] std::expected<DeviceNativeChallenge, json::JsonError>
read_device_native_challenge(const json::Value& value);
[[nodiscard]] std::expected<DeviceNativeChallenge, json::JsonError>
read_device_native_challenge_text(std::string_view text);
[[nodiscard]] std::expected<DeviceNativeSessionBootstrap, json::JsonError>
read_device_native_session_bootstrap(const json::Value& value);
[[nodiscard]] std::expected<DeviceNativeSessionBootstrap, json::JsonError>
read_device_native_session_bootstrap_text(std::string_view text);

// 3 to `max_length` bytes of letters, digits, "+", "-", ".", ":", "@", "_",
// starting with a letter or digit.
[[nodiscard]] bool is_device_native_identifier(std::string_view text, std::size_t max_length);
// Tag "." 32-3900 base64url characters "." 43 base64url characters.
[[nodiscard]] bool is_device_native_challenge_token(std::string_view text);

// The eight admission lines over which the proof of work is computed.
[[nodiscard]] std::string admission_text(const DeviceNativeScope& scope,
                                         std::string_view issued_at_minute, std::string_view nonce);
// Leading zero bits of a digest, from the first byte's most significant bit.
[[nodiscard]] unsigned leading_zero_bits(const crypto::Sha256Digest& digest);

// The search from a given start value and minute; the first counter value
// whose admission text hashes to at least 18 leading zero bits wins.
[[nodiscard]] std::expected<DeviceNativeDesktopAdmissionWork, DesktopCoreError>
device_native_admission_work_from(const DeviceNativeScope& scope, unsigned __int128 start,
                                  std::int64_t issued_at_minute);
// From 16 fresh random bytes and the current minute.
[[nodiscard]] std::expected<DeviceNativeDesktopAdmissionWork, DesktopCoreError>
device_native_desktop_admission_work(const DeviceNativeScope& scope,
                                     rfc3339::Instant now = current_instant());
// True when the work is what the search above accepts for the scope.
[[nodiscard]] bool admission_work_holds(const DeviceNativeScope& scope,
                                        const DeviceNativeDesktopAdmissionWork& work);

// The scope digest: "sha256:" + hex SHA-256 of the scope's compact JSON, members unsorted.
[[nodiscard]] std::expected<std::string, DesktopCoreError>
device_native_scope_digest(const DeviceNativeScope& scope);

// The challenge checks, in order, against `now`; every refusal is
// InvalidAlignmentBootstrap.
[[nodiscard]] std::expected<void, DesktopCoreError>
check_device_native_challenge(const DeviceNativeChallenge& challenge, std::string_view scope_digest,
                              rfc3339::Instant now);

struct DeviceNativeRoad {
    Url auth_base_url;
    Url actor_base_url;
    VerifiedApplicationIdentity identity;
    std::vector<std::string> runtime_families;
};

// The whole road through the given client; the installed session, or the first failure.
[[nodiscard]] std::expected<DesktopLinkedSession, DesktopCoreError>
bootstrap_device_native_session_using_http(const DesktopLantroveGatewayEnrollment& enrollment,
                                           const DeviceNativeRoad& road, const HttpClient& http);
// The same through the enrollment's own client.
[[nodiscard]] std::expected<DesktopLinkedSession, DesktopCoreError>
bootstrap_device_native_session(const DesktopLantroveGatewayEnrollment& enrollment,
                                const DeviceNativeRoad& road);

} // namespace corvanthel
