/*
 * Converts between lists of name/value pairs and form-encoded text, working on bytes without
 * checking the character encoding. Encoding escapes each name and value before joining them;
 * decoding splits on the separators first and unescapes afterwards, so an escaped separator stays
 * data. Lookups then scan the decoded pairs in order, since a name may occur more than once.
 */
#include "corvanthel/foundation/form_urlencoded.hpp"

#include <algorithm>

namespace corvanthel {
namespace {

int form_hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string decode_component(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            // A bare plus means a space; a literal plus arrives as %2B and is decoded below.
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && form_hex_value(text[i + 1]) >= 0 &&
                   form_hex_value(text[i + 2]) >= 0) {
            out +=
                static_cast<char>(form_hex_value(text[i + 1]) * 16 + form_hex_value(text[i + 2]));
            // Skips the two digits just used. An incomplete or non-hex escape such as "%4" or
            // "%zz" is kept as it stands, not rejected.
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

std::string form_urlencode(std::string_view bytes) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        // Unsigned, so a byte above 0x7F gives table indexes of 0 to 15: 0xC3 becomes "%C3".
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= '0' && byte <= '9') || c == '*' || c == '-' || c == '.' || c == '_') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        }
    }
    return out;
}

std::string form_urlencode_pairs(const FormPairs& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        // Each pair adds at least "=", so even an empty first pair is followed by a separator.
        if (!out.empty()) {
            out += '&';
        }
        out += form_urlencode(name);
        out += '=';
        out += form_urlencode(value);
    }
    return out;
}

FormPairs form_urldecode(std::string_view query) {
    FormPairs pairs;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (piece.empty()) {
            continue;
        }
        // Only the first "=" splits: "a=b=c" gives "a" and "b=c", while "a" alone gets an empty
        // value.
        const std::size_t eq = piece.find('=');
        const std::string_view name = piece.substr(0, eq);
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
        pairs.emplace_back(decode_component(name), decode_component(value));
    }
    return pairs;
}

const std::string* first_form_value(const FormPairs& pairs, std::string_view name) {
    auto found = std::find_if(pairs.begin(), pairs.end(),
                              [&](const auto& pair) { return pair.first == name; });
    // Points into `pairs`, so it is valid only while that list lives unchanged.
    return found == pairs.end() ? nullptr : &found->second;
}

const std::string* last_form_value(const FormPairs& pairs, std::string_view name) {
    auto found = std::find_if(pairs.rbegin(), pairs.rend(),
                              [&](const auto& pair) { return pair.first == name; });
    return found == pairs.rend() ? nullptr : &found->second;
}

} // namespace corvanthel
