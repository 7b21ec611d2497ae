/*
 * Turns JSON text into value trees, writes trees back as compact text and decodes tree nodes into
 * C++ types. Parsing runs through a SAX handler that grows one tree from the parser's events,
 * enforcing the depth limit and duplicate rule as it goes, so a refused document stops early. The
 * plain and ordered tree types share templates for parsing and writing. Secret output takes its
 * own route, with the serializer's memory and output buffer under this code's control. Failures
 * come back as JsonError in std::expected, and the decoders build their messages from a short
 * description of the offending value.
 */
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/json_parse_error.hpp"
#include "corvanthel/foundation/secret_residue.hpp"

#include <array>
#include <cmath>
#include <new>

namespace corvanthel::json {

namespace {

// Builds a value of type V from SAX events. nlohmann reports "-0" through
// number_integer(0) (only negative literals arrive there), so that call becomes -0.0.
template <class V> class Builder final : public nlohmann::json_sax<V> {
  public:
    using number_integer_t = typename V::number_integer_t;
    using number_unsigned_t = typename V::number_unsigned_t;
    using number_float_t = typename V::number_float_t;
    using string_t = typename V::string_t;
    using binary_t = typename V::binary_t;

    explicit Builder(ParseOptions options) : options_(options) {}

    bool null() override { return put(V(nullptr)); }
    bool boolean(bool val) override { return put(V(val)); }
    bool number_integer(number_integer_t val) override {
        if (val == 0) {
            return put(V(-0.0));
        }
        return put(V(val));
    }
    bool number_unsigned(number_unsigned_t val) override { return put(V(val)); }
    bool number_float(number_float_t val, const string_t&) override { return put(V(val)); }
    bool string(string_t& val) override { return put(V(std::move(val))); }
    bool binary(binary_t&) override { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) override { return open(V::object()); }
    bool key(string_t& val) override {
        // A key arrives only inside an open object, so the stack is not empty here and its top is
        // that object.
        V& object = *stack_.back();
        if (options_.duplicates == Duplicates::Refuse && object.contains(val)) {
            return fail("duplicate field `" + val + "`");
        }
        // A repeated member keeps its last value: the later write replaces it.
        key_ = std::move(val);
        // One pending key is enough for any depth: place() uses it when the member's value starts,
        // before a nested object can deliver a key of its own.
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return open(V::array()); }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }

    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        if (error_.empty()) {
            error_ = parse_error_text(ex);
        }
        return false;
    }

    // Call once, after the parser has returned: the tree is moved out. A false result with no
    // recorded message gets the general text.
    std::expected<V, JsonError> finish(bool ok) {
        if (!ok || !error_.empty()) {
            return std::unexpected(JsonError{error_.empty() ? "invalid JSON text" : error_});
        }
        return std::move(root_);
    }

  private:
    // Returning false from a SAX event stops the parser. The first message is kept, so a later one
    // cannot hide the original cause.
    bool fail(std::string message) {
        if (error_.empty()) {
            error_ = std::move(message);
        }
        return false;
    }

    // Stores a value where the document is up to and returns its address there, which open()
    // pushes on the stack. Those pointers stay valid because only the innermost open container
    // grows: when push_back moves an array's elements, none of them is on the stack.
    V* place(V value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        V& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        // Inserts the member, or finds the existing one when the name is repeated and duplicates
        // are allowed.
        V& slot = parent[key_];
        slot = std::move(value);
        return &slot;
    }

    bool put(V value) {
        place(std::move(value));
        return true;
    }

    bool open(V container) {
        // The stack size is the number of containers already open. With max_depth 2, `[[1]]`
        // passes and the third bracket of `[[[` is refused. Scalars go through put() and do not
        // count, so a bare number parses even at a limit of 0.
        if (stack_.size() >= options_.max_depth) {
            return fail("nesting too deep");
        }
        stack_.push_back(place(std::move(container)));
        return true;
    }

    ParseOptions options_;
    V root_;
    std::vector<V*> stack_;
    string_t key_;
    std::string error_;
};

template <class V>
std::expected<V, JsonError> parse_as(std::string_view text, ParseOptions options) {
    Builder<V> builder(options);
    bool ok = false;
    try {
        ok = sax_parse_text(text, &builder);
    } catch (const std::exception& ex) {
        return std::unexpected(JsonError{ex.what()});
    }
    return builder.finish(ok);
}

template <class V> std::expected<std::string, JsonError> write_as(const V& value) {
    try {
        // An indent of -1 puts everything on one line, and false leaves non-ASCII characters
        // unescaped. The strict handler throws on invalid UTF-8 instead of replacing or dropping
        // bytes.
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception&) {
        return std::unexpected(JsonError{"string is not valid UTF-8"});
    }
}

