// JSON toolkit: one parser with three reading modes, the compact writer and the
// table-driven record reader and writer that every record of the system uses.
//
// - `parse`: a `Value` whose objects keep members in ascending byte order; a repeated
//   member keeps its last value, or is an error with `Duplicates::Refuse`.
// - `parse_ordered`: an `OrderedValue` that keeps members in text order.
// Numbers: a literal with a fraction or exponent, "-0" and any integer outside the
// u64/i64 range are floats; a non-negative integer is unsigned, a negative one signed.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/unicode_text.hpp"

namespace corvanthel::json {

using Value = nlohmann::json;
using OrderedValue = nlohmann::ordered_json;

struct JsonError {
    std::string message;
    bool operator==(const JsonError&) const = default;
};

enum class Duplicates { KeepLast, Refuse };

struct ParseOptions {
    Duplicates duplicates = Duplicates::KeepLast;
    // Containers nested deeper than this are refused, which also bounds every
    // recursive walk over a parsed value.
    std::size_t max_depth = 128;
};

// Runs the library's event parser over the whole text. The library takes a raw
// NUL byte for the end of its input, so on its own it would accept "1\0anything"
// and never look at what follows; JSON text never holds one (a string escapes
// it), so a NUL after a complete value is reported as a parse error.
template <class Handler> bool sax_parse_text(std::string_view text, Handler* handler) {
    if (!Value::sax_parse(text.begin(), text.end(), handler, nlohmann::json::input_format_t::json,
                          true)) {
        return false;
    }
    const std::size_t nul = text.find('\0');
    if (nul == std::string_view::npos) {
        return true;
    }
    handler->parse_error(nul + 1, std::string(1, '\0'),
                         nlohmann::detail::parse_error::create(
                             101, nul + 1,
                             "syntax error while parsing value - unexpected NUL byte; "
                             "expected end of input",
                             nullptr));
    return false;
}

[[nodiscard]] std::expected<Value, JsonError> parse(std::string_view text,
                                                    ParseOptions options = {});
[[nodiscard]] std::expected<OrderedValue, JsonError> parse_ordered(std::string_view text,
                                                                   ParseOptions options = {});

// Compact text: no white space; members in the order the value holds them (byte
// order for a Value); escapes only \" \\ \b \t \n \f \r and \u00xx (lower-case hex)
// for the other control characters; "/" and non-ASCII as raw UTF-8. Fails only for
// strings that are not valid UTF-8.
[[nodiscard]] std::expected<std::string, JsonError> write_compact(const Value& value);
[[nodiscard]] std::expected<std::string, JsonError> write_compact(const OrderedValue& value);
// The same text, for a value that holds secrets: written straight into a
// wiping buffer, so no copy left behind by the text's growth is freed unwiped.
[[nodiscard]] std::expected<crypto::SecureBuffer, JsonError>
write_compact_secret(const Value& value);
[[nodiscard]] std::expected<crypto::SecureBuffer, JsonError>
write_compact_secret(const OrderedValue& value);

// ---- secret-bearing text --------------------------------------------------
// A document that holds secrets (private keys, seeds, passphrases, bearer
// tokens) is read without the library's lexer, whose token buffers grow by
// reallocation and are freed unwiped: every string is decoded straight into
// storage of its final size, and the tree wipes every string it holds when it
// goes. It accepts what `parse` accepts and gives the same tree; its error
// texts are its own.

// Overwrites every string a value holds (member values, not member names).
void wipe(Value& value) noexcept;
void wipe(OrderedValue& value) noexcept;

class SecretValue {
  public:
    SecretValue() = default;
    explicit SecretValue(Value value) : value_(std::move(value)) {}
    ~SecretValue() { wipe(value_); }
    SecretValue(SecretValue&& other) noexcept : value_(std::move(other.value_)) {}
    SecretValue& operator=(SecretValue&& other) noexcept {
        if (this != &other) {
            wipe(value_);
            value_ = std::move(other.value_);
        }
        return *this;
    }
    SecretValue(const SecretValue&) = delete;
    SecretValue& operator=(const SecretValue&) = delete;

