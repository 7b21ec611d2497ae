/*
 * Reads JSON text into a tree of DocumentNode in one forward pass, stops at the first rule the
 * text breaks, and converts such trees to and from Value. A StrictReader made by read_document
 * picks the reader for each value by its first byte, and objects and arrays recurse through
 * read_value. The methods share one cursor, pos_, and on success each leaves it just past what it
 * consumed. A failure travels up as a message and a byte offset, which strict_failure_text turns
 * into a line and column. The wipe at the end clears the strings of a finished tree.
 */
#include "corvanthel/foundation/json_strict.hpp"

#include "json_plain_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

namespace corvanthel::json {

namespace {

struct StrictFailure {
    std::string message;
    // Byte offset into the text, not a line or column. It can lie past the end of the text, as
    // skip_container may step over it after a final backslash.
    std::size_t at = 0;
};

using StrictFailed = std::unexpected<StrictFailure>;

// A recursive-descent reader: it sees each key as it comes, so a repeated key
// or an entry past the limit is refused where it stands, not after a map has
// folded it.
class StrictReader {
  public:
    StrictReader(std::string_view text, const StrictOptions& options)
        : text_(text), options_(options) {}

    std::expected<DocumentNode, StrictFailure> read() {
        skip_space();
        DocumentNode root;
        // The root starts at depth 0, so a container at the root counts as depth 1.
        if (auto r = read_value(root, 0); !r) {
            return std::unexpected(r.error());
        }
        skip_space();
        if (pos_ != text_.size()) {
            return fail("trailing characters");
        }
        return root;
    }

  private:
    StrictFailed fail(std::string message) const {
        return StrictFailed(StrictFailure{std::move(message), pos_});
    }

