#include "corvanthel/foundation/json.hpp"

#include "corvanthel/foundation/secret_residue.hpp"
#include "json_plain_text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace corvanthel::json {

using detail::plain_byte;
using detail::plain_word;

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Where the run of plain bytes (see plain_word) that starts at `from` ends.
std::size_t plain_end(std::string_view text, std::size_t from) {
#if defined(__SSE2__)
    // Sixteen bytes a step, and the end found within them at once: most runs
    // are names and values shorter than that.
    const __m128i below_plain = _mm_set1_epi8(0x20); // signed: also every byte from 0x80
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    while (from + 16 <= text.size()) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + from));
        const __m128i stop = _mm_or_si128(
            _mm_cmplt_epi8(chunk, below_plain),
            _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)));
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
        if (mask != 0) {
            return from + static_cast<std::size_t>(__builtin_ctz(mask));
        }
        from += 16;
    }
#endif
    while (from + 8 <= text.size() && plain_word(text.data() + from)) {
        from += 8;
    }
    while (from < text.size() && plain_byte(text[from])) {
        ++from;
    }
    return from;
}

} // namespace

PullReader::Kind PullReader::peek() {
    skip_space();
    if (failed_ || at_ == text_.size()) {
        return Kind::Other;
    }
    switch (text_[at_]) {
    case 'n':
        return Kind::Null;
    case 't':
    case 'f':
        return Kind::Boolean;
    case '"':
        return Kind::String;
    case '[':
        return Kind::Array;
    case '{':
        return Kind::Object;
    default:
        return text_[at_] == '-' || is_digit(text_[at_]) ? Kind::Number : Kind::Other;
    }
}

bool PullReader::literal(std::string_view word) {
    skip_space();
    if (failed_ || text_.substr(at_, word.size()) != word) {
        return give_up();
    }
    at_ += word.size();
    return true;
}

bool PullReader::null() {
    return literal("null");
}

bool PullReader::boolean(bool& out) {
    if (peek() != Kind::Boolean) {
        return give_up();
    }
    out = text_[at_] == 't';
    return literal(out ? "true" : "false");
}

bool PullReader::string(std::string& out) {
    if (peek() != Kind::String) {
        return give_up();
    }
    ++at_;
    // Most strings are one plain run up to the closing quote, taken whole into
    // the string's own storage.
    std::size_t start = at_;
    at_ = plain_end(text_, at_);
    if (at_ < text_.size() && text_[at_] == '"') {
        const std::size_t size = at_ - start;
        const char* from = text_.data() + start;
        // Built whole, or copied into the storage the string has: either is
        // cheaper than the general assign, which must allow for overlap.
        if (size > out.capacity()) {
            out = std::string(from, size);
        } else {
            out.resize_and_overwrite(size, [from](char* to, std::size_t n) {
                std::memcpy(to, from, n);
                return n;
            });
        }
        ++at_;
        return true;
    }
    out.clear();
    // Room for the whole raw text, which its decoding never outgrows: the
    // string is never moved, so no partly built copy is freed behind it.
    {
        std::size_t end = at_;
        while (end < text_.size() && text_[end] != '"') {
            end += text_[end] == '\\' ? 2 : 1;
        }
        out.reserve(std::min(end, text_.size()) - start);
    }
    // Runs without escapes are copied whole; any byte outside ASCII sends the
    // result through the one UTF-8 check at the end.
    unsigned char seen = 0;
    while (at_ < text_.size()) {
        while (at_ + 8 <= text_.size() && plain_word(text_.data() + at_)) {
            at_ += 8;
        }
        if (at_ == text_.size()) {
            break;
        }
        const auto c = static_cast<unsigned char>(text_[at_]);
        if (c == '"') {
            out.append(text_.substr(start, at_ - start));
            ++at_;
            if ((seen & 0x80) != 0 && !is_valid_utf8(out)) {
                return give_up();
            }
            return true;
        }
        if (c < 0x20) {
            return give_up();
        }
        seen |= c;
        if (c != '\\') {
            ++at_;
            continue;
        }
        out.append(text_.substr(start, at_ - start));
        if (at_ + 1 >= text_.size()) {
            return give_up();
        }
        const char escape = text_[at_ + 1];
        at_ += 2;
        if (const auto plain = detail::short_escape(escape)) {
            out.push_back(*plain);
        } else if (escape == 'u') {
            if (at_ + 4 > text_.size()) {
                return give_up();
            }
            unsigned cp = 0;
            for (int i = 0; i < 4; ++i) {
                const int d = detail::hex_digit(text_[at_ + static_cast<std::size_t>(i)]);
                if (d < 0) {
                    return give_up();
                }
                cp = cp * 16 + static_cast<unsigned>(d);
            }
            at_ += 4;
            if (cp >= 0xD800 && cp <= 0xDFFF) {
                // Left to the tree reader, unless this reader takes on all of it.
                if (!pairs_ || cp >= 0xDC00 || at_ + 6 > text_.size() || text_[at_] != '\\' ||
                    text_[at_ + 1] != 'u') {
                    return give_up();
                }
                unsigned low = 0;
                for (std::size_t i = 2; i < 6; ++i) {
                    const int d = detail::hex_digit(text_[at_ + i]);
                    if (d < 0) {
                        return give_up();
                    }
                    low = low * 16 + static_cast<unsigned>(d);
                }
                if (low < 0xDC00 || low > 0xDFFF) {
                    return give_up();
                }
                at_ += 6;
                cp = 0x10000 + ((cp - 0xD800) << 10U) + (low - 0xDC00);
            }
            append_utf8(out, cp);
        } else {
            return give_up();
        }
        start = at_;
    }
    return give_up();
}