    [[nodiscard]] Value& value() { return value_; }
    [[nodiscard]] const Value& value() const { return value_; }
    Value& operator*() { return value_; }
    const Value& operator*() const { return value_; }
    Value* operator->() { return &value_; }
    const Value* operator->() const { return &value_; }

  private:
    Value value_;
};

[[nodiscard]] std::expected<SecretValue, JsonError> parse_secret(std::string_view text,
                                                                 ParseOptions options = {});

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"a\"",
// "sequence", "map": how a value is named in reader errors.
[[nodiscard]] std::string describe(const Value& value);

[[nodiscard]] JsonError invalid_type(const Value& value, std::string_view expected);

// ---- member decoders ------------------------------------------------------
// decode_json(value, out) reads one member; record types provide their own
// overload next to the type (found by argument-dependent lookup), usually
// `return schema().read_into(value, out);`.

using DecodeResult = std::expected<void, JsonError>;

DecodeResult decode_json(const Value& value, std::string& out);
DecodeResult decode_json(const Value& value, bool& out);
DecodeResult decode_json(const Value& value, std::uint64_t& out);
DecodeResult decode_json(const Value& value, std::int64_t& out);
DecodeResult decode_json(const Value& value, std::uint32_t& out);
DecodeResult decode_json(const Value& value, std::uint16_t& out);
DecodeResult decode_json(const Value& value, std::uint8_t& out);
DecodeResult decode_json(const Value& value, double& out);
DecodeResult decode_json(const Value& value, Value& out);

template <class T> DecodeResult decode_json(const Value& value, std::optional<T>& out);
template <class T> DecodeResult decode_json(const Value& value, std::vector<T>& out);

template <class T> DecodeResult decode_json(const Value& value, std::optional<T>& out) {
    if (value.is_null()) {
        out.reset();
        return {};
    }
    T inner{};
    if (auto r = decode_json(value, inner); !r) {
        return r;
    }
    out = std::move(inner);
    return {};
}

template <class T> DecodeResult decode_json(const Value& value, std::vector<T>& out) {
    if (!value.is_array()) {
        return std::unexpected(invalid_type(value, "a sequence"));
    }
    out.clear();
    out.reserve(value.size());
    for (const Value& element : value) {
        T item{};
        if (auto r = decode_json(element, item); !r) {
            return r;
        }
        out.push_back(std::move(item));
    }
    return {};
}

// ---- member encoders ------------------------------------------------------

inline OrderedValue encode_json(const std::string& v) {
    return v;
}
inline OrderedValue encode_json(bool v) {
    return v;
}
inline OrderedValue encode_json(std::uint64_t v) {
    return v;
}
inline OrderedValue encode_json(std::int64_t v) {
    return v;
}
inline OrderedValue encode_json(std::uint32_t v) {
    return v;
}
inline OrderedValue encode_json(std::uint16_t v) {
    return v;
}
inline OrderedValue encode_json(std::uint8_t v) {
    return v;
}
inline OrderedValue encode_json(double v) {
    return v;
}
inline OrderedValue encode_json(const Value& v) {
    return OrderedValue(v);
}
// Kept as it is, member order included; exactly this type, so nothing else converts to it.
template <class T>
    requires std::same_as<T, OrderedValue>
OrderedValue encode_json(const T& v) {
    return v;
}
template <class T> OrderedValue encode_json(const std::optional<T>& v);
template <class T> OrderedValue encode_json(const std::vector<T>& v);
template <class T> OrderedValue encode_json(const std::optional<T>& v) {
    if (!v) {
        return nullptr;
    }
    return encode_json(*v);
}
template <class T> OrderedValue encode_json(const std::vector<T>& v) {
    OrderedValue array = OrderedValue::array();
    for (const T& item : v) {
        array.push_back(encode_json(item));
    }
    return array;
}

// ---- direct text writer ------------------------------------------------------
// Writes the same compact text as write_compact straight from the data, without
// building a value tree first. The text goes to the sink in chunks (the chunk is
// wiped afterwards, so secrets pass through without a lingering copy); with no
// sink it only counts, which measures a record's text without producing it.

class TextWriter {
  public:
    using Sink = std::function<void(std::string_view)>;

