#include "corvanthel/signing_intents/strict_record.hpp"

#include <cstdio>

namespace corvanthel::signing_intents {

namespace {

constexpr std::size_t max_depth = 128;

// Builds a Node tree from the parser's events, keeping members in document order and
// repeated members as they come.
class DocumentBuilder final : public nlohmann::json_sax<json::Value> {
  public:
    bool null() override { return put(json::Value(nullptr)); }
    bool boolean(bool val) override { return put(json::Value(val)); }
    bool number_integer(number_integer_t val) override { return put(json::Value(val)); }
    bool number_unsigned(number_unsigned_t val) override { return put(json::Value(val)); }
    bool number_float(number_float_t val, const string_t&) override {
        return put(json::Value(val));
    }
    bool string(string_t& val) override { return put(json::Value(std::move(val))); }
    bool binary(binary_t&) override { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) override { return open(Node::Kind::Object); }
    bool key(string_t& val) override {
        stack_.back()->keys.push_back(std::move(val));
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return open(Node::Kind::Array); }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }

    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        std::string text = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " tag.
        if (auto pos = text.find("] ");
            text.starts_with("[json.exception") && pos != std::string::npos) {
            text.erase(0, pos + 2);
        }
        return fail(std::move(text));
    }

    std::expected<Node, json::JsonError> finish(bool ok) {
        if (!ok || !error_.empty()) {
            return std::unexpected(json::JsonError{error_.empty() ? "invalid JSON text" : error_});
        }
        return std::move(root_);
    }

  private:
    bool fail(std::string message) {
        if (error_.empty())
            error_ = std::move(message);
        return false;
    }

    Node* place(Node node) {
        if (stack_.empty()) {
            root_ = std::move(node);
            return &root_;
        }
        Node& parent = *stack_.back();
        parent.children.push_back(std::move(node));
        return &parent.children.back();
    }

    bool put(json::Value value) {
        Node node;
        node.scalar = std::move(value);
        place(std::move(node));
        return true;
    }

    bool open(Node::Kind kind) {
        if (stack_.size() >= max_depth)
            return fail("nesting too deep");
        Node node;
        node.kind = kind;
        stack_.push_back(place(std::move(node)));
        return true;
    }

    Node root_;
    std::vector<Node*> stack_;
    std::string error_;
};

// Offsets at which the values of well-formed JSON text begin, in document order (the
// order of the parser's value events); member names are skipped.
std::vector<std::size_t> value_offsets(std::string_view text) {
    std::vector<std::size_t> out;
    std::vector<char> open;
    bool expect_key = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
        case ' ':
        case '\t':
        case '\n':
        case '\r':
        case ':':
            break;
        case '{':
            out.push_back(i);
            open.push_back('{');
            expect_key = true;
            break;
        case '[':
            out.push_back(i);
            open.push_back('[');
            break;
        case '}':
        case ']':
            if (!open.empty())
                open.pop_back();
            expect_key = false;
            break;
        case ',':
            expect_key = !open.empty() && open.back() == '{';
            break;
        case '"': {
            if (!expect_key)
                out.push_back(i);
            expect_key = false;
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\')
                    ++i;
            }
            break;
        }
        default:
            out.push_back(i);
            while (i + 1 < text.size() &&
                   std::string_view(",]} \t\n\r").find(text[i + 1]) == std::string_view::npos) {
                ++i;
            }
        }
    }
    return out;
}

void copy_sorted(const json::Value& value, Node& out) {
    if (value.is_object()) {
        out.kind = Node::Kind::Object;
        // The parsed object keeps its members in ascending byte order.
        for (auto it = value.begin(); it != value.end(); ++it) {
            out.keys.push_back(it.key());
            copy_sorted(it.value(), out.children.emplace_back());
        }
    } else if (value.is_array()) {
        out.kind = Node::Kind::Array;
        for (const json::Value& element : value)
            copy_sorted(element, out.children.emplace_back());
    } else {
        out.scalar = value;
    }
}

// A container node handed to a scalar decoder as an empty container of its kind, so
// the decoder's own message names it.
const json::Value& stand_in(const Node& node) {
    static const json::Value array = json::Value::array();
    static const json::Value object = json::Value::object();
    if (node.kind == Node::Kind::Array)
        return array;
    if (node.kind == Node::Kind::Object)
        return object;
    return node.scalar;
}

template <class V> ReadResult decode_leaf(const Node& node, V& out) {
    if (auto r = json::decode_json(stand_in(node), out); !r) {
        return std::unexpected(fault_at(node, r.error().message));
    }
    return {};
}

} // namespace

std::expected<Node, json::JsonError> parse_document(std::string_view text) {
    DocumentBuilder builder;
    bool ok = false;
    try {
        ok = json::sax_parse_text(text, &builder);
    } catch (const std::exception& ex) {
        return std::unexpected(json::JsonError{ex.what()});
    }
    auto root = builder.finish(ok);
    if (!root)
        return root;
    // Re-collect from the finished tree: the builder's storage moved into it.
    std::vector<Node*> nodes;
    std::vector<Node*> pending{&*root};
    while (!pending.empty()) {
        Node* node = pending.back();
        pending.pop_back();
        nodes.push_back(node);
        for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) {
            pending.push_back(&*it);
        }
    }
    const std::vector<std::size_t> offsets = value_offsets(text);
    std::size_t line = 1;
    std::size_t line_start = 0;
    std::size_t scanned = 0;
    for (std::size_t i = 0; i < nodes.size() && i < offsets.size(); ++i) {
        for (; scanned < offsets[i]; ++scanned) {
            if (text[scanned] == '\n') {
                ++line;
                line_start = scanned + 1;
            }
        }
        nodes[i]->line = line;
        nodes[i]->column = offsets[i] - line_start + 1;
    }
    return root;
}

Node from_value(const json::Value& value) {
    Node node;
    copy_sorted(value, node);
    return node;
}

std::string describe(const Node& node) {
    if (node.kind == Node::Kind::Array)
        return "sequence";
    if (node.kind == Node::Kind::Object)
        return "map";
    return json::describe(node.scalar);
}

json::JsonError fault_at(const Node& node, std::string message) {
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
            if (static_cast<unsigned char>(c) < 0x20) {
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
