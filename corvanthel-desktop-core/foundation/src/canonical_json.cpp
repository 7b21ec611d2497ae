/*
 * Writes a JSON value as one compact text, so that equal values give equal bytes, and refuses what
 * it has no single spelling for. The walk is recursive and adds to one output string, with texts
 * and member names sent through a shared string writer. Both check the depth they are given
 * against one limit. The first refusal ends the walk with its message, and the partial text is
 * dropped.
 */
#include "corvanthel/foundation/canonical_json.hpp"

#include <cstdint>

namespace corvanthel::canonical_json {

namespace {

// Counted from the depth passed to encode, which is the level of the outermost value. Starting at
// 0, an element inside sixteen nested arrays is at depth 16 and passes, while one inside seventeen
// is refused. This also bounds the recursion.
constexpr std::size_t canonical_max_depth = 16;
constexpr std::size_t max_entries = 1024;
constexpr std::size_t max_string_bytes = 4096;
// 2^53 - 1 = 9007199254740991. Up to here a double holds each integer exactly, so a reader that
// keeps numbers as doubles sees the same value.
constexpr std::uint64_t max_safe_integer = (std::uint64_t{1} << 53) - 1;

std::expected<void, std::string> append_string(std::string& out, const std::string& text,
                                               std::size_t depth) {
    if (depth > canonical_max_depth) {
        return std::unexpected("Bootstrap nesting limit");
    }
    if (text.size() > max_string_bytes) {
        return std::unexpected("Bootstrap noncanonical string");
    }
    // Printable ASCII, 0x20 to 0x7E, is accepted. No text therefore needs a numeric escape, and
    // the quote and the backslash are the two characters escaped below.
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E) {
            return std::unexpected("Bootstrap noncanonical string");
        }
    }
    out += '"';
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    out += '"';
    return {};
}

std::expected<void, std::string> append(std::string& out, const json::Value& value,
                                        std::size_t depth) {
    if (depth > canonical_max_depth) {
        return std::unexpected("Bootstrap nesting limit");
    }
    switch (value.type()) {
    case json::Value::value_t::null:
        out += "null";
        return {};
    case json::Value::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return {};
    case json::Value::value_t::number_unsigned: {
        auto v = value.get<std::uint64_t>();
        if (v > max_safe_integer) {
            return std::unexpected("Bootstrap noncanonical number");
        }
        out += std::to_string(v);
        return {};
    }
    case json::Value::value_t::number_integer: {
        auto v = value.get<std::int64_t>();
        if (v < -static_cast<std::int64_t>(max_safe_integer) ||
            v > static_cast<std::int64_t>(max_safe_integer)) {
            return std::unexpected("Bootstrap noncanonical number");
        }
        out += std::to_string(v);
        return {};
    }
    // A fraction can be spelt in several ways, so floating-point values are refused, 1.0 included.
    case json::Value::value_t::number_float:
        return std::unexpected("Bootstrap noncanonical number");
    case json::Value::value_t::string:
        return append_string(out, value.get_ref<const std::string&>(), depth);
    case json::Value::value_t::array: {
        if (value.size() > max_entries) {
            return std::unexpected("Bootstrap array limit");
        }
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) {
                out += ',';
            }
            first = false;
            if (auto r = append(out, element, depth + 1); !r) {
                return r;
            }
        }
        out += ']';
        return {};
    }
    case json::Value::value_t::object: {
        if (value.size() > max_entries) {
            return std::unexpected("Bootstrap object limit");
        }
        out += '{';
        bool first = true;
        // The value keeps its members in ascending byte order of their names.
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) {
                out += ',';
            }
            first = false;
            // A member name counts as one level below its object, just like its value.
            if (auto r = append_string(out, it.key(), depth + 1); !r) {
                return r;
            }
            out += ':';
            if (auto r = append(out, it.value(), depth + 1); !r) {
                return r;
            }
        }
        out += '}';
        return {};
    }
    default:
        return std::unexpected("Bootstrap noncanonical number");
    }
}

} // namespace

std::expected<std::string, std::string> encode(const json::Value& value, std::size_t depth) {
    std::string out;
    if (auto r = append(out, value, depth); !r) {
        return std::unexpected(r.error());
    }
    return out;
}

} // namespace corvanthel::canonical_json
