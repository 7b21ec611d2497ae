/*
 * Loads a JSON map of key ids to base64 text, turns it into 32-byte keys, and decides whether a
 * candidate trust snapshot may replace an installed one. The bundled path runs the bounded file
 * reader, parses the result as a check, then hands back the original bytes, so a caller can still
 * hash exactly what was read. Verification against a pin compares the digest first and parses
 * second. The transition check works on sequence numbers and digests alone and touches neither
 * files nor keys. Nothing is kept between calls, and each failure comes back as text.
 */
#include "corvanthel/installation_integrity/receipt_trust.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/installation_integrity/integrity_files.hpp"

#include <unistd.h>

#include <algorithm>

namespace corvanthel::receipt_trust {

namespace {

bool is_key_id(std::string_view id) {
    if (id.empty() || id.size() > 128) {
        return false;
    }
    return std::ranges::all_of(id, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == ':' || c == '_';
    });
}

std::unexpected<std::string> fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

} // namespace

std::filesystem::path bundle_resources_folder(const std::filesystem::path& executable) {
    // Two levels up and across: /A.app/Contents/MacOS/x gives /A.app/Contents/Resources.
    return executable.parent_path().parent_path() / "Resources";
}

TrustResult<std::string> read_bounded_public_trust(const std::filesystem::path& path) {
    if (!path.is_absolute()) {
        return fail("receipt trust path must be absolute");
    }
    auto file = open_no_follow(path);
    if (!file) {
        return fail(file.error().at_open ? "receipt trust resource is unavailable"
                                         : "receipt trust resource is unreadable");
    }
    if (!S_ISREG(file->st.st_mode)) {
        return fail("public trust resource is not a regular file");
    }
    // The mask covers the group and other write bits: 0644 passes, 0664 and 0646 do not. The owner
    // must be root or the effective user.
    if ((file->st.st_mode & 022) != 0 || (file->st.st_uid != 0 && file->st.st_uid != ::geteuid())) {
        return fail("receipt trust resource permissions are unsafe");
    }
    // Asking for one byte more than the limit lets an oversized file show up as too long instead
    // of being cut to a valid-looking prefix.
    auto bytes = read_up_to(file->fd.get(), public_trust_max_bytes + 1);
    if (!bytes) {
        return fail("receipt trust resource is unreadable");
    }
    if (bytes->empty() || bytes->size() > public_trust_max_bytes) {
        return fail("public trust resource exceeds its size bound");
    }
    return std::move(*bytes);
}

TrustResult<ReceiptTrustKeys> parse_public_verification_keys(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > public_trust_max_bytes) {
        return fail("Vidudovu receipt trust exceeds its size bound");
    }
    // A bounded map of unique key ids to strings; any other shape is one failure.
    auto value = json::parse(bytes, {.duplicates = json::Duplicates::Refuse, .max_depth = 2});
    if (!value || !value->is_object() || value->size() > trust_map_max_members) {
        return fail("invalid Vidudovu receipt trust map");
    }
    // Value types are checked in a pass of their own, so a non-string member is reported as a bad
    // map even when an earlier member has a bad key. The string access in the next loop relies on
    // this.
    for (const auto& [id, key] : value->items()) {
        if (!key.is_string()) {
            return fail("invalid Vidudovu receipt trust map");
        }
    }
    if (value->empty()) {
        return fail("Vidudovu receipt trust is empty");
    }
    ReceiptTrustKeys keys;
    for (const auto& [id, key] : value->items()) {
        if (!is_key_id(id)) {
            return fail("invalid Vidudovu receipt trust key ID");
        }
        const auto& text = key.get_ref<const std::string&>();
        auto decoded = encoding::base64_decode(text);
        if (!decoded) {
            return fail(decoded.error() == encoding::EncodingError::NonCanonical
                            ? "noncanonical Vidudovu receipt trust key"
                            : "invalid Vidudovu receipt trust key");
        }
        // Encoding the decoded bytes again must reproduce the text, which leaves each key a single
        // accepted spelling.
        if (encoding::base64_encode(*decoded) != text) {
            return fail("noncanonical Vidudovu receipt trust key");
        }
        if (decoded->size() != 32) {
            return fail("Vidudovu receipt trust key must be 32 bytes");
        }
        TrustKey bytes32{};
        std::ranges::copy(*decoded, bytes32.begin());
        keys.emplace(id, bytes32);
    }
    return keys;
}

TrustResult<std::string> read_bundled_receipt_trust(const std::filesystem::path& path) {
    auto bytes = read_bounded_public_trust(path);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    // The parsed keys are dropped here; parsing serves to refuse a malformed resource before its
    // bytes are returned.
    if (auto keys = parse_public_verification_keys(*bytes); !keys) {
        return std::unexpected("Vidudovu receipt trust: " + keys.error());
    }
    return std::move(*bytes);
}

TrustResult<ReceiptTrustKeys> verify_vidudovu_receipt_trust(std::string_view bytes,
                                                            std::string_view expected_sha256) {
    // The digest is settled before parsing, so bytes that differ from the pin never reach the JSON
    // parser.
    if (!integrity::is_lower_hex64(expected_sha256) || sha256_hex(bytes) != expected_sha256) {
        return fail("Vidudovu receipt trust does not match the installed release");
    }
    auto keys = parse_public_verification_keys(bytes);
    if (!keys) {
        return std::unexpected("Vidudovu receipt trust: " + keys.error());
    }
    return keys;
}

// With sequence 5 installed, candidate 6 passes whatever its digest, 4 is refused, and 5 passes
// when both digests are equal.
TrustResult<void>
validate_receipt_trust_transition(std::optional<std::uint64_t> installed_sequence,
                                  std::optional<std::string_view> installed_sha256,
                                  std::uint64_t candidate_sequence,
                                  std::string_view candidate_sha256) {
    auto refuse = fail("Vidudovu receipt trust requires a newer exact release");
    if (!integrity::is_lower_hex64(candidate_sha256) || candidate_sequence == 0) {
        return refuse;
    }
    if (!installed_sequence) {
        // A digest without a sequence is contradictory, so it is not treated as a first
        // installation.
        if (installed_sha256) {
            return refuse;
        }
        return {};
    }
    if (*installed_sequence == 0) {
        return refuse;
    }
    if (installed_sha256 && !integrity::is_lower_hex64(*installed_sha256)) {
        return refuse;
    }
    if (candidate_sequence < *installed_sequence) {
        return refuse;
    }
    if (candidate_sequence > *installed_sequence) {
        return {};
    }
    // At an equal sequence, a missing installed digest leaves nothing to prove sameness, so the
    // call ends in refusal.
    if (installed_sha256 && *installed_sha256 == candidate_sha256) {
        return {};
    }
    return refuse;
}

} // namespace corvanthel::receipt_trust
