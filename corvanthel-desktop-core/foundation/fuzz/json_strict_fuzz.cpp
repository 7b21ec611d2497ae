// The strict mode against the tree reader over arbitrary text: whatever the
// strict reader takes, `parse` takes to the same value (the last repeat kept);
// every node's position is where its value starts; with repeats refused, safe
// integers only and small limits, what it takes keeps to them; and a read that
// leaves the containers of one depth unread, each then read alone, takes what
// the whole read takes, to the same value, and nothing else.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "corvanthel/foundation/json_strict.hpp"

namespace {

using namespace corvanthel;

// The offset of a 1-based line and column.
std::size_t offset_of(std::string_view text, const json::DocumentNode& node) {
    std::size_t line = 1;
    std::size_t at = 0;
    while (line < node.line) {
        at = text.find('\n', at);
        if (at == std::string_view::npos) {
            __builtin_trap(); // a line the text does not have
        }
        ++at;
        ++line;
    }
    return at + node.column - 1;
}

bool starts_here(char c, const json::DocumentNode& node) {
    switch (node.kind) {
    case json::DocumentNode::Kind::Object:
        return c == '{';
    case json::DocumentNode::Kind::Array:
        return c == '[';
    case json::DocumentNode::Kind::Scalar:
        break;
    }
    if (node.scalar.is_string()) {
        return c == '"';
    }
    if (node.scalar.is_number()) {
        return c == '-' || (c >= '0' && c <= '9');
    }
    if (node.scalar.is_boolean()) {
        return c == (node.scalar.get<bool>() ? 't' : 'f');
    }
    return c == 'n';
}

void check_positions(std::string_view text, const json::DocumentNode& node) {
    const std::size_t at = offset_of(text, node);
    if (at >= text.size() || !starts_here(text[at], node)) {
        __builtin_trap(); // a position that is not where the value starts
    }
    if (node.kind == json::DocumentNode::Kind::Object && node.keys.size() != node.children.size()) {
        __builtin_trap();
    }
    for (const json::DocumentNode& child : node.children) {
        check_positions(text, child);
    }
}

bool plain(const json::DocumentNode& node) {
    if (node.children.size() > 4) {
        return false;
    }
    if (node.kind == json::DocumentNode::Kind::Scalar && node.scalar.is_number()) {
        if (node.scalar.is_number_float()) {
            return false;
        }
        const auto magnitude =
            node.scalar.is_number_unsigned()
                ? node.scalar.get<std::uint64_t>()
                : 0 - static_cast<std::uint64_t>(node.scalar.get<std::int64_t>());
        if (magnitude > static_cast<std::uint64_t>(json::safe_integer_max)) {
            return false;
        }
    }
    for (std::size_t i = 0; i < node.keys.size(); ++i) {
        for (std::size_t j = i + 1; j < node.keys.size(); ++j) {
            if (node.keys[i] == node.keys[j]) {
                return false;
            }
        }
    }
    for (const json::DocumentNode& child : node.children) {
        if (!plain(child)) {
            return false;
        }
    }
    return true;
}

// The node as a value, each container left unread replaced by its text read alone.
std::optional<json::Value> with_deferred(const json::DocumentNode& node,
                                         const json::StrictOptions& alone) {
    if (!node.deferred.empty()) {
        auto read = json::read_document(node.deferred, alone);
        return read ? std::optional(json::to_value(*read)) : std::nullopt;
    }
    if (node.kind == json::DocumentNode::Kind::Scalar) {
        return node.scalar;
    }
    json::Value out = node.kind == json::DocumentNode::Kind::Object ? json::Value::object()
                                                                    : json::Value::array();
    for (std::size_t i = 0; i < node.children.size(); ++i) {
        auto child = with_deferred(node.children[i], alone);
        if (!child) {
            return std::nullopt;
        }
        if (node.kind == json::DocumentNode::Kind::Object) {
            out[node.keys[i]] = std::move(*child);
        } else {
            out.push_back(std::move(*child));
        }
    }
    return out;
}

void check_deferring(std::string_view text) {
    const json::StrictOptions whole{.max_depth = 8,
                                    .max_object_entries = 4,
                                    .max_array_elements = 4,
                                    .refuse_repeats = true,
                                    .safe_integers = true};
    json::StrictOptions deferring = whole;
    deferring.defer_depth = 3;
    json::StrictOptions alone = whole;
    alone.max_depth -= deferring.defer_depth - 1;
    auto read = json::read_document(text, whole);
    auto deferred = json::read_document(text, deferring);
    const auto value = deferred ? with_deferred(*deferred, alone) : std::nullopt;
    if (value.has_value() != read.has_value() ||
        (read && !json::same_value(*value, json::to_value(*read)))) {
        __builtin_trap(); // reading in parts took what the whole read does not, or differently
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto document = json::read_document(text, {.max_depth = 16})) {
        auto value = json::parse(text, {.max_depth = 16});
        if (!value || !json::same_value(*value, json::to_value(*document))) {
            __builtin_trap(); // the strict reader read something the tree reader does not
        }
        check_positions(text, *document);
    }
    if (auto strict = json::read_document(text, {.max_object_entries = 4,
                                                 .max_array_elements = 4,
                                                 .refuse_repeats = true,
                                                 .safe_integers = true})) {
        if (!plain(*strict)) {
            __builtin_trap(); // a repeat, an unsafe number or an entry past a limit got through
        }
    }
    check_deferring(text);
    return 0;
}