bool PullReader::digits(std::uint64_t& out) {
    // A leading zero stands alone; a fraction or exponent makes a float.
    const std::size_t start = at_;
    out = 0;
    while (at_ < text_.size() && is_digit(text_[at_])) {
        const auto d = static_cast<std::uint64_t>(text_[at_] - '0');
        if (out > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
            return give_up();
        }
        out = out * 10 + d;
        ++at_;
    }
    if (at_ == start || (text_[start] == '0' && at_ - start > 1)) {
        return give_up();
    }
    if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E')) {
        return give_up();
    }
    return true;
}

bool PullReader::unsigned_integer(std::uint64_t& out) {
    if (peek() != Kind::Number || text_[at_] == '-') {
        return give_up();
    }
    return digits(out);
}

bool PullReader::signed_integer(std::int64_t& out) {
    if (peek() != Kind::Number) {
        return give_up();
    }
    const bool negative = text_[at_] == '-';
    if (negative) {
        ++at_;
    }
    std::uint64_t magnitude = 0;
    if (!digits(magnitude)) {
        return false;
    }
    // "-0" is a float to the tree reader.
    if (negative && magnitude == 0) {
        return give_up();
    }
    const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (magnitude > limit + (negative ? 1 : 0)) {
        return give_up();
    }
    out =
        negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
}

std::size_t PullReader::value_end(std::size_t from) const {
    std::size_t i = from;
    std::size_t open = 0;
    while (i < text_.size()) {
        const char c = text_[i];
        if (c == '"') {
            for (++i; i < text_.size() && text_[i] != '"'; ++i) {
                if (text_[i] == '\\') {
                    ++i;
                }
            }
            i = std::min(i + 1, text_.size());
            if (open == 0) {
                return i;
            }
        } else if (c == '{' || c == '[') {
            ++open;
            ++i;
        } else if (c == '}' || c == ']') {
            if (open == 0) {
                return i;
            }
            ++i;
            if (--open == 0) {
                return i;
            }
        } else if (open == 0 && (c == ',' || c == ':' || is_space(c))) {
            return i;
        } else {
            ++i;
        }
    }
    return text_.size();
}