    TextWriter() = default;
    explicit TextWriter(Sink sink) : sink_(std::move(sink)) {}
    ~TextWriter();
    TextWriter(const TextWriter&) = delete;
    TextWriter& operator=(const TextWriter&) = delete;

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view name);
    // What key(name) writes, quotes and colon included; empty when the name is
    // not valid UTF-8. Made once, it is written by written_key without a scan.
    [[nodiscard]] static std::string key_text(std::string_view name);
    void written_key(std::string_view text);
    // Invalid UTF-8 marks the writer failed, as write_compact refuses it.
    void string(std::string_view text);
    void boolean(bool v);
    void null();
    void unsigned_integer(std::uint64_t v);
    void signed_integer(std::int64_t v);
    void floating(double v);
    void value(const Value& v);
    void value(const OrderedValue& v);

    // Hands the rest to the sink; the error when any string was not valid UTF-8.
    [[nodiscard]] std::expected<void, JsonError> finish();
    [[nodiscard]] bool failed() const { return failed_; }
    // Bytes written so far, flushed or not.
    [[nodiscard]] std::size_t size() const { return total_; }

  private:
    void separate();
    void put(char c);
    void put(std::string_view text);
    void flush();
    // A string that needs escapes or holds bytes outside ASCII.
    void escaped(std::string_view text);
    template <class V> void tree(const V& v);

    Sink sink_;
    // Left uninitialised: only the part that text for a sink passed through
    // (up to `dirty_`) is wiped, so a writer that only measures clears nothing.
    std::array<char, 4096> chunk_;
    std::size_t used_ = 0;
    std::size_t dirty_ = 0;
    std::size_t total_ = 0;
    bool need_comma_ = false;
    bool failed_ = false;
};

inline void write_text(TextWriter& w, const std::string& v) {
    w.string(v);
}
inline void write_text(TextWriter& w, bool v) {
    w.boolean(v);
}
inline void write_text(TextWriter& w, std::uint64_t v) {
    w.unsigned_integer(v);
}
inline void write_text(TextWriter& w, std::int64_t v) {
    w.signed_integer(v);
}
inline void write_text(TextWriter& w, std::uint32_t v) {
    w.unsigned_integer(v);
}
inline void write_text(TextWriter& w, std::uint16_t v) {
    w.unsigned_integer(v);
}
inline void write_text(TextWriter& w, std::uint8_t v) {
    w.unsigned_integer(v);
}
inline void write_text(TextWriter& w, double v) {
    w.floating(v);
}
inline void write_text(TextWriter& w, const Value& v) {
    w.value(v);
}
// Exactly this type, so its member order is kept rather than converted away.
template <class T>
    requires std::same_as<T, OrderedValue>
void write_text(TextWriter& w, const T& v) {
    w.value(v);
}

// Types with a direct writer; a record member of any other type is written
// through its value tree.
template <class T>
concept TextWritable = requires(TextWriter& w, const T& v) { write_text(w, v); };

template <TextWritable T> void write_text(TextWriter& w, const std::optional<T>& v);
template <TextWritable T> void write_text(TextWriter& w, const std::vector<T>& v);
template <TextWritable T> void write_text(TextWriter& w, const std::optional<T>& v) {
    if (!v) {
        return w.null();
    }
    write_text(w, *v);
}
template <TextWritable T> void write_text(TextWriter& w, const std::vector<T>& v) {
    w.begin_array();
    for (const T& item : v) {
        write_text(w, item);
    }
    w.end_array();
}

// Turns an order-keeping value into a Value (members sorted by byte order).
[[nodiscard]] Value to_value(const OrderedValue& value);

