// Strict reading and compact writing of the hub's records, from a parsed JSON value and
// from JSON text alike. Both inputs become a `Node` (the JSON strict mode's tree): a
// parsed value gives its members in ascending byte order (repeats already reduced to the
// last one), JSON text gives them in document order with repeats kept and the line and
// column of every value, so one reader serves both and reports the first fault in the
// order the members were taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/json_strict.hpp"

namespace corvanthel::signing_intents {

// A value as the JSON strict mode reads it (document order, repeats, positions).
using Node = json::DocumentNode;

// Malformed text fails with the strict reader's own message and position.
[[nodiscard]] std::expected<Node, json::JsonError> parse_document(std::string_view text);
[[nodiscard]] Node from_value(const json::Value& value);

// How a value is named in reader errors ("null", "integer `5`", "sequence", "map").
[[nodiscard]] std::string describe(const Node& node);
// The message, with " at line L column C" when the node came from text.
[[nodiscard]] json::JsonError fault_at(const Node& node, std::string message);
[[nodiscard]] json::JsonError invalid_type(const Node& node, std::string_view expected);

using ReadResult = std::expected<void, json::JsonError>;

// Reads a JSON string (and nothing else) into a text.
[[nodiscard]] ReadResult read_text_value(const Node& node, std::string& out);
[[nodiscard]] ReadResult read_bool_value(const Node& node, bool& out);
[[nodiscard]] ReadResult read_i64_value(const Node& node, std::int64_t& out);

// A JSON string literal: `"` and `\` escaped, \b \t \n \f \r, other controls as \u00xx in
// lower case, every other byte copied as it is.
void append_json_string(std::string& out, std::string_view text);

// What an absent member means: a refusal, the field's default (in both forms), or the
// default in the object form only (the positional form must still reach the member).
enum class Presence : std::uint8_t { Required, Defaulted, Optional };

// A record's members in declaration order, read strictly and written compactly.
template <class T> class StrictRecord {
  public:
    using Read = std::function<ReadResult(const Node&, T&)>;
    // The member's compact JSON, or nothing to leave the member out.
    using Write = std::function<std::optional<std::string>(const T&)>;

    StrictRecord(std::string type_text, std::string length_text)
        : type_text_(std::move(type_text)), length_text_(std::move(length_text)) {}

    StrictRecord& member(std::string name, Presence presence, Read read, Write write) {
        members_.push_back({std::move(name), presence, std::move(read), std::move(write)});
        return *this;
    }
    StrictRecord& text(std::string name, std::string T::* field,
                       Presence presence = Presence::Required) {
        return member(
            std::move(name), presence,
            [field](const Node& n, T& out) { return read_text_value(n, out.*field); },
            [field](const T& in) -> std::optional<std::string> {
                std::string s;
                append_json_string(s, in.*field);
                return s;
            });
    }
    StrictRecord& integer(std::string name, std::int64_t T::* field) {
        return member(
            std::move(name), Presence::Required,
            [field](const Node& n, T& out) { return read_i64_value(n, out.*field); },
            [field](const T& in) -> std::optional<std::string> {
                return std::to_string(in.*field);
            });
    }
    // A text that may be absent from the object form (or null) but holds its place in the
    // positional form; no value is written as null.
    StrictRecord& nullable_text(std::string name, std::optional<std::string> T::* field) {
        return member(
            std::move(name), Presence::Optional,
            [field](const Node& n, T& out) -> ReadResult {
                if (n.kind == Node::Kind::Scalar && n.scalar.is_null()) {
                    (out.*field).reset();
                    return {};
                }
                std::string text;
                if (auto r = read_text_value(n, text); !r) {
                    return r;
                }
                out.*field = std::move(text);
                return {};
            },
            [field](const T& in) -> std::optional<std::string> {
                if (!(in.*field)) {
                    return "null";
                }
                std::string out;
                append_json_string(out, *(in.*field));
                return out;
            });
    }
    template <class S>
    StrictRecord& record(std::string name, S T::* field, const StrictRecord<S>& schema) {
        return member(
            std::move(name), Presence::Required,
            [field, &schema](const Node& n, T& out) { return schema.read_into(n, out.*field); },
            [field, &schema](const T& in) -> std::optional<std::string> {
                return schema.write(in.*field);
            });
    }
    // Null or absent reads as no value; no value is left out when written.
    template <class S>
    StrictRecord& optional_record(std::string name, std::optional<S> T::* field,
                                  const StrictRecord<S>& schema) {
        return member(
            std::move(name), Presence::Defaulted,
            [field, &schema](const Node& n, T& out) -> ReadResult {
                if (n.kind == Node::Kind::Scalar && n.scalar.is_null()) {
                    (out.*field).reset();
                    return {};
                }
                S inner{};
                if (auto r = schema.read_into(n, inner); !r) {
                    return r;
                }
                out.*field = std::move(inner);
                return {};
            },
            [field, &schema](const T& in) -> std::optional<std::string> {
                if (!(in.*field)) {
                    return std::nullopt;
                }
                return schema.write(*(in.*field));
            });
    }

    [[nodiscard]] ReadResult read_into(const Node& node, T& out) const {
        if (node.kind == Node::Kind::Object) {
            return read_object(node, out);
        }
        if (node.kind == Node::Kind::Array) {
            return read_array(node, out);
        }
        return std::unexpected(invalid_type(node, type_text_));
    }
    [[nodiscard]] std::expected<T, json::JsonError> read(const Node& node) const {
        T out{};
        if (auto r = read_into(node, out); !r) {
            return std::unexpected(r.error());
        }
        return out;
    }
    [[nodiscard]] std::expected<T, json::JsonError> read_value(const json::Value& value) const {
        return read(from_value(value));
    }
    [[nodiscard]] std::expected<T, json::JsonError> read_text(std::string_view text) const {
        auto document = parse_document(text);
        if (!document) {
            return std::unexpected(document.error());
        }
        // Retained records hold seeds: the document's copies go with it.
        auto out = read(*document);
        json::wipe(*document);
        return out;
    }

    [[nodiscard]] std::string write(const T& in) const {
        std::string out = "{";
        bool first = true;
        for (const Member& m : members_) {
            auto value = m.write(in);
            if (!value) {
                continue;
            }
            if (!first) {
                out += ',';
            }
            first = false;
            append_json_string(out, m.name);
            out += ':';
            out += *value;
        }
        out += '}';
        return out;
    }

  private:
    struct Member {
        std::string name;
        Presence presence;
        Read read;
        Write write;
    };

    ReadResult read_object(const Node& node, T& out) const {
        std::vector<bool> seen(members_.size(), false);
        for (std::size_t k = 0; k < node.keys.size(); ++k) {
            const std::string& key = node.keys[k];
            const Node& value = node.children[k];
            std::size_t index = find(key);
            if (index == members_.size()) {
                return std::unexpected(fault_at(value, unknown(key)));
            }
            if (seen[index]) {
                return std::unexpected(fault_at(value, "duplicate field `" + key + "`"));
            }
            seen[index] = true;
            if (auto r = members_[index].read(value, out); !r) {
                return r;
            }
        }
        for (std::size_t i = 0; i < members_.size(); ++i) {
            if (!seen[i] && members_[i].presence == Presence::Required) {
                return std::unexpected(fault_at(node, "missing field `" + members_[i].name + "`"));
            }
        }
        return {};
    }

    // Elements are read as they come, so a bad element reports before a wrong length.
    ReadResult read_array(const Node& node, T& out) const {
        const std::size_t count = node.children.size();
        for (std::size_t i = 0; i < count && i < members_.size(); ++i) {
            if (auto r = members_[i].read(node.children[i], out); !r) {
                return r;
            }
        }
        if (count > members_.size()) {
            const Node& extra = node.children[members_.size()];
            if (extra.from_text()) {
                return std::unexpected(fault_at(extra, "trailing characters"));
            }
            return std::unexpected(json::JsonError{"invalid length " + std::to_string(count) +
                                                   ", expected fewer elements in array"});
        }
        for (std::size_t i = count; i < members_.size(); ++i) {
            if (members_[i].presence != Presence::Defaulted) {
                return std::unexpected(fault_at(node, "invalid length " + std::to_string(i) +
                                                          ", expected " + length_text_));
            }
        }
        return {};
    }

    std::size_t find(const std::string& name) const {
        for (std::size_t i = 0; i < members_.size(); ++i) {
            if (members_[i].name == name) {
                return i;
            }
        }
        return members_.size();
    }

    std::string unknown(const std::string& name) const {
        std::string text = "unknown field `" + name + "`, expected ";
        if (members_.size() == 2) {
            return text + "`" + members_[0].name + "` or `" + members_[1].name + "`";
        }
        text += "one of ";
        for (std::size_t i = 0; i < members_.size(); ++i) {
            if (i) {
                text += ", ";
            }
            text += "`" + members_[i].name + "`";
        }
        return text;
    }

    std::string type_text_;
    std::string length_text_;
    std::vector<Member> members_;
};

// The hub's answers that do not read reach the user inside this error.
[[nodiscard]] inline DesktopCoreError invalid_contract(const json::JsonError& error) {
    return DesktopCoreError::invalid_actor_hub_contract(error.message);
}

// An empty record schema whose reader errors name the record and its member count.
template <class T> StrictRecord<T> named_record(const std::string& name, int members) {
    return StrictRecord<T>("struct " + name,
                           "struct " + name + " with " + std::to_string(members) + " elements");
}

} // namespace corvanthel::signing_intents
