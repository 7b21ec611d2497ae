// The local controller of a subject's contact-point sets: an Ed25519 seed kept only
// in this computer's keychain, one entry per principal, subject and scope, named by
// a hash of the three. The record is read back only through `load_controller`,
// which binds it to what the caller asked for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "corvanthel/contact_points/contact_model.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/platform/keychain.hpp"

namespace corvanthel::contact_points {

inline constexpr std::string_view controller_contract = "corvanthel.desktop.contact-controller.v1";
inline constexpr std::string_view controller_account_prefix = "public-contact-controller-v1:";

struct ControllerRecord {
    std::string contract;
    std::string principal_digest;
    std::string subject_id;
    ContactScope scope;
    std::string anchor_ref;
    std::int64_t authority_epoch = 0;
    // Standard base64 of the 32-byte seed.
    crypto::SecureBuffer seed_base64;

    [[nodiscard]] ControllerRecord clone() const;
};

// The reader's own text on failure (object or positional form, every member
// required, unknown members refused).
[[nodiscard]] std::expected<ControllerRecord, json::JsonError>
read_controller_record(const json::Value& value);
// Text with repeated members refused as well.
[[nodiscard]] std::expected<ControllerRecord, json::JsonError>
read_controller_record_text(std::string_view text);
// Compact JSON, members in declaration order.
[[nodiscard]] crypto::SecureBuffer write_controller_record(const ControllerRecord& record);

[[nodiscard]] std::string principal_digest(std::string_view principal_id);
[[nodiscard]] Outcome<std::string> controller_name(std::string_view principal_id,
                                                   std::string_view subject_id,
                                                   const ContactScope& scope);
[[nodiscard]] Outcome<crypto::SecureBuffer> controller_seed(std::string_view seed_base64);
// Standard padded base64 of the Ed25519 public key of the seed.
[[nodiscard]] Outcome<std::string> controller_public(std::string_view seed_base64);

// Why a controller could not be loaded. `load_controller` answers the message;
// enrolment also needs to know whether the entry is absent or merely unreadable.
enum class ControllerLoadFault : std::uint8_t {
    NameInvalid,   // the name could not be formed
    StoreRefused,  // the keychain refused the name itself
    Missing,       // no entry
    ReadRefused,   // the entry could not be read
    RecordInvalid, // it reads but is not a record for this principal, subject and scope
};

struct ControllerLoadFailure {
    ControllerLoadFault fault = ControllerLoadFault::RecordInvalid;
    std::string message;
};

[[nodiscard]] std::expected<ControllerRecord, ControllerLoadFailure>
find_controller(platform::Keychain& keychain, std::string_view principal_id,
                std::string_view subject_id, const ContactScope& scope);
[[nodiscard]] Outcome<ControllerRecord> load_controller(platform::Keychain& keychain,
                                                        std::string_view principal_id,
                                                        std::string_view subject_id,
                                                        const ContactScope& scope);
// Writes the record under its own name, replacing what was there.
[[nodiscard]] Check store_controller(platform::Keychain& keychain, std::string_view principal_id,
                                     const ControllerRecord& record);

// What the builders draw on: the keychain, the clock in Unix seconds and the
// secure random source. Tests hand in their own.
struct ContactEnvironment {
    std::shared_ptr<platform::Keychain> keychain;
    std::function<std::int64_t()> now;
    std::function<std::expected<crypto::SecureBuffer, crypto::CryptoError>(std::size_t)> random;

    // The application's keychain, the system clock and the kernel's random source.
    [[nodiscard]] static ContactEnvironment system();
};

[[nodiscard]] std::int64_t system_unix_seconds();

} // namespace corvanthel::contact_points