// ---- pull reader -------------------------------------------------------------
// Reads records straight from the text, without building a value tree. It only
// answers "read" or "not read": anything it does not take on itself (any error, a
// float, a surrogate escape, a repeated or unknown member, a leading byte order
// mark) makes it give up, and the caller reads the text again through the tree,
// which gives the exact answer or error. So whatever it reads, the tree reader
// (parse with the same options, then read_into) reads to the same result.

class PullReader {
  public:
    enum class Kind { Null, Boolean, Number, String, Array, Object, Other };

    explicit PullReader(std::string_view text, ParseOptions options = {})
        : text_(text), options_(options) {}

    // The kind of the next value, after any white space.
    [[nodiscard]] Kind peek();
    bool null();
    bool boolean(bool& out);
    bool string(std::string& out);
    // A plain integer literal in range; a float, "-0" or a larger integer gives up.
    bool unsigned_integer(std::uint64_t& out);
    bool signed_integer(std::int64_t& out);
    // Any value, parsed into a tree on its own.
    bool value(Value& out);

    // After begin_object, each member() gives the next member's name, and false
    // at the end of the object (or on giving up: see failed()).
    bool begin_object();
    bool member(std::string& name);
    // The same, with the name as a view that lasts until the next member() call.
    bool member(std::string_view& name);
    // In place of member(): true, with the member taken up to its value, when the
    // next member's name and colon are spelled exactly `key_text` (see
    // TextWriter::key_text) with no white space around; otherwise nothing is
    // read and member() reads the next member as usual.
    bool member_spelled(std::string_view key_text);
    // After begin_array, element() is true while another element follows.
    bool begin_array();
    bool element();

    // True when only white space is left and nothing gave up.
    [[nodiscard]] bool finish();
    [[nodiscard]] bool failed() const { return failed_; }
    // Where reading stands in the text: the bytes between two offsets are what
    // the values read in between took up.
    [[nodiscard]] std::size_t offset() const { return at_; }
    bool give_up() {
        failed_ = true;
        return false;
    }

  private:
    friend std::expected<SecretValue, JsonError> parse_secret(std::string_view, ParseOptions);
    // Any value into a tree, the reader taking on all of it (floats, surrogate
    // pairs, repeated members as the options say) rather than handing the text
    // to the library's parser; `error` names a refused repeat.
    bool secret_value(Value& out, std::string& error);
    bool number_value(Value& out);
    // Compact text has no white space: the first byte usually settles it.
    void skip_space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' ||
                                      text_[at_] == '\r' || text_[at_] == '\t')) {
            ++at_;
        }
    }
    bool literal(std::string_view word);
    bool digits(std::uint64_t& out);
    bool separator(char close);
    // The extent of the value that starts here, found without checking it.
    [[nodiscard]] std::size_t value_end(std::size_t from) const;

    std::string_view text_;
    ParseOptions options_;
    std::size_t at_ = 0;
    std::size_t depth_ = 0;
    // Whether the innermost open container still waits for its first entry; an
    // outer one never does, as it holds the inner one.
    bool fresh_ = false;
    // A member name that had escapes, decoded.
    std::string name_;
    bool failed_ = false;
    // Surrogate pairs decoded here rather than left to the library's parser.
    bool pairs_ = false;
};

bool pull_json(PullReader& r, std::string& out);
bool pull_json(PullReader& r, bool& out);
bool pull_json(PullReader& r, std::uint64_t& out);
bool pull_json(PullReader& r, std::int64_t& out);
bool pull_json(PullReader& r, std::uint32_t& out);
bool pull_json(PullReader& r, std::uint16_t& out);
bool pull_json(PullReader& r, std::uint8_t& out);
bool pull_json(PullReader& r, Value& out);

// Types read straight from text; a record member of any other type is read
// through a tree of its own value.
template <class T>
concept Pullable = requires(PullReader& r, T& v) {
    { pull_json(r, v) } -> std::same_as<bool>;
};

