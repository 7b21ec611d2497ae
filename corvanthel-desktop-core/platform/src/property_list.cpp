/*
 * Turns property list bytes, binary or XML, into JSON values, and takes plain JSON as well. The
 * first bytes decide the route: JSON goes straight to the JSON parser, while the other two forms
 * are parsed by libplist into a node tree that is then copied recursively into a JSON value. The
 * tree is freed once the copy is done, so the result holds no pointers into it. The first failure
 * anywhere ends the whole conversion, with no partial result. A separate helper escapes text for
 * use in XML.
 */
#include "corvanthel/platform/property_list.hpp"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

namespace corvanthel::platform {

namespace {

// Frees a whole node tree, so only a root may be owned this way; children are borrowed from it.
struct PlistDeleter {
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistOwner = std::unique_ptr<void, PlistDeleter>;

struct MallocDeleter {
    void operator()(char* p) const { std::free(p); }
};
using MallocText = std::unique_ptr<char, MallocDeleter>;

// Bounds the recursion so that deeply nested input cannot exhaust the stack. The root counts as
// depth 0, so a node at depth 128 still converts and one at 129 is refused.
constexpr std::size_t max_depth = 128;

std::expected<json::Value, PropertyListError> convert(plist_t node, std::size_t depth) {
    if (depth > max_depth) {
        return std::unexpected(PropertyListError::Malformed);
    }
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t v = 0;
        plist_get_bool_val(node, &v);
        return json::Value(v != 0);
    }
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        // Integers are signed 64-bit in the XML form; the library keeps their bits.
        if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            // The cast brings back the negative number: 0xFFFFFFFFFFFFFFFF becomes -1.
            return json::Value(static_cast<int64_t>(v));
        }
        return json::Value(v);
    }
    case PLIST_REAL: {
        double v = 0;
        plist_get_real_val(node, &v);
        // JSON has no infinities or NaN; written out they would silently become null.
        if (!std::isfinite(v)) {
            return std::unexpected(PropertyListError::NotRepresentable);
        }
        return json::Value(v);
    }
    case PLIST_STRING: {
        char* raw = nullptr;
        plist_get_string_val(node, &raw);
        MallocText text(raw);
        return json::Value(std::string(text ? text.get() : ""));
    }
    case PLIST_ARRAY: {
        json::Value out = json::Value::array();
        uint32_t n = plist_array_get_size(node);
        for (uint32_t i = 0; i < n; ++i) {
            auto item = convert(plist_array_get_item(node, i), depth + 1);
            if (!item) {
                return item;
            }
            out.push_back(std::move(*item));
        }
        return out;
    }
    case PLIST_DICT: {
        json::Value out = json::Value::object();
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        // The iterator is a separate heap block that freeing the tree does not release; owning it
        // here also covers the early return on a failed value.
        std::unique_ptr<void, decltype(&std::free)> iter_owner(it, &std::free);
        for (;;) {
            char* raw_key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, it, &raw_key, &value);
            MallocText key(raw_key);
            // A null value marks the end of the dictionary. The key is owned before this test, so
            // it is freed on every path.
            if (value == nullptr) {
                break;
            }
            auto converted = convert(value, depth + 1);
            if (!converted) {
                return converted;
            }
            out[std::string(key ? key.get() : "")] = std::move(*converted);
        }
        return out;
    }
    // Dates, raw data and other node types without a JSON counterpart fail the conversion instead
    // of being dropped.
    default:
        return std::unexpected(PropertyListError::NotRepresentable);
    }
}

} // namespace

std::string_view message(PropertyListError error) {
    switch (error) {
    case PropertyListError::Malformed:
        return "the property list is malformed";
    case PropertyListError::NotRepresentable:
        return "the property list holds a value that JSON cannot represent";
    case PropertyListError::InvalidText:
        return "invalid text";
    }
    return "property list failure";
}

std::expected<json::Value, PropertyListError> read_property_list(std::string_view bytes) {
    // libplist takes a 32-bit length; without this check the cast below would cut a larger size
    // short and parse only part of the input.
    if (bytes.size() > std::numeric_limits<uint32_t>::max()) {
        return std::unexpected(PropertyListError::Malformed);
    }
    // Leading whitespace is skipped only when looking for XML; the binary signature must stand at
    // the very first byte. Empty or blank input matches neither and goes to the JSON parser.
    std::size_t first = bytes.find_first_not_of(" \t\r\n");
    bool binary = bytes.starts_with("bplist");
    bool xml = first != std::string_view::npos && bytes[first] == '<';
    if (!binary && !xml) {
        auto value = json::parse(bytes, {.duplicates = json::Duplicates::Refuse});
        if (!value) {
            return std::unexpected(PropertyListError::Malformed);
        }
        return std::move(*value);
    }
    plist_t root = nullptr;
    auto length = static_cast<uint32_t>(bytes.size());
    if (binary) {
        plist_from_bin(bytes.data(), length, &root);
    } else {
        plist_from_xml(bytes.data(), length, &root);
    }
    // A failed parse leaves the root null, and unique_ptr does not call its deleter for null.
    PlistOwner owner(root);
    if (root == nullptr) {
        return std::unexpected(PropertyListError::Malformed);
    }
    return convert(root, 0);
}

std::expected<std::string, PropertyListError> property_list_to_json(std::string_view bytes) {
    auto value = read_property_list(bytes);
    if (!value) {
        return std::unexpected(value.error());
    }
    auto text = json::write_compact(*value);
    if (!text) {
        return std::unexpected(PropertyListError::InvalidText);
    }
    return std::move(*text);
}

// Works byte by byte in one pass, so the ampersand of an entity just written is not escaped again:
// a<b&c becomes a&lt;b&amp;c. Multi-byte UTF-8 passes through unchanged, since its bytes never
// equal these ASCII characters.
std::string xml_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace corvanthel::platform
