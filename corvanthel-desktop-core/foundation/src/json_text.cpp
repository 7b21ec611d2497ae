/*
 * Writes JSON as a stream: each call adds its text to a fixed chunk, which goes to the sink when
 * it is full and when finish() is called. A writer without a sink takes the same calls but only
 * adds up total_, so a length can be measured without writing. The flag need_comma_ is shared by
 * the calls that open, close and separate items, and it decides where commas go. Text that is not
 * valid UTF-8 sets failed_, and finish() then returns an error.
 */
#include "corvanthel/foundation/json.hpp"

#include "json_plain_text.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace corvanthel::json {

using detail::plain_text;
using detail::plain_word;

// Nothing is flushed here, so text still in the chunk is dropped unless finish() ran first.
TextWriter::~TextWriter() {
    // The chunk may have held secret text on its way to the sink.
    ::explicit_bzero(chunk_.data(), std::max(dirty_, used_));
}

void TextWriter::flush() {
    if (used_ != 0 && sink_) {
        sink_(std::string_view(chunk_.data(), used_));
    }
    // Keeps the highest fill the chunk has seen, because used_ restarts at zero: after a flush of
    // 300 bytes and 20 more, the destructor still clears 300.
    dirty_ = std::max(dirty_, used_);
    used_ = 0;
}

void TextWriter::put(char c) {
    ++total_;
    if (!sink_) {
        return;
    }
    if (used_ == chunk_.size()) {
        flush();
    }
    chunk_[used_++] = c;
}

void TextWriter::put(std::string_view text) {
    total_ += text.size();
    if (!sink_) {
        return;
    }
    while (!text.empty()) {
        if (used_ == chunk_.size()) {
            flush();
        }
        const std::size_t n = std::min(text.size(), chunk_.size() - used_);
        std::memcpy(chunk_.data() + used_, text.data(), n);
        used_ += n;
        text.remove_prefix(n);
    }
}

// The first item in a container finds the flag cleared by begin_object() or begin_array() and gets
// no comma; later ones do, because the flag is set here.
void TextWriter::separate() {
    if (need_comma_) {
        put(',');
    }
    need_comma_ = true;
}

void TextWriter::begin_object() {
    separate();
    put('{');
    need_comma_ = false;
}

void TextWriter::end_object() {
    put('}');
    need_comma_ = true;
}

void TextWriter::begin_array() {
    separate();
    put('[');
    need_comma_ = false;
}

void TextWriter::end_array() {
    put(']');
    need_comma_ = true;
}

// In {"a":1,"b":2}, string() puts the comma before "b", and the flag is then cleared so that 2
// follows its colon directly.
void TextWriter::key(std::string_view name) {
    string(name);
    put(':');
    need_comma_ = false;
}

namespace {

// The length of the text written for `text`, quotes included, and whether any
// byte is outside ASCII: what a writer without a sink needs.
std::size_t quoted_size(std::string_view text, unsigned char& seen) {
    std::size_t size = text.size() + 2;
    for (std::size_t i = 0; i < text.size(); ++i) {
        while (i + 8 <= text.size() && plain_word(text.data() + i)) {
            i += 8;
        }
        if (i == text.size()) {
            break;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        seen |= c;
        if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' ||
            c == '\r') {
            size += 1;
        } else if (c < 0x20) {
            size += 5;
        }
    }
    return size;
}

} // namespace

void TextWriter::string(std::string_view text) {
    // Most text needs no escape and is ASCII: found so in one scan, it is
    // written (or counted) whole, with the comma before it.
    if (plain_text(text)) {
        const bool comma = need_comma_;
        need_comma_ = true;
        const std::size_t size = text.size() + 2 + (comma ? 1 : 0);
        if (!sink_) {
            total_ += size;
            return;
        }
        // Comma, quotes and text are laid down in one go only if they fit in the rest of the
        // chunk; otherwise put() splits them across flushes.
        if (used_ + size <= chunk_.size()) {
            total_ += size;
            char* at = chunk_.data() + used_;
            if (comma) {
                *at++ = ',';
            }
            *at++ = '"';
            std::memcpy(at, text.data(), text.size());
            at[text.size()] = '"';
            used_ += size;
            return;
        }
        if (comma) {
            put(',');
        }
        put('"');
        put(text);
        put('"');
        return;
    }
    separate();
    escaped(text);
}