template <Pullable T> bool pull_json(PullReader& r, std::optional<T>& out);
template <Pullable T> bool pull_json(PullReader& r, std::vector<T>& out);
template <Pullable T> bool pull_json(PullReader& r, std::optional<T>& out) {
    if (r.peek() == PullReader::Kind::Null) {
        out.reset();
        return r.null();
    }
    T inner{};
    if (!pull_json(r, inner)) {
        return false;
    }
    out = std::move(inner);
    return true;
}
template <Pullable T> bool pull_json(PullReader& r, std::vector<T>& out) {
    if (!r.begin_array()) {
        return false;
    }
    out.clear();
    while (r.element()) {
        // Read in place: a failure leaves `out` to be discarded anyway.
        if (!pull_json(r, out.emplace_back())) {
            return false;
        }
    }
    return !r.failed();
}

// A member of a type without a direct reader: its value as a tree, then its decoder.
template <class M> bool pull_member(PullReader& r, M& out) {
    if constexpr (Pullable<M>) {
        return pull_json(r, out);
    } else {
        Value v;
        if (!r.value(v)) {
            return false;
        }
        if (!decode_json(v, out)) {
            return r.give_up();
        }
        return true;
    }
}

// ---- records ---------------------------------------------------------------

enum class UnknownMembers { Refuse, Ignore };

// Which shapes a record is read from: both, or only the object form where a
// positional array would let a sender skip naming what it sends.
enum class Forms { ObjectOrArray, ObjectOnly };

// How strictly a record is read. The defaults are the reading every record has
// always had; a stricter reader also names the failing member in its error, so a
// refusal deep in a message can be traced.
struct RecordOptions {
    UnknownMembers unknown = UnknownMembers::Refuse;
    Forms forms = Forms::ObjectOrArray;
    bool name_failing_member = false;
};

