// Carrier frames: one payload cut into numbered frames small enough for a QR code,
// pasted text or a file, each carrying its chunk with the transfer's identity and the
// SHA-256 of the chunk and of the whole payload, and the checked reassembly on the
// other side. Pure computation: no file, clock or shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/foundation/json.hpp"

namespace corvanthel::carrier {

// Who uses the codec; each fixes its own tag, kinds, identifiers and bounds.
enum class CarrierProfile : std::uint8_t { KeyReplication, ReplicaEnrollment };

inline constexpr std::string_view key_replication_format =
    "corvanthel-lantrove-key-replication-frame-v1";
inline constexpr std::string_view replica_enrollment_format =
    "corvanthel-lantrove-replica-enrollment-frame-v1";

inline constexpr std::size_t chunk_bytes = 800;
inline constexpr std::size_t max_chunk_bytes = 65'536;
inline constexpr std::size_t max_chunk_text = 87'384;

inline constexpr std::string_view payload_outside_limit =
    "device transfer payload is outside the carrier limit";
inline constexpr std::string_view identity_invalid = "device transfer carrier identity is invalid";
inline constexpr std::string_view too_many_frames =
    "device transfer requires too many carrier frames";
inline constexpr std::string_view frame_invalid = "device transfer frame is invalid";
inline constexpr std::string_view collection_unbounded =
    "device transfer requires a bounded frame collection";
inline constexpr std::string_view collection_incomplete =
    "device transfer frame collection is incomplete";
inline constexpr std::string_view metadata_changed = "device transfer frame metadata changed";
inline constexpr std::string_view duplicate_frame = "device transfer contains a duplicate frame";
inline constexpr std::string_view encoding_invalid = "device transfer frame encoding is invalid";
inline constexpr std::string_view chunk_mismatch = "device transfer frame checksum does not match";
inline constexpr std::string_view budget_exceeded =
    "device transfer exceeds its declared byte budget";
inline constexpr std::string_view payload_mismatch =
    "device transfer payload checksum does not match";

struct CarrierFrame {
    std::string format;
    std::string transfer_id;
    std::string payload_kind;
    std::uint64_t sequence_index = 0;
    std::uint64_t frame_count = 0;
    std::uint64_t payload_byte_length = 0;
    std::string payload_sha256;
    std::string chunk_sha256;
    std::string chunk;
    bool operator==(const CarrierFrame&) const = default;
};

struct DecodedCarrier {
    std::string transfer_id;
    std::string payload_kind;
    std::vector<std::uint8_t> payload;
};

[[nodiscard]] std::string_view format_tag(CarrierProfile profile);
[[nodiscard]] std::uint64_t frame_limit(CarrierProfile profile);
[[nodiscard]] std::uint64_t payload_limit(CarrierProfile profile);

// True when the kind is one of the profile's and the transfer id has its form.
[[nodiscard]] bool identity(CarrierProfile profile, std::string_view transfer_id,
                            std::string_view payload_kind);

// Lower-case hex SHA-256, no prefix.
[[nodiscard]] std::string hash(std::span<const std::uint8_t> bytes);

[[nodiscard]] std::expected<void, std::string> validate(CarrierProfile profile,
                                                        const CarrierFrame& frame);

[[nodiscard]] std::expected<std::vector<CarrierFrame>, std::string>
encode(CarrierProfile profile, std::span<const std::uint8_t> payload, std::string_view transfer_id,
       std::string_view payload_kind);

// Frames in any order; the first one in the list is the one the others must agree with.
[[nodiscard]] std::expected<DecodedCarrier, std::string>
decode(CarrierProfile profile, std::span<const CarrierFrame> frames);

// A frame is a JSON object of exactly the nine members or an array of the nine values
// in their order.
[[nodiscard]] const json::Record<CarrierFrame>& frame_record();
json::DecodeResult decode_json(const json::Value& value, CarrierFrame& out);
json::OrderedValue encode_json(const CarrierFrame& frame);

// A JSON array of frames, as a command argument or a reply member.
[[nodiscard]] std::expected<std::vector<CarrierFrame>, json::JsonError>
read_frame_list(const json::Value& value);
// The same from bytes (a carrier file): one array, repeated members refused, only
// white space after it.
[[nodiscard]] std::expected<std::vector<CarrierFrame>, json::JsonError>
read_frame_list_text(std::string_view text);

[[nodiscard]] json::OrderedValue write_frame_list(std::span<const CarrierFrame> frames);
// Compact text of the array, members of each frame in declaration order; fails only for
// a frame holding text that is not UTF-8.
[[nodiscard]] std::expected<std::string, json::JsonError>
write_frame_list_text(std::span<const CarrierFrame> frames);

} // namespace corvanthel::carrier