std::string TextWriter::key_text(std::string_view name) {
    std::string out;
    TextWriter writer([&out](std::string_view chunk) { out.append(chunk); });
    writer.key(name);
    if (!writer.finish()) {
        return {};
    }
    return out;
}

// The text goes out as it stands, so it must already be quoted, escaped and end in a colon, as
// key_text() returns it.
void TextWriter::written_key(std::string_view text) {
    separate();
    put(text);
    need_comma_ = false;
}

void TextWriter::escaped(std::string_view text) {
    if (!sink_) {
        // Only measured: count what would be written without writing it.
        unsigned char seen = 0;
        total_ += quoted_size(text, seen);
        if ((seen & 0x80) != 0 && !is_valid_utf8(text)) {
            failed_ = true;
        }
        return;
    }
    put('"');
    // One pass finds what needs escaping and whether any byte is outside ASCII;
    // only such text needs the full UTF-8 check.
    unsigned char seen = 0;
    // Marks the first byte not yet written. Bytes that need no escape gather until one does, and
    // the run before it is put in one piece: ab"c goes out as ab, then \", then c after the loop.
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Eight plain bytes at a time; a word with anything else is looked at byte by byte.
        while (i + 8 <= text.size() && plain_word(text.data() + i)) {
            i += 8;
        }
        if (i == text.size()) {
            break;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        seen |= c;
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        put(text.substr(start, i - start));
        start = i + 1;
        switch (c) {
        case '"':
            put("\\\"");
            break;
        case '\\':
            put("\\\\");
            break;
        case '\b':
            put("\\b");
            break;
        case '\t':
            put("\\t");
            break;
        case '\n':
            put("\\n");
            break;
        case '\f':
            put("\\f");
            break;
        case '\r':
            put("\\r");
            break;
        default: {
            static constexpr char hex[] = "0123456789abcdef";
            const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            put(std::string_view(escaped, sizeof escaped));
        }
        }
    }
    put(text.substr(start));
    put('"');
    if ((seen & 0x80) != 0 && !is_valid_utf8(text)) {
        failed_ = true;
    }
}

void TextWriter::boolean(bool v) {
    separate();
    put(v ? std::string_view("true") : std::string_view("false"));
}

void TextWriter::null() {
    separate();
    put("null");
}

void TextWriter::unsigned_integer(std::uint64_t v) {
    separate();
    // Room for any 64-bit value: the longest unsigned one has 20 digits, the lowest signed one 19
    // digits and a minus sign.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void TextWriter::signed_integer(std::int64_t v) {
    separate();
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void TextWriter::floating(double v) {
    // Rare in records; the library's shortest form keeps the text identical.
    separate();
    put(Value(v).dump());
}

// Walks the value depth first through the writer's own calls, so commas and escapes follow the
// same rules as text written by hand. Members keep V's iteration order.
template <class V> void TextWriter::tree(const V& v) {
    switch (v.type()) {
    case V::value_t::object:
        begin_object();
        for (auto it = v.begin(); it != v.end(); ++it) {
            key(it.key());
            tree(it.value());
        }
        end_object();
        break;
    case V::value_t::array:
        begin_array();
        for (const V& item : v) {
            tree(item);
        }
        end_array();
        break;
    case V::value_t::string:
        string(v.template get_ref<const std::string&>());
        break;
    case V::value_t::boolean:
        boolean(v.template get<bool>());
        break;
    case V::value_t::number_unsigned:
        unsigned_integer(v.template get<std::uint64_t>());
        break;
    case V::value_t::number_integer:
        signed_integer(v.template get<std::int64_t>());
        break;
    case V::value_t::number_float:
        floating(v.template get<double>());
        break;
    default:
        null();
        break;
    }
}

void TextWriter::value(const Value& v) {
    tree(v);
}
void TextWriter::value(const OrderedValue& v) {
    tree(v);
}

std::expected<void, JsonError> TextWriter::finish() {
    // The flush comes before the check, so the sink has had all the text even when an error is
    // returned; the caller must then discard it, as key_text() does.
    flush();
    if (failed_) {
        return std::unexpected(JsonError{"string is not valid UTF-8"});
    }
    return {};
}

} // namespace corvanthel::json