// nlohmann's serializer writes through this into a wiping buffer.
class SecureTextOutput final : public nlohmann::detail::output_adapter_protocol<char> {
  public:
    explicit SecureTextOutput(crypto::SecureBuffer& out) : out_(out) {}
    void write_character(char c) override { out_.append(std::string_view(&c, 1)); }
    void write_characters(const char* text, std::size_t length) override {
        out_.append(std::string_view(text, length));
    }

  private:
    crypto::SecureBuffer& out_;
};

// Gives the string as a JSON literal, so quotes and control characters in it are escaped within a
// message. Text that is not valid UTF-8 cannot be written and shows as "?" in quotes.
std::string quoted(const std::string& s) {
    auto text = write_as(Value(s));
    return text ? *text : "\"?\"";
}

} // namespace

std::expected<Value, JsonError> parse(std::string_view text, ParseOptions options) {
    return parse_as<Value>(text, options);
}

std::expected<OrderedValue, JsonError> parse_ordered(std::string_view text, ParseOptions options) {
    return parse_as<OrderedValue>(text, options);
}

std::expected<std::string, JsonError> write_compact(const Value& value) {
    return write_as(value);
}
std::expected<std::string, JsonError> write_compact(const OrderedValue& value) {
    return write_as(value);
}

namespace {

template <class V> std::expected<crypto::SecureBuffer, JsonError> write_secret_as(const V& value) {
    using Serializer = nlohmann::detail::serializer<V>;
    crypto::SecureBuffer out;
    // The serializer escapes each string in a buffer of its own, inside it: on
    // this stack, where the last strings written (a key) would stay once it is
    // gone. Its bytes are wiped after it.
    alignas(Serializer) std::array<unsigned char, sizeof(Serializer)> storage;
    bool written = true;
    {
        // Stays null if make_shared or the constructor throws, which tells the cleanup below that
        // there is no object to destroy.
        Serializer* serializer = nullptr;
        try {
            serializer =
                new (storage.data()) Serializer(std::make_shared<SecureTextOutput>(out), ' ',
                                                nlohmann::json::error_handler_t::strict);
            serializer->dump(value, false, false, 0);
        } catch (const std::exception&) {
            written = false;
        }
        // The destructor has to run before the wipe, since it still uses members that live in the
        // storage. Placement new means nothing else will call it.
        if (serializer != nullptr) {
            serializer->~Serializer();
        }
    }
    // Reached on success and on failure alike, because the catch above only records the outcome.
    // An early return from there would skip the wipe.
    crypto::wipe(storage);
    if (!written) {
        return std::unexpected(JsonError{"string is not valid UTF-8"});
    }
    return out;
}

} // namespace

std::expected<crypto::SecureBuffer, JsonError> write_compact_secret(const Value& value) {
    // Declared before the call so that its destructor runs after write_secret_as has returned and
    // its frame is finished.
    const SecretResidueGuard residue;
    return write_secret_as(value);
}
std::expected<crypto::SecureBuffer, JsonError> write_compact_secret(const OrderedValue& value) {
    const SecretResidueGuard residue;
    return write_secret_as(value);
}

// Scalars and strings appear with their content, arrays and objects only by kind, which keeps
// messages about large containers short.
std::string describe(const Value& value) {
    switch (value.type()) {
    case Value::value_t::null:
        return "null";
    case Value::value_t::boolean:
        return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_unsigned:
        return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Value::value_t::number_integer:
        return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Value::value_t::number_float:
        // dump() keeps the number recognisable as a float: 2.0 is shown as `2.0`, not `2`.
        return "floating point `" + value.dump() + "`";
    case Value::value_t::string:
        return "string " + quoted(value.get_ref<const std::string&>());
    case Value::value_t::array:
        return "sequence";
    case Value::value_t::object:
        return "map";
    default:
        return "value";
    }
}

// For the number 7 where a string is wanted, the text is: invalid type: integer `7`, expected a
// string.
JsonError invalid_type(const Value& value, std::string_view expected) {
    return {"invalid type: " + describe(value) + ", expected " + std::string(expected)};
}

DecodeResult decode_json(const Value& value, std::string& out) {
    // As in the other checked decoders here, `out` is left untouched when the kind is wrong.
    if (!value.is_string()) {
        return std::unexpected(invalid_type(value, "a string"));
    }
    out = value.get_ref<const std::string&>();
    return {};
}

DecodeResult decode_json(const Value& value, bool& out) {
    if (!value.is_boolean()) {
        return std::unexpected(invalid_type(value, "a boolean"));
    }
    out = value.get<bool>();
    return {};
}

