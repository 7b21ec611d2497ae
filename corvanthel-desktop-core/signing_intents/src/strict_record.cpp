/*
 * Connects parsed JSON nodes with typed field readers and gives their errors one common wording. A
 * leaf read turns the node into a plain value, decodes it, and on failure adds the node's position
 * to the decoder's message. The file also holds the string escaping used for canonical JSON text.
 */
#include "corvanthel/signing_intents/strict_record.hpp"

#include <cstdio>

namespace corvanthel::signing_intents {

namespace {

// A container node handed to a scalar decoder as an empty container of its kind, so
// the decoder's own message names it.
const json::Value& stand_in(const Node& node) {
    static const json::Value array = json::Value::array();
    static const json::Value object = json::Value::object();
    if (node.kind == Node::Kind::Array) {
        return array;
    }
    if (node.kind == Node::Kind::Object) {
        return object;
    }
    // A reference into the node itself, so it is valid only as long as the node is. The two
    // containers above are statics and have no such limit.
    return node.scalar;
}

// Keeps the decoder's own message and adds just the position, so text, bool and integer fields
// report faults in the same way.
template <class V> ReadResult decode_leaf(const Node& node, V& out) {
    if (auto r = json::decode_json(stand_in(node), out); !r) {
        return std::unexpected(fault_at(node, r.error().message));
    }
    return {};
}

} // namespace

std::expected<Node, json::JsonError> parse_document(std::string_view text) {
    return json::read_document(text);
}

Node from_value(const json::Value& value) {
    return json::document_node(value);
}

// Containers are named here by kind, while scalars are left to json::describe, which can include
// the value, as in integer `5`.
std::string describe(const Node& node) {
    if (node.kind == Node::Kind::Array) {
        return "sequence";
    }
    if (node.kind == Node::Kind::Object) {
        return "map";
    }
    return json::describe(node.scalar);
}

json::JsonError fault_at(const Node& node, std::string message) {
    // Only a node read from text has a line and column to report. For a node built from a value
    // the message stays as it was.
    if (node.from_text()) {
        message +=
            " at line " + std::to_string(node.line) + " column " + std::to_string(node.column);
    }
    return {std::move(message)};
}

json::JsonError invalid_type(const Node& node, std::string_view expected) {
    return fault_at(node,
                    "invalid type: " + describe(node) + ", expected " + std::string(expected));
}

ReadResult read_text_value(const Node& node, std::string& out) {
    return decode_leaf(node, out);
}
ReadResult read_bool_value(const Node& node, bool& out) {
    return decode_leaf(node, out);
}
ReadResult read_i64_value(const Node& node, std::int64_t& out) {
    return decode_leaf(node, out);
}

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            // The cast matters where char is signed: the UTF-8 byte 0xC3 would be -61 there and be
            // escaped as if it were a control character.
            if (static_cast<unsigned char>(c) < 0x20) {
                // The escape takes six characters and the terminator one, so eight bytes are
                // enough.
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
                out += buffer;
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

} // namespace corvanthel::signing_intents