bool PullReader::value(Value& out) {
    // Only a value's own first character: the tree parser would skip a byte order
    // mark at the start of what it is given.
    if (peek() == Kind::Other) {
        return give_up();
    }
    // A lambda keeps this helper out of the class's declared members.
    const auto build = [this](const auto& self, Value& out) -> bool {
        switch (peek()) {
        case Kind::Null:
            out = nullptr;
            return null();
        case Kind::Boolean: {
            bool v = false;
            if (!boolean(v)) {
                return false;
            }
            out = v;
            return true;
        }
        case Kind::String: {
            std::string v;
            if (!string(v)) {
                return false;
            }
            out = std::move(v);
            return true;
        }
        case Kind::Number: {
            // Kinds as the tree has them: unsigned unless negative.
            if (text_[at_] == '-') {
                std::int64_t v = 0;
                if (!signed_integer(v)) {
                    return false;
                }
                out = v;
            } else {
                std::uint64_t v = 0;
                if (!unsigned_integer(v)) {
                    return false;
                }
                out = v;
            }
            return true;
        }
        case Kind::Array:
            if (!begin_array()) {
                return false;
            }
            out = Value::array();
            while (element()) {
                out.push_back(nullptr);
                if (!self(self, out.back())) {
                    return false;
                }
            }
            return !failed_;
        case Kind::Object: {
            if (!begin_object()) {
                return false;
            }
            out = Value::object();
            std::string_view name;
            while (member(name)) {
                // A repeated member is left to the parser, which keeps the last or refuses it.
                auto [at, fresh] = out.emplace(std::string(name), nullptr);
                if (!fresh) {
                    return give_up();
                }
                if (!self(self, at.value())) {
                    return false;
                }
            }
            return !failed_;
        }
        default:
            return give_up();
        }
    };
    // Built straight from the text where the reader takes all of it on; anything
    // else (a float, a surrogate, a repeated member) goes through the parser.
    const std::size_t start = at_;
    const std::size_t depth = depth_;
    const bool fresh = fresh_;
    if (build(build, out)) {
        return true;
    }
    failed_ = false;
    at_ = start;
    depth_ = depth;
    fresh_ = fresh;
    const std::size_t end = value_end(at_);
    auto parsed = parse(text_.substr(at_, end - at_), {.duplicates = options_.duplicates,
                                                       .max_depth = options_.max_depth - depth_});
    if (!parsed) {
        return give_up();
    }
    out = std::move(*parsed);
    at_ = end;
    return true;
}

bool PullReader::begin_object() {
    if (peek() != Kind::Object || depth_ >= options_.max_depth) {
        return give_up();
    }
    ++at_;
    ++depth_;
    fresh_ = true;
    return true;
}

bool PullReader::begin_array() {
    if (peek() != Kind::Array || depth_ >= options_.max_depth) {
        return give_up();
    }
    ++at_;
    ++depth_;
    fresh_ = true;
    return true;
}

// Before the next entry of the open container: false at its end (consumed) or
// on giving up.
bool PullReader::separator(char close) {
    skip_space();
    if (failed_ || at_ == text_.size() || depth_ == 0) {
        return give_up();
    }
    if (text_[at_] == close) {
        ++at_;
        --depth_;
        // The container around it holds this one as an entry, so is past its first.
        fresh_ = false;
        return false;
    }
    if (!fresh_) {
        if (text_[at_] != ',') {
            return give_up();
        }
        ++at_;
    }
    fresh_ = false;
    return true;
}

bool PullReader::member(std::string& name) {
    if (!separator('}')) {
        return false;
    }
    if (!string(name)) {
        return false;
    }
    skip_space();
    if (at_ == text_.size() || text_[at_] != ':') {
        return give_up();
    }
    ++at_;
    return true;
}

bool PullReader::member(std::string_view& name) {
    if (!separator('}')) {
        return false;
    }
    // A name without escapes is its own text; any other is decoded aside.
    if (peek() != Kind::String) {
        return give_up();
    }
    const std::size_t end = plain_end(text_, at_ + 1);
    if (end < text_.size() && text_[end] == '"') {
        name = text_.substr(at_ + 1, end - at_ - 1);
        at_ = end + 1;
    } else {
        if (!string(name_)) {
            return false;
        }
        name = name_;
    }
    skip_space();
    if (at_ == text_.size() || text_[at_] != ':') {
        return give_up();
    }
    ++at_;
    return true;
}