namespace {

template <class U> DecodeResult decode_unsigned(const Value& value, U& out, std::string_view name) {
    // A value built in code may hold a non-negative integer in signed storage.
    const bool non_negative =
        value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
    if (non_negative) {
        std::uint64_t v = value.get<std::uint64_t>();
        // Compared at 64 bits before narrowing, so nothing wraps. For u8, 255 is stored, while 256
        // gives "invalid value: integer `256`, expected u8".
        if (v <= std::numeric_limits<U>::max()) {
            out = static_cast<U>(v);
            return {};
        }
        return std::unexpected(JsonError{"invalid value: integer `" + std::to_string(v) +
                                         "`, expected " + std::string(name)});
    }
    // Only negative integers get this far. They are the right kind but out of range, hence
    // "invalid value" and not "invalid type".
    if (value.is_number_integer()) {
        return std::unexpected(JsonError{"invalid value: integer `" +
                                         std::to_string(value.get<std::int64_t>()) +
                                         "`, expected " + std::string(name)});
    }
    // Floats end up here even when whole: 3.0 is not accepted as an integer.
    return std::unexpected(invalid_type(value, name));
}

} // namespace

DecodeResult decode_json(const Value& value, std::uint64_t& out) {
    return decode_unsigned(value, out, "u64");
}
DecodeResult decode_json(const Value& value, std::uint32_t& out) {
    return decode_unsigned(value, out, "u32");
}
DecodeResult decode_json(const Value& value, std::uint16_t& out) {
    return decode_unsigned(value, out, "u16");
}
DecodeResult decode_json(const Value& value, std::uint8_t& out) {
    return decode_unsigned(value, out, "u8");
}

DecodeResult decode_json(const Value& value, std::int64_t& out) {
    // Unsigned storage must be tested first, because is_number_integer() is true for it too and a
    // large value would then turn negative. 9223372036854775808, one above the i64 maximum, is
    // refused here.
    if (value.is_number_unsigned()) {
        std::uint64_t v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::unexpected(
                JsonError{"invalid value: integer `" + std::to_string(v) + "`, expected i64"});
        }
        out = static_cast<std::int64_t>(v);
        return {};
    }
    if (value.is_number_integer()) {
        out = value.get<std::int64_t>();
        return {};
    }
    return std::unexpected(invalid_type(value, "i64"));
}

DecodeResult decode_json(const Value& value, double& out) {
    // Integers are accepted as well. Beyond 2^53 they may be rounded: 9007199254740993 becomes
    // 9007199254740992.
    if (!value.is_number()) {
        return std::unexpected(invalid_type(value, "f64"));
    }
    out = value.get<double>();
    return {};
}

DecodeResult decode_json(const Value& value, Value& out) {
    out = value;
    return {};
}

// Integers compare by value whatever their storage, so a signed 1 equals an unsigned 1, but 1 and
// 1.0 differ in type and do not match. Member order in objects is ignored.
bool same_value(const Value& a, const Value& b) {
    // An explicit stack keeps the walk off the call stack for deeply nested values.
    std::vector<std::pair<const Value*, const Value*>> pending{{&a, &b}};
    while (!pending.empty()) {
        auto [x, y] = pending.back();
        pending.pop_back();
        if (x->is_number_integer() && y->is_number_integer()) {
            // number_integer covers both signed and unsigned storage.
            const bool x_negative = x->is_number_unsigned() ? false : x->get<std::int64_t>() < 0;
            const bool y_negative = y->is_number_unsigned() ? false : y->get<std::int64_t>() < 0;
            // Signs are settled before magnitudes: read as unsigned, -1 would equal
            // 18446744073709551615.
            if (x_negative != y_negative) {
                return false;
            }
            if (x_negative ? x->get<std::int64_t>() != y->get<std::int64_t>()
                           : x->get<std::uint64_t>() != y->get<std::uint64_t>()) {
                return false;
            }
            continue;
        }
        if (x->type() != y->type()) {
            return false;
        }
        if (x->is_array()) {
            if (x->size() != y->size()) {
                return false;
            }
            for (std::size_t i = 0; i < x->size(); ++i) {
                pending.emplace_back(&(*x)[i], &(*y)[i]);
            }
        } else if (x->is_object()) {
            if (x->size() != y->size()) {
                return false;
            }
            // Names are unique within an object, so equal sizes plus finding each name of x in y
            // prove that both hold the same names.
            for (auto it = x->begin(); it != x->end(); ++it) {
                auto other = y->find(it.key());
                if (other == y->end()) {
                    return false;
                }
                pending.emplace_back(&it.value(), &*other);
            }
        } else if (*x != *y) {
            return false;
        }
    }
    return true;
}

Value to_value(const OrderedValue& value) {
    return Value(value);
}

// Returns null both for a missing name and for a value that is not an object. A member that is
// present but holds JSON null gives a non-null pointer. The result points into `value`, so it must
// not outlive it.
const Value* member(const Value& value, std::string_view name) {
    if (!value.is_object()) {
        return nullptr;
    }
    auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
}

} // namespace corvanthel::json
