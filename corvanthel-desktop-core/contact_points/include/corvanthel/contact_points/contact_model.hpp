// The vocabulary of contact-point sets: bounded identifiers, the scope and the
// contact point records, the HTTPS contact origin, the canonical JSON bytes every
// digest and signature is computed from, the domain-separated digests and the
// exact-member screen for answers of the actor hub. Everything here is pure, and
// every failure is a message addressed to the user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/signing_intents/signing_intent.hpp"

namespace corvanthel::contact_points {

template <class T> using Outcome = std::expected<T, std::string>;
using Check = std::expected<void, std::string>;

inline constexpr std::size_t subject_id_limit = 128;
inline constexpr std::size_t point_id_limit = 128;
inline constexpr std::size_t reference_limit = 256;

// Digest domains; each ends in the line feed that is hashed with it.
inline constexpr std::string_view set_domain = "corvanthel.contact-point-set.v1\n";
inline constexpr std::string_view account_domain = "corvanthel.desktop.contact-account.v1\n";
inline constexpr std::string_view principal_domain = "corvanthel.desktop.contact-principal.v1\n";
inline constexpr std::string_view review_domain = "corvanthel.desktop.contact-review.v1\n";

// The scope a signing intent's contact-point mutation names: one record for both.
using ContactScope = ContactPointMutationScope;

struct ContactPointInput {
    std::string point_id;
    std::string actor_ref;
    std::string base_url;
    std::string public_key;

    bool operator==(const ContactPointInput&) const = default;
};

// Object or positional form; a missing or null `contextId` is none. Failures carry
// the reader's own text, which callers replace with their fixed messages.
[[nodiscard]] std::expected<ContactScope, json::JsonError> read_contact_scope(const json::Value&);
[[nodiscard]] std::expected<ContactPointInput, json::JsonError>
read_contact_point(const json::Value&);
[[nodiscard]] std::expected<std::vector<ContactPointInput>, json::JsonError>
read_contact_points(const json::Value&);
// `contextId` is always written, null when none.
[[nodiscard]] json::Value write_contact_scope(const ContactScope& scope);
[[nodiscard]] json::Value write_contact_point(const ContactPointInput& point);
[[nodiscard]] json::Value write_contact_points(const std::vector<ContactPointInput>& points);

// 1 to `limit` bytes with no control character and no white space.
[[nodiscard]] bool is_bounded_identifier(std::string_view text, std::size_t limit);
[[nodiscard]] Check identifier(std::string_view text, std::size_t limit);
[[nodiscard]] Check subject_scope(std::string_view subject_id, const ContactScope& scope);
[[nodiscard]] Check points_valid(const std::vector<ContactPointInput>& points);
// A bare "https://host[:port]" whose host is a public-looking lower-case DNS name.
[[nodiscard]] bool is_contact_origin(std::string_view text);
// Standard padded base64 of exactly 32 bytes, in its one canonical text.
[[nodiscard]] bool is_proof_key(std::string_view text);

// A copy with every object's members in byte order of their names.
[[nodiscard]] json::Value canonical_value(const json::Value& value);
[[nodiscard]] Outcome<std::string> canonical(const json::Value& value);
// "sha256:" and the lower-case hex of SHA-256 over the domain text, then the data.
[[nodiscard]] std::string digest(std::string_view domain, std::string_view data);
[[nodiscard]] std::string hex(crypto::Bytes bytes);
// An object holding exactly the named members, whatever their values.
[[nodiscard]] Check exact(const json::Value& value, std::initializer_list<std::string_view> names);

// A JSON integer within the signed 64-bit range; none for anything else.
[[nodiscard]] std::optional<std::int64_t> whole_number(const json::Value* value);

} // namespace corvanthel::contact_points