namespace {

// Whether the `size` bytes at `a` and `b` are the same; names are short, so a
// word at a time (the last one overlapping) beats a call.
bool same_spelling(const char* a, const char* b, std::size_t size) {
    if (size < 8) {
        for (std::size_t i = 0; i < size; ++i) {
            if (a[i] != b[i]) {
                return false;
            }
        }
        return true;
    }
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    for (std::size_t i = 0; i + 8 < size; i += 8) {
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        if (x != y) {
            return false;
        }
    }
    std::memcpy(&x, a + size - 8, 8);
    std::memcpy(&y, b + size - 8, 8);
    return x == y;
}

} // namespace

bool PullReader::member_spelled(std::string_view key_text) {
    // What separator('}') and member() accept, in the one spelling without white space.
    const std::size_t comma = fresh_ ? 0 : 1;
    const std::size_t end = at_ + comma + key_text.size();
    if (failed_ || depth_ == 0 || key_text.empty() || end > text_.size() ||
        (comma != 0 && text_[at_] != ',') ||
        !same_spelling(text_.data() + at_ + comma, key_text.data(), key_text.size())) {
        return false;
    }
    at_ = end;
    fresh_ = false;
    return true;
}

bool PullReader::element() {
    return separator(']');
}

bool PullReader::finish() {
    skip_space();
    return !failed_ && depth_ == 0 && at_ == text_.size();
}

bool pull_json(PullReader& r, std::string& out) {
    return r.string(out);
}

bool pull_json(PullReader& r, bool& out) {
    return r.boolean(out);
}

bool pull_json(PullReader& r, std::uint64_t& out) {
    return r.unsigned_integer(out);
}

bool pull_json(PullReader& r, std::int64_t& out) {
    return r.signed_integer(out);
}

namespace {

template <class U> bool pull_narrow(PullReader& r, U& out) {
    std::uint64_t v = 0;
    if (!r.unsigned_integer(v)) {
        return false;
    }
    if (v > std::numeric_limits<U>::max()) {
        return r.give_up();
    }
    out = static_cast<U>(v);
    return true;
}

} // namespace

bool pull_json(PullReader& r, std::uint32_t& out) {
    return pull_narrow(r, out);
}

bool pull_json(PullReader& r, std::uint16_t& out) {
    return pull_narrow(r, out);
}

bool pull_json(PullReader& r, std::uint8_t& out) {
    return pull_narrow(r, out);
}

bool pull_json(PullReader& r, Value& out) {
    return r.value(out);
}

} // namespace corvanthel::json