    void skip_space() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                       text_[pos_] == '\n' || text_[pos_] == '\r')) {
            ++pos_;
        }
    }

    [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }

    // Values begin in document order, so lines are counted once, forwards.
    void mark(DocumentNode& node) {
        for (; counted_ < pos_; ++counted_) {
            if (text_[counted_] == '\n') {
                ++line_;
                line_start_ = counted_ + 1;
            }
        }
        node.line = line_;
        node.column = pos_ - line_start_ + 1;
    }

    std::expected<void, StrictFailure> read_value(DocumentNode& node, std::size_t depth) {
        if (at_end()) {
            return fail("EOF while parsing a value");
        }
        mark(node);
        const char c = text_[pos_];
        if (c == '{' || c == '[') {
            // With max_depth 1, `[1]` is read but `[[1]]` is refused at the inner bracket. This
            // limit is tested before deferral, so a container past it is refused rather than
            // deferred.
            if (depth + 1 > options_.max_depth) {
                return fail("recursion limit exceeded");
            }
            // Containers start at depth 1, so a defer_depth of 0 never matches and everything is
            // read, while 1 defers the root container itself.
            if (depth + 1 == options_.defer_depth) {
                return skip_container(node);
            }
            return c == '{' ? read_object(node, depth + 1) : read_array(node, depth + 1);
        }
        if (c == '"') {
            auto text = read_string();
            if (!text) {
                return std::unexpected(text.error());
            }
            node.scalar = std::move(*text);
            return {};
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            return read_number(node.scalar);
        }
        // The pair is copied out of the list, whose elements are const; that copy is what makes
        // the move below possible.
        for (auto [word, value] : {std::pair<std::string_view, Value>{"true", true},
                                   {"false", false},
                                   {"null", nullptr}}) {
            // Only the prefix is matched. For `truex` this yields true and leaves the cursor on
            // `x`, which the caller then refuses as a trailing character or a missing comma.
            if (text_.substr(pos_).starts_with(word)) {
                pos_ += word.size();
                node.scalar = std::move(value);
                return {};
            }
        }
        return fail("expected value");
    }

    // Up to the bracket that closes the one here, strings passed over whole.
    std::expected<void, StrictFailure> skip_container(DocumentNode& node) {
        const std::size_t start = pos_;
        // The opening bracket is counted by the first pass of the loop, so the count is at least 1
        // when a closing one is met. In `[{"a":"]"}],1` it goes 1, 2, 1, 0, and the text kept is
        // `[{"a":"]"}]`. A counter replaces recursion, so nesting in here uses no stack.
        std::size_t open = 0;
        bool in_string = false;
        for (; pos_ < text_.size(); ++pos_) {
            const char c = text_[pos_];
            if (in_string) {
                if (c == '\\') {
                    // Steps over the escaped character, so that `\"` does not end the string.
                    ++pos_;
                } else if (c == '"') {
                    in_string = false;
                }
            } else if (c == '"') {
                in_string = true;
            } else if (c == '{' || c == '[') {
                ++open;
            } else if ((c == '}' || c == ']') && --open == 0) {
                // The return skips the loop's own increment, so the closing bracket is passed
                // here.
                ++pos_;
                node.deferred = text_.substr(start, pos_ - start);
                return {};
            }
        }
        return fail("EOF while parsing a value");
    }

    [[nodiscard]] bool repeated(const DocumentNode& object, const std::string& key) const {
        if (!options_.refuse_repeats) {
            return false;
        }
        for (const std::string& seen : object.keys) {
            if (seen == key) {
                return true;
            }
        }
        return false;
    }

    // After an entry: true when a comma brings another, false at the container's end.
    std::expected<bool, StrictFailure> another_entry(char close, std::string_view container) {
        skip_space();
        if (at_end()) {
            return fail("EOF while parsing " + std::string(container));
        }
        if (text_[pos_] == ',') {
            ++pos_;
            return true;
        }
        if (text_[pos_] == close) {
            ++pos_;
            return false;
        }
        return fail(std::string("expected `,` or `") + close + "`");
    }

    std::expected<void, StrictFailure> read_object(DocumentNode& object, std::size_t depth) {
        ++pos_;
        object.kind = DocumentNode::Kind::Object;
        skip_space();
        // The one place where an object may close without an entry before it. After a comma the
        // loop demands a key, so `{"a":1,}` fails with "key must be a string".
        if (!at_end() && text_[pos_] == '}') {
            ++pos_;
            return {};
        }
        while (true) {
            skip_space();
            if (at_end() || text_[pos_] != '"') {
                return fail("key must be a string");
            }
            auto key = read_string();
            if (!key) {
                return std::unexpected(key.error());
            }
            skip_space();
            if (at_end() || text_[pos_] != ':') {
                return fail("expected `:`");
            }
            ++pos_;
            skip_space();
            DocumentNode value;
            if (auto r = read_value(value, depth); !r) {
                return r;
            }
            // Tested before the push, so a limit of 2 lets two entries in and refuses the third,
            // once its value has been read. An empty object passes even a limit of 0.
            if (object.keys.size() >= options_.max_object_entries || repeated(object, *key)) {
                return fail("duplicate key or object limit");
            }
            // keys and children grow together: the key at index i belongs to the child at index i,
            // which to_value relies on.
            object.keys.push_back(std::move(*key));
            object.children.push_back(std::move(value));
            auto more = another_entry('}', "an object");
            if (!more) {
                return std::unexpected(more.error());
            }
            if (!*more) {
                return {};
            }
        }
    }

    std::expected<void, StrictFailure> read_array(DocumentNode& array, std::size_t depth) {
        ++pos_;
        array.kind = DocumentNode::Kind::Array;
        skip_space();
        // As with objects, only an empty array may close here. In `[1,]` the bracket after the
        // comma reaches read_value, which answers "expected value".
        if (!at_end() && text_[pos_] == ']') {
            ++pos_;
            return {};
        }
        while (true) {
            skip_space();
            DocumentNode value;
            if (auto r = read_value(value, depth); !r) {
                return r;
            }
            if (array.children.size() >= options_.max_array_elements) {
                return fail("array limit");
            }
            array.children.push_back(std::move(value));
            auto more = another_entry(']', "a list");
            if (!more) {
                return std::unexpected(more.error());
            }
            if (!*more) {
                return {};
            }
        }
    }

    bool digit_here() const { return !at_end() && text_[pos_] >= '0' && text_[pos_] <= '9'; }

    void skip_digits() {
        while (digit_here()) {
            ++pos_;
        }
    }

    // An integer in the u64/i64 range is one, as `parse` makes it; "-0", a
    // fraction, an exponent or a larger integer is a float.
    std::expected<void, StrictFailure> read_number(Value& out) {
        const std::size_t start = pos_;
        const bool negative = text_[pos_] == '-';
        if (negative) {
            ++pos_;
        }
        // Starts after the sign, so the length test below counts digits alone.
        const std::size_t digits_start = pos_;
        if (!digit_here()) {
            return fail("invalid number");
        }
        // A leading zero stands alone. In `01` the number ends after the 0 and the caller refuses
        // the 1 that follows.
        if (text_[pos_] == '0') {
            ++pos_;
        } else {
            skip_digits();
        }
        const std::string_view digits = text_.substr(digits_start, pos_ - digits_start);
        bool integral = true;
        if (!at_end() && text_[pos_] == '.') {
            integral = false;
            ++pos_;
            if (!digit_here()) {
                return fail("invalid number");
            }
            skip_digits();
        }
        if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            integral = false;
            ++pos_;
            if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) {
                ++pos_;
            }
            if (!digit_here()) {
                return fail("invalid number");
            }
            skip_digits();
        }
        const std::string_view literal = text_.substr(start, pos_ - start);
        unsigned __int128 magnitude = 0;
        // The largest u64, 18446744073709551615, has 20 digits, and 20 digits fit in 128 bits, so
        // the sum below cannot overflow. A longer integer skips it and leaves magnitude at 0.
        bool in_range = integral && !(negative && digits == "0") && digits.size() <= 20;
        if (in_range) {
            for (char d : digits) {
                magnitude = magnitude * 10 + static_cast<unsigned>(d - '0');
            }
            // A negative integer may reach 2^63, one more than the largest positive i64:
            // -9223372036854775808 stays an integer, while -9223372036854775809 becomes a float.
            const auto i64_min_magnitude =
                static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + 1;
            in_range = negative ? magnitude <= i64_min_magnitude
                                : magnitude <= std::numeric_limits<std::uint64_t>::max();
        }
        if (options_.safe_integers) {
            // Has to come before the magnitude test, because magnitude is still 0 for a fraction
            // or an overlong integer and would pass it. `1.0`, `1e3` and `-0` are refused here
            // too, though their values are whole.
            if (!in_range) {
                // Moves the reported position back to the start of the number.
                pos_ = start;
                return fail("invalid type: floating point `" + std::string(literal) +
                            "`, expected bounded JSON");
            }
            if (magnitude > static_cast<unsigned __int128>(safe_integer_max)) {
                pos_ = start;
                return fail("unsafe integer");
            }
        }
        if (in_range) {
            if (negative) {
                // Negated in 128 bits because 2^63 itself does not fit in an i64. Negative
                // integers are stored signed and the others unsigned.
                out = static_cast<std::int64_t>(-static_cast<__int128>(magnitude));
            } else {
                out = static_cast<std::uint64_t>(magnitude);
            }
            return {};
        }
        double number = 0;
        // from_chars ignores the locale, so the decimal point is always a dot. A literal too large
        // for a double, such as `1e400`, ends in the failure below.
        const auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(),
                                                  number, std::chars_format::general);
        if (error != std::errc() || end != literal.data() + literal.size() ||
            !std::isfinite(number)) {
            pos_ = start;
            return fail("number out of range");
        }
        out = number;
        return {};
    }

    std::expected<unsigned, StrictFailure> read_hex4() {
        // The subtraction is unsigned, so pos_ must not be past the end; both calls come right
        // after characters known to be there.
        if (text_.size() - pos_ < 4) {
            return fail("EOF while parsing a string");
        }
        unsigned code = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = detail::hex_digit(text_[pos_++]);
            if (digit < 0) {
                return fail("invalid escape");
            }
            code = code * 16 + static_cast<unsigned>(digit);
        }
        return code;
    }

    std::expected<unsigned, StrictFailure> read_unicode_escape() {
        auto code = read_hex4();
        if (!code) {
            return code;
        }
        // The low half of a surrogate pair means nothing without a high half before it.
        if (*code >= 0xDC00 && *code <= 0xDFFF) {
            return fail("lone surrogate in hex escape");
        }
        if (*code < 0xD800 || *code > 0xDBFF) {
            return code;
        }
        if (!text_.substr(pos_).starts_with("\\u")) {
            return fail("unexpected end of hex escape");
        }
        pos_ += 2;
        auto low = read_hex4();
        if (!low) {
            return low;
        }
        if (*low < 0xDC00 || *low > 0xDFFF) {
            return fail("lone surrogate in hex escape");
        }
        return 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
    }

    std::expected<std::string, StrictFailure> read_string() {
        ++pos_;
        std::string out;
        // Room for the whole raw text, which its decoding never outgrows: a
        // string (a secret, maybe) is never moved, so no partly built copy is
        // freed behind it; one given up is wiped.
        std::size_t end = pos_;
        // Stepping two bytes over a backslash keeps an escaped quote from ending the count. A
        // backslash at the very end takes `end` one past the text, hence the min below.
        while (end < text_.size() && text_[end] != '"') {
            end += text_[end] == '\\' ? 2 : 1;
        }
#if !defined(CORVANTHEL_LEAK_CONTROL_STRICT_READER)
        out.reserve(std::min(end, text_.size()) - pos_);
#endif
        // Declared after out, so it is destroyed first, while the buffer still exists. Each early
        // return below therefore wipes what was decoded so far.
        struct WipedOnFailure {
            std::string& text;
            bool kept = false;
            ~WipedOnFailure() {
                if (!kept) {
                    crypto::wipe(text.data(), text.capacity());
                }
            }
        } guard{out};
        while (true) {
            if (at_end()) {
                return fail("EOF while parsing a string");
            }
            // Unsigned, since where char is signed a UTF-8 byte such as 0xC3 would be negative and
            // be taken for a control character.
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"') {
                ++pos_;
                break;
            }
            if (c < 0x20) {
                return fail("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c != '\\') {
                out.push_back(static_cast<char>(c));
                ++pos_;
                continue;
            }
            ++pos_;
            if (at_end()) {
                return fail("EOF while parsing a string");
            }
            const char e = text_[pos_++];
            if (const auto plain = detail::short_escape(e)) {
                out.push_back(*plain);
            } else if (e == 'u') {
                auto code = read_unicode_escape();
                if (!code) {
                    return std::unexpected(code.error());
                }
                append_utf8(out, *code);
            } else {
                return fail("invalid escape");
            }
        }
        // Escapes cannot yield a surrogate, so this is about raw bytes copied from the text, such
        // as a stray 0xFF. The failure is reported just past the closing quote.
        if (!is_valid_utf8(out)) {
            return fail("invalid unicode code point");
        }
        // Must be set before the return, or the guard's destructor would wipe.
        guard.kept = true;
        return out;
    }

    std::string_view text_;
    // Held by reference, so the options must outlive the reader; read_document keeps the reader
    // local to the call.
    const StrictOptions& options_;
    std::size_t pos_ = 0;
    // Bytes before this offset have already been searched for newlines. line_ and line_start_ are
    // thus current as of the last mark, not as of pos_.
    std::size_t counted_ = 0;
    std::size_t line_ = 1;
    std::size_t line_start_ = 0;
};

