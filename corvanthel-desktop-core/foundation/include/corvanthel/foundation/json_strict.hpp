// JSON's strict mode, for records whose faults must be reported where they stand: a
// reader of its own sees each member as it comes, so the tree keeps the members in
// document order with repeats, and where every value starts; a repeat or a limit is
// refused at the place it is reached. It takes no byte order mark. Errors name the
// fault ("trailing characters", "duplicate key or object limit", "array limit",
// "unsafe integer", "recursion limit exceeded", ...) and end in " at line L column C".
// Numbers follow json::parse unless only safe integers are taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/foundation/json.hpp"

namespace corvanthel::json {

inline constexpr std::int64_t safe_integer_max = 9'007'199'254'740'991; // 2^53 - 1

struct StrictOptions {
    std::size_t max_depth = 128; // containers nested
    std::size_t max_object_entries = std::numeric_limits<std::size_t>::max();
    std::size_t max_array_elements = std::numeric_limits<std::size_t>::max();
    // A repeated member is refused (with the entry limit's message) instead of kept.
    bool refuse_repeats = false;
    // Only integers within +/-safe_integer_max: a fraction, an exponent, "-0" or
    // a larger integer is refused.
    bool safe_integers = false;
    // Containers this deep (the document itself is 1) are left unread: their
    // node keeps only their exact text (DocumentNode::deferred), found by their
    // brackets outside strings, which the caller reads on its own with
    // `max_depth` less the depths above, or not again when that text was read
    // before. 0 reads everything.
    std::size_t defer_depth = 0;
};

struct DocumentNode {
    enum class Kind : std::uint8_t { Scalar, Array, Object };
    Kind kind = Kind::Scalar;
    Value scalar;                       // null, boolean, number or string
    std::vector<std::string> keys;      // object members in reading order, repeats kept
    std::vector<DocumentNode> children; // member values (beside keys) or array elements
    std::size_t line = 0;               // 1-based; 0 for a node of a parsed value
    std::size_t column = 0;
    // A container left unread (StrictOptions::defer_depth): its text in the
    // document read, which must outlive the node; the node is a null scalar.
    std::string_view deferred;

    [[nodiscard]] bool from_text() const { return line != 0; }
};

[[nodiscard]] std::expected<DocumentNode, JsonError>
read_document(std::string_view text, const StrictOptions& options = {});
// A parsed value as a node: members in the value's (byte) order, no positions.
[[nodiscard]] DocumentNode document_node(const Value& value);
// The node as a Value; a repeated member keeps its last value.
[[nodiscard]] Value to_value(const DocumentNode& node);
// Overwrites every string the node holds, member names included, for a
// document that held secrets.
void wipe(DocumentNode& node) noexcept;

} // namespace corvanthel::json
