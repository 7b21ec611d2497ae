/*
 * Turns a payload into a list of base64url frames and back, and moves such lists to and from JSON.
 * The profile given to a call selects the tag, id form, kinds and bounds, which validate joins
 * into one check of a single frame. encode checks its input against the same bounds before it cuts
 * and hashes; decode validates each frame, stores its chunk by sequence index and returns bytes
 * only after the length and digest of the whole agree. The JSON functions take no profile and
 * check shape alone, so a list that reads can still be refused by decode.
 */
#include "corvanthel/carrier/carrier.hpp"

#include <algorithm>
#include <optional>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"

namespace corvanthel::carrier {
namespace {

// At 800 bytes a chunk, 4,096 frames carry 3,276,800 bytes, well under the byte limit below, so
// encode meets the frame limit first. decode accepts larger chunks, so a sender using them can go
// beyond that size.
constexpr std::uint64_t key_replication_frames = 4'096;
constexpr std::uint64_t replica_enrollment_frames = 256;
constexpr std::uint64_t key_replication_bytes = 16'777'216;
// Here the byte limit comes first: 131,072 bytes need 164 chunks of 800, fewer than the 256 frames
// allowed.
constexpr std::uint64_t replica_enrollment_bytes = 131'072;

std::unexpected<std::string> carrier_failure(std::string_view message) {
    return std::unexpected(std::string(message));
}

// Upper case is refused because decode compares digests as text with the lower-case output of
// hash.
bool is_lower_hex_digest(std::string_view text) {
    return text.size() == 64 && std::ranges::all_of(text, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool is_id_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

bool key_replication_transfer_id(std::string_view id) {
    // The bounds include the four-character prefix, which leaves 8 to 252 characters after it.
    if (id.size() < 12 || id.size() > 256) {
        return false;
    }
    if (!id.starts_with("kri_") && !id.starts_with("krt_")) {
        return false;
    }
    return std::ranges::all_of(id.substr(4), is_id_character);
}

bool replica_transfer_id(std::string_view id) {
    // Five characters of prefix and 32 hex digits.
    if (id.size() != 37 || !id.starts_with("rpcf_")) {
        return false;
    }
    return std::ranges::all_of(
        id.substr(5), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// decode compares received text with this output, so the alphabet and padding here must stay the
// same as in its base64_decode call.
std::string base64url(std::span<const std::uint8_t> bytes) {
    return encoding::base64_encode(bytes, encoding::Base64Alphabet::UrlSafe,
                                   encoding::Padding::Unpadded);
}

} // namespace

std::string_view format_tag(CarrierProfile profile) {
    // Any profile other than KeyReplication gets the replica values, here and in frame_limit,
    // payload_limit and identity. A new enumerator would compile and silently take them, so all
    // four need a case for it.
    return profile == CarrierProfile::KeyReplication ? key_replication_format
                                                     : replica_enrollment_format;
}

std::uint64_t frame_limit(CarrierProfile profile) {
    return profile == CarrierProfile::KeyReplication ? key_replication_frames
                                                     : replica_enrollment_frames;
}

std::uint64_t payload_limit(CarrierProfile profile) {
    return profile == CarrierProfile::KeyReplication ? key_replication_bytes
                                                     : replica_enrollment_bytes;
}

bool identity(CarrierProfile profile, std::string_view transfer_id, std::string_view payload_kind) {
    if (profile == CarrierProfile::KeyReplication) {
        // Kind and id are checked independently: either prefix, kri_ or krt_, goes with either
        // kind.
        return (payload_kind == "invitation" || payload_kind == "envelope") &&
               key_replication_transfer_id(transfer_id);
    }
    return (payload_kind == "candidate" || payload_kind == "approval") &&
           replica_transfer_id(transfer_id);
}

std::string hash(std::span<const std::uint8_t> bytes) {
    return encoding::hex_encode_lower(crypto::sha256(bytes));
}

std::expected<void, std::string> validate(CarrierProfile profile, const CarrierFrame& frame) {
    // Looks at one frame by itself and does not decode the chunk or compute a digest. The text
    // bound of 87,384 characters can hold up to 65,538 bytes, slightly more than max_chunk_bytes,
    // so decode checks the decoded size again.
    const bool valid =
        frame.format == format_tag(profile) &&
        identity(profile, frame.transfer_id, frame.payload_kind) && frame.frame_count >= 1 &&
        frame.frame_count <= frame_limit(profile) && frame.sequence_index < frame.frame_count &&
        frame.payload_byte_length >= 1 && frame.payload_byte_length <= payload_limit(profile) &&
        is_lower_hex_digest(frame.payload_sha256) && is_lower_hex_digest(frame.chunk_sha256) &&
        !frame.chunk.empty() && frame.chunk.size() <= max_chunk_text;
    if (!valid) {
        return carrier_failure(frame_invalid);
    }
    return {};
}

std::expected<std::vector<CarrierFrame>, std::string> encode(CarrierProfile profile,
                                                             std::span<const std::uint8_t> payload,
                                                             std::string_view transfer_id,
                                                             std::string_view payload_kind) {
    if (payload.empty() || payload.size() > payload_limit(profile)) {
        return carrier_failure(payload_outside_limit);
    }
    if (!identity(profile, transfer_id, payload_kind)) {
        return carrier_failure(identity_invalid);
    }
    // Rounds up: 800 bytes give 1,599 / 800 = 1 frame and 801 give 1,600 / 800 = 2. The size check
    // above keeps the sum from overflowing.
    const std::uint64_t count = (payload.size() + chunk_bytes - 1) / chunk_bytes;
    if (count > frame_limit(profile)) {
        return carrier_failure(too_many_frames);
    }

    const std::string payload_digest = hash(payload);
    std::vector<CarrierFrame> frames;
    frames.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        // The last chunk takes what is left: of 2,000 bytes, i = 2 starts at 1,600 and takes 400.
        // Because count is rounded up, no chunk is empty.
        const auto chunk = payload.subspan(i * chunk_bytes,
                                           std::min(chunk_bytes, payload.size() - i * chunk_bytes));
        frames.push_back(CarrierFrame{
            .format = std::string(format_tag(profile)),
            .transfer_id = std::string(transfer_id),
            .payload_kind = std::string(payload_kind),
            .sequence_index = i,
            .frame_count = count,
            .payload_byte_length = payload.size(),
            .payload_sha256 = payload_digest,
            .chunk_sha256 = hash(chunk),
            .chunk = base64url(chunk),
        });
    }
    return frames;
}

std::expected<DecodedCarrier, std::string> decode(CarrierProfile profile,
                                                  std::span<const CarrierFrame> frames) {
    // Bounds the list before anything is allocated for it.
    if (frames.empty() || frames.size() > frame_limit(profile)) {
        return carrier_failure(collection_unbounded);
    }
    const CarrierFrame& reference = frames.front();
    if (auto valid = validate(profile, reference); !valid) {
        return std::unexpected(valid.error());
    }
    if (reference.frame_count != frames.size()) {
        return carrier_failure(collection_incomplete);
    }

    // One slot per sequence index; an empty optional means that no frame has claimed that index
    // yet.
    std::vector<std::optional<std::vector<std::uint8_t>>> slots(frames.size());
    const std::uint64_t budget = payload_limit(profile);
    std::uint64_t total = 0;
    for (const CarrierFrame& frame : frames) {
        // Checks run frame by frame in list order, so the error returned is that of the first bad
        // frame in the list, whatever its sequence index.
        if (auto valid = validate(profile, frame); !valid) {
            return std::unexpected(valid.error());
        }
        if (frame.transfer_id != reference.transfer_id ||
            frame.payload_kind != reference.payload_kind ||
            frame.payload_byte_length != reference.payload_byte_length ||
            frame.payload_sha256 != reference.payload_sha256 ||
            frame.frame_count != frames.size()) {
            return carrier_failure(metadata_changed);
        }
        // In range because validate requires the index to be below frame_count, and the comparison
        // above requires frame_count to equal the number of slots.
        auto& slot = slots[frame.sequence_index];
        if (slot) {
            return carrier_failure(duplicate_frame);
        }
        auto chunk = encoding::base64_decode(frame.chunk, encoding::Base64Alphabet::UrlSafe,
                                             encoding::Padding::Unpadded);
        if (!chunk) {
            return carrier_failure(encoding_invalid);
        }
        // Encoding the bytes again and comparing allows just one spelling of each chunk, even if
        // the decoder were to accept another.
        if (chunk->empty() || chunk->size() > max_chunk_bytes || base64url(*chunk) != frame.chunk ||
            hash(*chunk) != frame.chunk_sha256) {
            return carrier_failure(chunk_mismatch);
        }
        total += chunk->size();
        // Tested after each chunk, so an oversized transfer stops at the frame that crosses the
        // declared length instead of being collected in full.
        if (total > reference.payload_byte_length || total > budget) {
            return carrier_failure(budget_exceeded);
        }
        slot = std::move(*chunk);
    }

    DecodedCarrier decoded{.transfer_id = reference.transfer_id,
                           .payload_kind = reference.payload_kind,
                           .payload = {}};
    decoded.payload.reserve(total);
    // Every slot is filled here: there are as many frames as slots and no index was used twice.
    // That is why the optionals are read without a test.
    for (const auto& slot : slots) {
        decoded.payload.insert(decoded.payload.end(), slot->begin(), slot->end());
    }
    // The loop refused totals above the declared length, so the size test catches those below it.
    // The digest covers order as well: two frames with swapped indexes pass every check on single
    // frames and fail only here.
    if (decoded.payload.size() != reference.payload_byte_length ||
        hash(decoded.payload) != reference.payload_sha256) {
        return carrier_failure(payload_mismatch);
    }
    return decoded;
}

const json::Record<CarrierFrame>& frame_record() {
    static const auto record = [] {
        using F = CarrierFrame;
        // The order of these fields is the order of the values in the array form and of the
        // members in written text, so moving one changes what both sides read and write.
        json::Record<F> r("CarrierFrame");
        r.field("format", &F::format)
            .field("transferId", &F::transfer_id)
            .field("payloadKind", &F::payload_kind)
            .field("sequenceIndex", &F::sequence_index)
            .field("frameCount", &F::frame_count)
            .field("payloadByteLength", &F::payload_byte_length)
            .field("payloadSha256", &F::payload_sha256)
            .field("chunkSha256", &F::chunk_sha256)
            .field("chunk", &F::chunk);
        return r;
    }();
    return record;
}

json::DecodeResult decode_json(const json::Value& value, CarrierFrame& out) {
    return frame_record().read_into(value, out);
}

json::OrderedValue encode_json(const CarrierFrame& frame) {
    return frame_record().write(frame);
}

std::expected<std::vector<CarrierFrame>, json::JsonError>
read_frame_list(const json::Value& value) {
    return json::read_list(frame_record(), value);
}

std::expected<std::vector<CarrierFrame>, json::JsonError>
read_frame_list_text(std::string_view text) {
    // Repeated members are refused at parsing, before a frame is built from either value.
    auto value = json::parse(text, {.duplicates = json::Duplicates::Refuse});
    if (!value) {
        return std::unexpected(value.error());
    }
    return read_frame_list(*value);
}

json::OrderedValue write_frame_list(std::span<const CarrierFrame> frames) {
    json::OrderedValue list = json::OrderedValue::array();
    for (const CarrierFrame& frame : frames) {
        list.push_back(encode_json(frame));
    }
    return list;
}

std::expected<std::string, json::JsonError>
write_frame_list_text(std::span<const CarrierFrame> frames) {
    return json::write_compact(write_frame_list(frames));
}

} // namespace corvanthel::carrier