// A record's members in declaration order. Reading accepts the object form (any
// member order) and the array form (values in declaration order; trailing members
// that have a default may be left out). Writing gives an object in declaration order.
template <class T> class Record {
  public:
    using Reader = std::function<DecodeResult(const Value&, T&)>;
    using Writer = std::function<OrderedValue(const T&)>;

    explicit Record(std::string type_name, UnknownMembers unknown = UnknownMembers::Refuse)
        : Record(std::move(type_name), RecordOptions{.unknown = unknown}) {}
    Record(std::string type_name, RecordOptions options)
        : type_name_(std::move(type_name)), options_(options) {}

    // A member that must be present.
    template <class M> Record& field(std::string name, M T::* member) {
        return add(std::move(name), member, Absent::Refused);
    }
    // A member that keeps the value-initialised default when it is absent.
    template <class M> Record& field_or_default(std::string name, M T::* member) {
        return add(std::move(name), member, Absent::Default);
    }
    // A member that may be left out of the object form (it keeps its default) but
    // still holds its position in the array form, which must then reach it.
    template <class M> Record& field_optional(std::string name, M T::* member) {
        return add(std::move(name), member, Absent::DefaultInObject);
    }
    // A member with its own reading rule (a value check, an enumeration word).
    template <class M, class Decode>
    Record& field_with(std::string name, M T::* member, Decode decode, bool has_default = false) {
        return add_with(std::move(name), member, std::move(decode),
                        has_default ? Absent::Default : Absent::Refused);
    }

    // The member added last is not written while it is empty (an empty text, list
    // or JSON value, an optional without a value); reading it is unchanged.
    Record& left_out_when_empty() {
        members_.back().left_out_when_empty = true;
        return *this;
    }

    [[nodiscard]] const std::string& type_name() const { return type_name_; }
    [[nodiscard]] std::size_t size() const { return members_.size(); }

    [[nodiscard]] std::expected<T, JsonError> read(const Value& value) const {
        T out{};
        if (auto r = read_into(value, out); !r) {
            return std::unexpected(r.error());
        }
        return out;
    }

    // Parses text with repeated members refused, then reads the record.
    [[nodiscard]] std::expected<T, JsonError> read_text(std::string_view text) const {
        auto value = parse(text, {.duplicates = Duplicates::Refuse});
        if (!value) {
            return std::unexpected(value.error());
        }
        return read(*value);
    }

    // Parses secret-bearing text (see parse_secret) with repeated members
    // refused, then reads the record; `wipe_record(T&)` overwrites a record
    // whose reading failed part way, before it is dropped.
    template <class Wipe>
    [[nodiscard]] std::expected<T, JsonError> read_secret_text(std::string_view text,
                                                               Wipe wipe_record) const {
        auto value = parse_secret(text, {.duplicates = Duplicates::Refuse});
        if (!value) {
            return std::unexpected(value.error());
        }
        return read_secret(**value, std::move(wipe_record));
    }
    // Reads the record from a value that holds secrets, wiping a record whose
    // reading failed part way.
    template <class Wipe>
    [[nodiscard]] std::expected<T, JsonError> read_secret(const Value& value,
                                                          Wipe wipe_record) const {
        T out{};
        if (auto r = read_into(value, out); !r) {
            wipe_record(out);
            return std::unexpected(r.error());
        }
        return out;
    }

    // Reads the record straight from text (see PullReader); false when the reader
    // gave up, and `out` is then to be discarded.
    bool pull_into(PullReader& r, T& out) const {
        const auto kind = r.peek();
        if (kind == PullReader::Kind::Object) {
            return pull_object(r, out);
        }
        if (kind == PullReader::Kind::Array && options_.forms == Forms::ObjectOrArray) {
            return pull_array(r, out);
        }
        return r.give_up();
    }

    // The whole text as one record, parsed with `options`; nothing when the pull
    // reader gave up (the tree reader then has the answer).
    [[nodiscard]] std::optional<T> pull_text(std::string_view text,
                                             ParseOptions options = {}) const {
        PullReader r(text, options);
        T out{};
        if (!pull_into(r, out) || !r.finish()) {
            return std::nullopt;
        }
        return out;
    }

    [[nodiscard]] DecodeResult read_into(const Value& value, T& out) const {
        if (value.is_object()) {
            return read_object(value, out);
        }
        if (value.is_array() && options_.forms == Forms::ObjectOrArray) {
            return read_array(value, out);
        }
        return std::unexpected(invalid_type(value, "struct " + type_name_));
    }

    [[nodiscard]] OrderedValue write(const T& in) const {
        OrderedValue object = OrderedValue::object();
        for (const Member& m : members_) {
            if (m.left_out(in)) {
                continue;
            }
            object[m.name] = m.write(in);
        }
        return object;
    }

    // The same object as `write`, as text; `leave_out` names a member to omit.
    void write_to(TextWriter& w, const T& in, std::string_view leave_out = {}) const {
        w.begin_object();
        for (const Member& m : members_) {
            if ((!leave_out.empty() && m.name == leave_out) || m.left_out(in)) {
                continue;
            }
            if (m.key_text.empty()) {
                w.key(m.name);
            } else {
                w.written_key(m.key_text);
            }
            m.emit(w, in);
        }
        w.end_object();
    }

  private:
    // Which members an object named; the common small record needs no allocation.
    class Seen {
      public:
        explicit Seen(std::size_t count) {
            if (count > 64) {
                more_.assign(count, false);
            }
        }
        [[nodiscard]] bool test(std::size_t i) const {
            return more_.empty() ? ((bits_ >> i) & 1U) != 0 : static_cast<bool>(more_[i]);
        }
        void set(std::size_t i) {
            if (more_.empty()) {
                bits_ |= std::uint64_t{1} << i;
            } else {
                more_[i] = true;
            }
        }

      private:
        std::uint64_t bits_ = 0;
        std::vector<bool> more_;
    };

    // What a member's absence means: a refusal, the default in both forms, or the
    // default in the object form only.
    enum class Absent { Refused, Default, DefaultInObject };

    // A name's first eight bytes as one word (zero-padded): names of one size
    // are told apart by it, so a match rarely needs a byte comparison.
    static std::uint64_t head_of(std::string_view text) {
        std::uint64_t word = 0;
        if (text.size() >= sizeof word) {
            std::memcpy(&word, text.data(), sizeof word);
        } else {
            for (std::size_t i = 0; i < text.size(); ++i) {
                word |= std::uint64_t{static_cast<unsigned char>(text[i])} << (8 * i);
            }
        }
        return word;
    }

    struct Member {
        std::string name;
        std::uint64_t head = 0;
        // The name as the writer writes it (see TextWriter::key_text).
        std::string key_text;
        [[nodiscard]] bool named(std::string_view other) const {
            return other.size() == name.size() && head_of(other) == head &&
                   (name.size() <= sizeof head ||
                    std::memcmp(other.data() + sizeof head, name.data() + sizeof head,
                                name.size() - sizeof head) == 0);
        }
        Absent absent = Absent::Refused;
        bool left_out_when_empty = false;
        std::function<bool(const T&)> empty;
        [[nodiscard]] bool left_out(const T& in) const { return left_out_when_empty && empty(in); }
        Reader read;
        std::function<bool(PullReader&, T&)> pull;
        Writer write;
        std::function<void(TextWriter&, const T&)> emit;
    };

    template <class M, class Decode>
    Record& add_with(std::string name, M T::* member, Decode decode, Absent absent) {
        Member m;
        m.name = std::move(name);
        m.head = head_of(m.name);
        m.key_text = TextWriter::key_text(m.name);
        m.absent = absent;
        m.read = [member, decode](const Value& v, T& out) -> DecodeResult {
            return decode(v, out.*member);
        };
        m.pull = [member, decode](PullReader& r, T& out) {
            Value v;
            if (!r.value(v)) {
                return false;
            }
            if (!decode(v, out.*member)) {
                return r.give_up();
            }
            return true;
        };
        m.empty = [member](const T& in) {
            [[maybe_unused]] const auto& value = in.*member;
            if constexpr (requires { value.has_value(); }) {
                return !value.has_value();
            } else if constexpr (requires { value.empty(); }) {
                return value.empty();
            } else {
                return false;
            }
        };
        m.write = [member](const T& in) { return encode_json(in.*member); };
        m.emit = [member](TextWriter& w, const T& in) {
            if constexpr (TextWritable<M>) {
                write_text(w, in.*member);
            } else {
                w.value(encode_json(in.*member));
            }
        };
        members_.push_back(std::move(m));
        return *this;
    }

    template <class M> Record& add(std::string name, M T::* member, Absent absent) {
        add_with(
            std::move(name), member,
            [](const Value& v, M& out) -> DecodeResult { return decode_json(v, out); }, absent);
        members_.back().pull = [member](PullReader& r, T& out) {
            return pull_member(r, out.*member);
        };
        return *this;
    }

    // Gives up on whatever the tree reader would refuse or resolve differently
    // (an unknown or repeated member), so a record read here is the tree's.
    bool pull_object(PullReader& r, T& out) const {
        if (!r.begin_object()) {
            return false;
        }
        Seen seen(members_.size());
        std::string_view name;
        // Members usually come in declaration order: the next one is tried first.
        std::size_t next = 0;
        for (;;) {
            // Text as the writer wrote it names the members in order, each
            // spelled as its key text: one comparison takes the name and colon.
            std::size_t index = next;
            if (next == members_.size() || members_[next].key_text.empty() ||
                !r.member_spelled(members_[next].key_text)) {
                if (!r.member(name)) {
                    break;
                }
                index = next < members_.size() && members_[next].named(name) ? next : find(name);
            }
            if (index == members_.size() || seen.test(index)) {
                return r.give_up();
            }
            seen.set(index);
            next = index + 1;
            if (!members_[index].pull(r, out)) {
                return r.give_up();
            }
        }
        if (r.failed()) {
            return false;
        }
        for (std::size_t i = 0; i < members_.size(); ++i) {
            if (!seen.test(i) && members_[i].absent == Absent::Refused) {
                return r.give_up();
            }
        }
        return true;
    }

    bool pull_array(PullReader& r, T& out) const {
        if (!r.begin_array()) {
            return false;
        }
        std::size_t count = 0;
        while (r.element()) {
            if (count == members_.size() || !members_[count].pull(r, out)) {
                return r.give_up();
            }
            ++count;
        }
        if (r.failed()) {
            return false;
        }
        for (std::size_t i = count; i < members_.size(); ++i) {
            if (members_[i].absent != Absent::Default) {
                return r.give_up();
            }
        }
        return true;
    }

    DecodeResult read_object(const Value& value, T& out) const {
        std::vector<bool> seen(members_.size(), false);
        for (auto it = value.begin(); it != value.end(); ++it) {
            std::size_t index = find(it.key());
            if (index == members_.size()) {
                if (options_.unknown == UnknownMembers::Ignore) {
                    continue;
                }
                return std::unexpected(unknown_member(it.key()));
            }
            seen[index] = true;
            if (auto r = members_[index].read(it.value(), out); !r) {
                if (!options_.name_failing_member) {
                    return r;
                }
                return std::unexpected(
                    JsonError{"member `" + it.key() + "`: " + std::move(r.error().message)});
            }
        }
        for (std::size_t i = 0; i < members_.size(); ++i) {
            if (!seen[i] && members_[i].absent == Absent::Refused) {
                return std::unexpected(JsonError{"missing field `" + members_[i].name + "`"});
            }
        }
        return {};
    }

    DecodeResult read_array(const Value& value, T& out) const {
        const std::size_t count = value.size();
        if (count > members_.size()) {
            return std::unexpected(JsonError{"invalid length " + std::to_string(count) +
                                             ", expected fewer elements in array"});
        }
        for (std::size_t i = count; i < members_.size(); ++i) {
            if (members_[i].absent != Absent::Default) {
                return std::unexpected(JsonError{"invalid length " + std::to_string(count) +
                                                 ", expected struct " + type_name_ + " with " +
                                                 std::to_string(members_.size()) + " elements"});
            }
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (auto r = members_[i].read(value[i], out); !r) {
                return r;
            }
        }
        return {};
    }

    std::size_t find(std::string_view name) const {
        for (std::size_t i = 0; i < members_.size(); ++i) {
            if (members_[i].named(name)) {
                return i;
            }
        }
        return members_.size();
    }

    JsonError unknown_member(const std::string& name) const {
        std::string text = "unknown field `" + name + "`, expected ";
        if (members_.size() == 1) {
            text += "`" + members_[0].name + "`";
        } else {
            text += "one of ";
            for (std::size_t i = 0; i < members_.size(); ++i) {
                if (i) {
                    text += ", ";
                }
                text += "`" + members_[i].name + "`";
            }
        }
        return {std::move(text)};
    }

    std::string type_name_;
    RecordOptions options_;
    std::vector<Member> members_;
};

// Reads a JSON array of records; one failing element fails the whole list.
template <class T>
[[nodiscard]] std::expected<std::vector<T>, JsonError> read_list(const Record<T>& record,
                                                                 const Value& value) {
    if (!value.is_array()) {
        return std::unexpected(invalid_type(value, "a sequence"));
    }
    std::vector<T> out;
    out.reserve(value.size());
    for (const Value& element : value) {
        auto item = record.read(element);
        if (!item) {
            return std::unexpected(item.error());
        }
        out.push_back(std::move(*item));
    }
    return out;
}

// Equality of kind and content: integers compare by value whatever their sign type,
// but an integer never equals a float (1 and 1.0 differ); object members are matched
// by name.
[[nodiscard]] bool same_value(const Value& a, const Value& b);

// The one UTF-8 rule of the project, reachable as json::is_valid_utf8 too.
using corvanthel::is_valid_utf8;

// Looks up a member of an object; absent for a non-object or a missing member.
[[nodiscard]] const Value* member(const Value& value, std::string_view name);

} // namespace corvanthel::json