namespace corvanthel::json {

namespace {

template <class V> void wipe_tree(V& value) noexcept {
    if (value.is_string()) {
        auto& text = value.template get_ref<std::string&>();
        // The whole storage, not only the current length.
        text.resize(text.capacity());
        crypto::wipe(text.data(), text.size());
        text.clear();
    } else if (value.is_structured()) {
        for (auto& element : value) {
            wipe_tree(element);
        }
    }
}

} // namespace

void wipe(Value& value) noexcept {
    wipe_tree(value);
}
void wipe(OrderedValue& value) noexcept {
    wipe_tree(value);
}

bool PullReader::number_value(Value& out) {
    // Kinds as the tree has them: an integer literal is unsigned unless
    // negative, and "-0", a fraction, an exponent or an integer out of range
    // make a float.
    const std::size_t start = at_;
    const bool negative = text_[at_] == '-';
    std::size_t i = at_ + (negative ? 1 : 0);
    const std::size_t int_start = i;
    while (i < text_.size() && is_digit(text_[i])) {
        ++i;
    }
    if (i == int_start || (text_[int_start] == '0' && i - int_start > 1)) {
        return give_up();
    }
    bool integral = true;
    if (i < text_.size() && text_[i] == '.') {
        integral = false;
        const std::size_t fraction = ++i;
        while (i < text_.size() && is_digit(text_[i])) {
            ++i;
        }
        if (i == fraction) {
            return give_up();
        }
    }
    if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
        integral = false;
        ++i;
        if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) {
            ++i;
        }
        const std::size_t exponent = i;
        while (i < text_.size() && is_digit(text_[i])) {
            ++i;
        }
        if (i == exponent) {
            return give_up();
        }
    }
    const std::string_view literal = text_.substr(start, i - start);
    if (integral) {
        std::uint64_t magnitude = 0;
        const auto digits_text = literal.substr(negative ? 1 : 0);
        const auto [end, error] =
            std::from_chars(digits_text.data(), digits_text.data() + digits_text.size(), magnitude);
        if (error == std::errc{} && end == digits_text.data() + digits_text.size()) {
            const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
            if (!negative) {
                out = magnitude;
                at_ = i;
                return true;
            }
            if (magnitude != 0 && magnitude <= limit + 1) {
                out = static_cast<std::int64_t>(0 - magnitude);
                at_ = i;
                return true;
            }
        }
    }
    double v = 0;
    const auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
    if (end != literal.data() + literal.size() ||
        (error != std::errc{} && error != std::errc::result_out_of_range)) {
        return give_up();
    }
    if (error == std::errc::result_out_of_range) {
        // Too small is zero, as the library reads it; too large is refused.
        const std::size_t e = literal.find_first_of("eE");
        if (e == std::string_view::npos || literal.size() < e + 2 || literal[e + 1] != '-') {
            return give_up();
        }
        v = negative ? -0.0 : 0.0;
    }
    if (!std::isfinite(v)) {
        return give_up();
    }
    out = v;
    at_ = i;
    return true;
}

bool PullReader::secret_value(Value& out, std::string& error) {
    switch (peek()) {
    case Kind::Null:
        out = nullptr;
        return null();
    case Kind::Boolean: {
        bool v = false;
        if (!boolean(v)) {
            return false;
        }
        out = v;
        return true;
    }
    case Kind::String: {
        std::string v;
        if (!string(v)) {
            crypto::wipe(v.data(), v.capacity());
            return false;
        }
        out = std::move(v);
        return true;
    }
    case Kind::Number:
        return number_value(out);
    case Kind::Array:
        if (!begin_array()) {
            return false;
        }
        out = Value::array();
        while (element()) {
            out.push_back(nullptr);
            if (!secret_value(out.back(), error)) {
                return false;
            }
        }
        return !failed_;
    case Kind::Object: {
        if (!begin_object()) {
            return false;
        }
        out = Value::object();
        std::string_view name;
        while (member(name)) {
            auto [at, fresh] = out.emplace(std::string(name), nullptr);
            if (!fresh) {
                if (options_.duplicates == Duplicates::Refuse) {
                    error = "duplicate field `" + std::string(name) + "`";
                    return give_up();
                }
                // The last one is kept; the one it replaces is wiped first.
                wipe(at.value());
                at.value() = nullptr;
            }
            if (!secret_value(at.value(), error)) {
                return false;
            }
        }
        return !failed_;
    }
    default:
        return give_up();
    }
}

std::expected<SecretValue, JsonError> parse_secret(std::string_view text, ParseOptions options) {
    // Escapes are decoded and numbers read in this call's frames.
    const SecretResidueGuard residue;
#if defined(CORVANTHEL_LEAK_CONTROL_JSON_READER)
    // Test-only: the library's parser, to show the scrub tests catch its copies.
    auto parsed = parse(text, options);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    return SecretValue(std::move(*parsed));
#else
    // The library skips a byte order mark at the start of its input.
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    }
    PullReader reader(text, options);
    reader.pairs_ = true;
    SecretValue out;
    std::string error;
    if (!reader.secret_value(*out, error) || !reader.finish()) {
        return std::unexpected(
            JsonError{error.empty() ? "invalid JSON text at byte " + std::to_string(reader.at_)
                                    : std::move(error)});
    }
    return out;
#endif
}

} // namespace corvanthel::json