std::string strict_failure_text(std::string_view text, const StrictFailure& failure) {
    std::size_t line = 1;
    std::size_t column = 0;
    for (std::size_t i = 0; i < failure.at && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return failure.message + " at line " + std::to_string(line) + " column " +
           std::to_string(column + 1);
}

} // namespace

std::expected<DocumentNode, JsonError> read_document(std::string_view text,
                                                     const StrictOptions& options) {
    StrictReader reader(text, options);
    auto node = reader.read();
    if (!node) {
        return std::unexpected(JsonError{strict_failure_text(text, node.error())});
    }
    return std::move(*node);
}

// Copies a Value into nodes, one call per nested value. There is no source text here, so line and
// column are left at their defaults and nothing is deferred.
DocumentNode document_node(const Value& value) {
    DocumentNode node;
    if (value.is_object()) {
        node.kind = DocumentNode::Kind::Object;
        for (auto it = value.begin(); it != value.end(); ++it) {
            node.keys.push_back(it.key());
            node.children.push_back(document_node(it.value()));
        }
    } else if (value.is_array()) {
        node.kind = DocumentNode::Kind::Array;
        for (const Value& element : value) {
            node.children.push_back(document_node(element));
        }
    } else {
        node.scalar = value;
    }
    return node;
}

Value to_value(const DocumentNode& node) {
    switch (node.kind) {
    case DocumentNode::Kind::Object: {
        Value object = Value::object();
        for (std::size_t i = 0; i < node.keys.size(); ++i) {
            // Assigning by key means the last of several equal keys wins. If repeats were allowed,
            // `{"a":1,"a":2}` has two entries in the node but becomes an object with a = 2.
            object[node.keys[i]] = to_value(node.children[i]);
        }
        return object;
    }
    case DocumentNode::Kind::Array: {
        Value array = Value::array();
        for (const DocumentNode& element : node.children) {
            array.push_back(to_value(element));
        }
        return array;
    }
    case DocumentNode::Kind::Scalar:
        break;
    }
    return node.scalar;
}

// Works down the tree depth first and keeps its shape: keys and children stay in their vectors.
void wipe(DocumentNode& node) noexcept {
    wipe(node.scalar);
    for (std::string& key : node.keys) {
        // Uses capacity rather than size, to cover bytes left beyond the end of the key as well.
        crypto::wipe(key.data(), key.capacity());
    }
    for (DocumentNode& child : node.children) {
        wipe(child);
    }
}

} // namespace corvanthel::json
