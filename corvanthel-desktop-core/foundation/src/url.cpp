/*
 * Parses, resolves and serializes URLs in the manner of the WHATWG URL Standard. Url::parse hands
 * the input and an optional base to UrlParser, whose run() walks a cleaned copy byte by byte
 * through a state machine and fills a Url, or stops at the first error. Host text goes to
 * parse_host, which picks IPv6, opaque host, IPv4 or domain. The accessors build text from the
 * stored parts, which are already encoded and normalized, and origin() derives the tuple that
 * same_origin compares.
 */
#include "corvanthel/foundation/url.hpp"

#include <algorithm>
#include <utility>

namespace corvanthel {

namespace {

// The parser works on UTF-8 bytes: every percent-encode set holds all non-ASCII
// code points, so encoding byte by byte gives the same text as encoding the code
// points, and every decision the parser takes looks at ASCII only.

constexpr int eof = -1;

// The character tests take int so that eof (-1) can be passed: it matches none of them. They cover
// ASCII only and ignore the locale.
bool is_alpha(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
    return c >= '0' && c <= '9';
}
bool is_hex(int c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char to_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// The caller must have checked is_hex first. 'F' is lowered to 'f' and gives 5 + 10 = 15.
int url_hex_value(int c) {
    if (is_digit(c)) {
        return c - '0';
    }
    return to_lower(static_cast<char>(c)) - 'a' + 10;
}

bool url_equals_ignore_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return to_lower(x) == to_lower(y);
           });
}

// SpecialQuery and Path each extend Query, and Userinfo extends Path. Fragment stands apart: it
// encodes the backquote, which Query does not, but leaves '#' alone.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
    // Controls, DEL and all non-ASCII bytes are encoded in every set, so the cases below only deal
    // with printable ASCII.
    if (c <= 0x1F || c > 0x7E) {
        return true;
    }
    switch (set) {
    case EncodeSet::C0Control:
        return false;
    case EncodeSet::Fragment:
        return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
    case EncodeSet::SpecialQuery:
    case EncodeSet::Path:
    case EncodeSet::Userinfo:
        break;
    }
    // Common to the four sets that did not return from the switch.
    if (c == ' ' || c == '"' || c == '#' || c == '<' || c == '>') {
        return true;
    }
    if (set == EncodeSet::Query) {
        return false;
    }
    if (set == EncodeSet::SpecialQuery) {
        return c == '\'';
    }
    // Only Path and Userinfo get this far.
    if (c == '?' || c == '^' || c == '`' || c == '{' || c == '}') {
        return true;
    }
    if (set == EncodeSet::Path) {
        return false;
    }
    return c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
           c == ']' || c == '|';
}

// '%' is in none of the sets, so escapes already in the input pass through: "%20" stays "%20" and
// does not become "%2520". New escapes use upper-case digits, a space giving "%20".
void percent_encode_byte(std::string& out, unsigned char c, EncodeSet set) {
    static constexpr char digits[] = "0123456789ABCDEF";
    if (in_set(c, set)) {
        out += '%';
        out += digits[c >> 4];
        out += digits[c & 0xF];
    } else {
        out += static_cast<char>(c);
    }
}

std::string percent_encode(std::string_view text, EncodeSet set) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        percent_encode_byte(out, static_cast<unsigned char>(c), set);
    }
    return out;
}

// A '%' without two hex digits after it is kept as it stands, so "%4" and "%zz" come back
// unchanged. Decoded bytes are not scanned again: "%2541" gives "%41". The result may hold any
// byte, zero included.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(url_hex_value(text[i + 1]) * 16 + url_hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// '%' is not listed, so an opaque host may carry escapes; the domain check below adds it.
bool is_forbidden_host_code_point(unsigned char c) {
    switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
        return true;
    default:
        return false;
    }
}

// Runs on text that is already percent-decoded, so a '%' found here was malformed or encoded
// twice, and the host is refused.
bool is_forbidden_domain_code_point(unsigned char c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// An exact comparison, so the scheme must already be in lower case, as the parser stores it.
bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

// Accepts the older "C|" spelling as well as "C:". The Path state rewrites the bar to a colon,
// after which the normalized test below matches.
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

// The pair must end the text or be followed by a delimiter: "C:/x" counts, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) {
        return false;
    }
    if (s.size() == 2) {
        return true;
    }
    char third = s[2];
    return third == '/' || third == '\\' || third == '?' || third == '#';
}

// An escaped dot counts as a dot in either case, because path segments keep their escapes while
// they are compared.
bool is_single_dot(std::string_view s) {
    return s == "." || url_equals_ignore_case(s, "%2e");
}

bool is_double_dot(std::string_view s) {
    return s == ".." || url_equals_ignore_case(s, ".%2e") || url_equals_ignore_case(s, "%2e.") ||
           url_equals_ignore_case(s, "%2e%2e");
}

// Returns at least one part, so callers may use back(): "" gives one empty part and "1.2." gives
// "1", "2" and "". The parts are views into `s`, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// A value above 2^32 is kept as 2^32 + 1: every caller only needs to know it is too big.
constexpr std::uint64_t ipv4_too_big = (std::uint64_t{1} << 32) + 1;

// A leading "0x" means hexadecimal and a leading '0' octal: "0x10" is 16, "010" is 8, and "08" is
// no number. A lone "0" is decimal, and a bare "0x" leaves nothing to read and counts as 0.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) {
        return std::nullopt;
    }
    int radix = 10;
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : input) {
        int digit = 0;
        if (radix == 16 && is_hex(c)) {
            digit = url_hex_value(c);
        } else if (radix != 16 && is_digit(c) && c - '0' < radix) {
            digit = c - '0';
        } else {
            return std::nullopt;
        }
        // Clamping on every digit keeps the product within 64 bits however long the input is. Once
        // too big, the value stays too big, since each further step only multiplies and adds.
        value = std::min<std::uint64_t>(value * radix + digit, ipv4_too_big);
    }
    return value;
}

// Decides whether a host has to be an IPv4 address. One trailing dot is ignored.
bool ends_in_a_number(std::string_view input) {
    auto parts = split_dots(input);
    if (parts.back().empty()) {
        if (parts.size() == 1) {
            return false;
        }
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) {
        return true;
    }
    return parse_ipv4_number(last).has_value();
}

// Takes one to four numbers; the last one fills all the bytes the others leave. A single trailing
// dot is allowed, but an empty part elsewhere is an error.
std::expected<UrlIpv4, UrlError> parse_ipv4(std::string_view input) {
    auto parts = split_dots(input);
    if (parts.back().empty() && parts.size() > 1) {
        parts.pop_back();
    }
    if (parts.size() > 4) {
        return std::unexpected(UrlError::InvalidIpv4);
    }
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number) {
            return std::unexpected(UrlError::InvalidIpv4);
        }
        numbers.push_back(*number);
    }
    // Each number but the last stands for exactly one byte.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) {
            return std::unexpected(UrlError::InvalidIpv4);
        }
    }
    // The last number covers 5 - n bytes: alone it may go up to 2^32 - 1, as the second of two up
    // to 2^24 - 1, as the fourth up to 255. This also catches the clamped value.
    std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) {
        return std::unexpected(UrlError::InvalidIpv4);
    }
    // For "127.1" this starts at 1 and adds 127 << 24, giving 0x7F000001, which is 127.0.0.1.
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        ipv4 += numbers[i] << (8 * (3 - i));
    }
    return UrlIpv4{static_cast<std::uint32_t>(ipv4)};
}

// Expects the text without its brackets. The pieces have to start at zero: those under a "::" are
// never assigned, and the dotted form adds to what is there. `compress` holds the index just after
// the "::", and the pieces read after it are moved to the end once the length is known.
std::expected<UrlIpv6, UrlError> parse_ipv6(std::string_view input) {
    UrlIpv6 result;
    auto& address = result.pieces;
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t pointer = 0;
    // Reading past the end gives eof, so the look-ahead below needs no bounds checks.
    auto at = [&](std::size_t i) -> int {
        return i < input.size() ? static_cast<unsigned char>(input[i]) : eof;
    };
    auto fail = std::unexpected(UrlError::InvalidIpv6);

    // A leading colon is only valid as half of "::". It takes up piece 0, which stays zero.
    if (at(pointer) == ':') {
        if (at(pointer + 1) != ':') {
            return fail;
        }
        pointer += 2;
        ++piece_index;
        compress = piece_index;
    }
    while (at(pointer) != eof) {
        // All eight pieces are filled but input is left; going on would write past the array.
        if (piece_index == 8) {
            return fail;
        }
        // The colon ending a piece was consumed with that piece, so a colon here is the second of
        // a "::". Only one is allowed, as two would leave the gap sizes ambiguous.
        if (at(pointer) == ':') {
            if (compress) {
                return fail;
            }
            ++pointer;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // Stops after four digits; a fifth is then neither a colon nor the end, and fails below.
        while (length < 4 && is_hex(at(pointer))) {
            value = value * 16 + url_hex_value(at(pointer));
            ++pointer;
            ++length;
        }
        if (at(pointer) == '.') {
            if (length == 0) {
                return fail;
            }
            // The digits just read as hex belong to a decimal IPv4 tail, so they are read again.
            // The tail fills two pieces, hence the limit of 6 on the index.
            pointer -= length;
            if (piece_index > 6) {
                return fail;
            }
            int numbers_seen = 0;
            while (at(pointer) != eof) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(pointer) == '.' && numbers_seen < 4) {
                        ++pointer;
                    } else {
                        return fail;
                    }
                }
                if (!is_digit(at(pointer))) {
                    return fail;
                }
                while (is_digit(at(pointer))) {
                    unsigned number = static_cast<unsigned>(at(pointer) - '0');
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return fail;
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) {
                        return fail;
                    }
                    ++pointer;
                }
                // Two numbers share a piece: 192 and then 168 give 192 * 256 + 168 = 0xC0A8. The
                // index moves on after the second and the fourth.
                address[piece_index] =
                    static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) {
                    ++piece_index;
                }
            }
            if (numbers_seen != 4) {
                return fail;
            }
            break;
        }
        if (at(pointer) == ':') {
            ++pointer;
            // A single colon at the end is an error; in "1::" the next character is the second
            // colon, so that passes.
            if (at(pointer) == eof) {
                return fail;
            }
        } else if (at(pointer) != eof) {
            return fail;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    // Moves the pieces after the gap to the end, last one first. "1::2" is read as piece 0 = 1 and
    // piece 2 = 2 with compress = 2, so one swap puts the 2 in piece 7 and leaves zeros between.
    if (compress) {
        std::size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return fail;
    }
    return result;
}

// Neither decodes nor lowers the text, so case and existing escapes are kept. Only controls and
// non-ASCII bytes get encoded.
std::expected<UrlHost, UrlError> parse_opaque_host(std::string_view input) {
    for (char c : input) {
        if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
            return std::unexpected(UrlError::InvalidDomain);
        }
    }
    return UrlOpaqueHost{percent_encode(input, EncodeSet::C0Control)};
}

// Domain to ASCII for ASCII input: lower-casing is all the mapping does there.
// Anything that needs IDNA processing is refused rather than guessed at.
std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain) {
    std::string ascii;
    ascii.reserve(domain.size());
    for (char c : domain) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return std::unexpected(UrlError::UnsupportedDomain);
        }
        ascii += to_lower(c);
    }
    // Checked after lower-casing, so "XN--" is caught too. Any label may carry the prefix, not
    // just the first.
    for (auto label : split_dots(ascii)) {
        if (label.starts_with("xn--")) {
            return std::unexpected(UrlError::UnsupportedDomain);
        }
    }
    for (char c : ascii) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
            return std::unexpected(UrlError::InvalidDomain);
        }
    }
    return ascii;
}

std::expected<UrlHost, UrlError> parse_host(std::string_view input, bool is_opaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) {
            return std::unexpected(UrlError::InvalidIpv6);
        }
        auto ipv6 = parse_ipv6(input.substr(1, input.size() - 2));
        if (!ipv6) {
            return std::unexpected(ipv6.error());
        }
        return *ipv6;
    }
    if (is_opaque) {
        return parse_opaque_host(input);
    }
    auto ascii = domain_to_ascii(percent_decode(input));
    if (!ascii) {
        return std::unexpected(ascii.error());
    }
    // A host whose last label is numeric is an address or an error, and never falls back to a
    // domain.
    if (ends_in_a_number(*ascii)) {
        auto ipv4 = parse_ipv4(*ascii);
        if (!ipv4) {
            return std::unexpected(ipv4.error());
        }
        return *ipv4;
    }
    return UrlDomain{std::move(*ascii)};
}

std::string serialize_ipv6(const UrlIpv6& ip) {
    const auto& a = ip.pieces;
    // The first longest run of two or more zero pieces is compressed.
    std::optional<std::size_t> compress;
    // Starting at 1 with a strict comparison skips a lone zero piece and keeps the first of two
    // equally long runs.
    std::size_t longest = 1;
    for (std::size_t i = 0; i < 8;) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && a[j] == 0) {
            ++j;
        }
        if (j - i > longest) {
            longest = j - i;
            compress = i;
        }
        i = j;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && a[i] == 0) {
            continue;
        }
        ignore0 = false;
        // The piece before the gap has already written its own colon, so one more completes the
        // "::"; at index 0 nothing has been written and both are needed. 1 and 2 around six zeros
        // give "[1::2]".
        if (compress == i) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string piece;
        unsigned v = a[i];
        // Runs at least once, so a zero piece prints "0". Digits are put in front, and leading
        // zeros do not appear: 0x00ab gives "ab".
        do {
            piece.insert(piece.begin(), digits[v & 0xF]);
            v >>= 4;
        } while (v != 0);
        out += piece;
        if (i != 7) {
            out += ':';
        }
    }
    out += ']';
    return out;
}

} // namespace

// The views point at string literals and stay valid. The last return serves a value outside the
// enumerators.
std::string_view message(UrlError error) {
    switch (error) {
    case UrlError::MissingScheme:
        return "URL has no scheme and no usable base";
    case UrlError::HostMissing:
        return "URL is missing its host";
    case UrlError::InvalidPort:
        return "URL port is not a number from 0 to 65535";
    case UrlError::InvalidDomain:
        return "URL host contains a forbidden character";
    case UrlError::UnsupportedDomain:
        return "internationalised domain names are not supported";
    case UrlError::InvalidIpv4:
        return "URL host is not a valid IPv4 address";
    case UrlError::InvalidIpv6:
        return "URL host is not a valid IPv6 address";
    }
    return "invalid URL";
}

// "file" is special but has no default port, so it gives the same empty answer as an unknown
// scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") {
        return 80;
    }
    if (scheme == "https" || scheme == "wss") {
        return 443;
    }
    if (scheme == "ftp") {
        return 21;
    }
    return std::nullopt;
}

// There is one overload per host kind, so std::visit stops compiling if the variant gains a kind
// that is not handled here. IPv6 text comes with its brackets.
std::string serialize_host(const UrlHost& host) {
    struct Visitor {
        std::string operator()(const UrlDomain& d) const { return d.name; }
        std::string operator()(const UrlOpaqueHost& o) const { return o.text; }
        std::string operator()(const UrlEmptyHost&) const { return {}; }
        std::string operator()(const UrlIpv6& ip) const { return serialize_ipv6(ip); }
        std::string operator()(const UrlIpv4& ip) const {
            std::string out;
            for (int shift = 24; shift >= 0; shift -= 8) {
                out += std::to_string((ip.address >> shift) & 0xFF);
                if (shift != 0) {
                    out += '.';
                }
            }
            return out;
        }
    };
    return std::visit(Visitor{}, host);
}

UrlOrigin UrlOrigin::tuple(std::string scheme, UrlHost host, std::optional<std::uint16_t> port) {
    UrlOrigin origin;
    origin.tuple_ = Tuple{std::move(scheme), std::move(host), port};
    return origin;
}

// The static empty string gives an opaque origin something to refer to; otherwise the reference
// lives only as long as this origin. host() works the same way.
const std::string& UrlOrigin::scheme() const {
    static const std::string none;
    return tuple_ ? tuple_->scheme : none;
}

const UrlHost& UrlOrigin::host() const {
    static const UrlHost none = UrlEmptyHost{};
    return tuple_ ? tuple_->host : none;
}

std::optional<std::uint16_t> UrlOrigin::port() const {
    return tuple_ ? tuple_->port : std::nullopt;
}

// An opaque origin prints as "null", which is not a URL and cannot be parsed back into the origin.
std::string UrlOrigin::serialize() const {
    if (!tuple_) {
        return "null";
    }
    std::string out = tuple_->scheme + "://" + serialize_host(tuple_->host);
    if (tuple_->port) {
        out += ':';
        out += std::to_string(*tuple_->port);
    }
    return out;
}

bool same_origin(const UrlOrigin& a, const UrlOrigin& b) {
    if (a.is_opaque() || b.is_opaque()) {
        return false;
    }
    return a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port();
}

// Serves for one parse: run() moves url_ out, so it must be called only once. The input is copied,
// but the base is only pointed to and must outlive run().
class UrlParser {
  public:
    UrlParser(std::string_view raw, const Url* base) : base_(base) {
        // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
        std::size_t begin = 0;
        std::size_t end = raw.size();
        // Input made only of such bytes leaves input_ empty, and run() then starts on end of
        // input.
        while (begin < end && static_cast<unsigned char>(raw[begin]) <= 0x20) {
            ++begin;
        }
        while (end > begin && static_cast<unsigned char>(raw[end - 1]) <= 0x20) {
            --end;
        }
        input_.reserve(end - begin);
        for (std::size_t i = begin; i < end; ++i) {
            if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') {
                input_ += raw[i];
            }
        }
    }

    std::expected<Url, UrlError> run();

  private:
    enum class State {
        SchemeStart,
        Scheme,
        NoScheme,
        SpecialRelativeOrAuthority,
        PathOrAuthority,
        Relative,
        RelativeSlash,
        SpecialAuthoritySlashes,
        SpecialAuthorityIgnoreSlashes,
        Authority,
        Host,
        Port,
        File,
        FileSlash,
        FileHost,
        PathStart,
        Path,
        OpaquePath,
        Query,
        Fragment,
    };

    // The index is signed because the pointer can step back to -1; anything outside the input
    // reads as eof.
    int at(std::ptrdiff_t i) const {
        return i >= 0 && static_cast<std::size_t>(i) < input_.size()
                   ? static_cast<unsigned char>(input_[static_cast<std::size_t>(i)])
                   : eof;
    }
    std::string_view remaining_from(std::ptrdiff_t i) const {
        auto start = static_cast<std::size_t>(std::max<std::ptrdiff_t>(i, 0));
        return start < input_.size() ? std::string_view(input_).substr(start) : std::string_view{};
    }
    // Depends on url_.scheme_, so a state must set the scheme before it asks.
    bool special() const { return is_special_scheme(url_.scheme_); }

    void shorten_path() {
        auto& path = url_.segments_;
        if (url_.scheme_ == "file" && path.size() == 1 &&
            is_normalized_windows_drive_letter(path[0])) {
            return;
        }
        if (!path.empty()) {
            path.pop_back();
        }
    }

    std::string input_;
    // Borrowed, and null when there is no base.
    const Url* base_;
    Url url_;
};

// Each pass handles one character in the current state. A state that does `--pointer` hands the
// same character to the next state, since the loop adds one again. `buffer` is shared by the
// states, so each must leave it empty for the next, except where FileHost passes on a drive
// letter.
std::expected<Url, UrlError> UrlParser::run() {
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    const Url* base = base_;

    for (std::ptrdiff_t pointer = 0;; ++pointer) {
        const int c = at(pointer);
        switch (state) {
        case State::SchemeStart:
            if (is_alpha(c)) {
                buffer += to_lower(static_cast<char>(c));
                state = State::Scheme;
            } else {
                state = State::NoScheme;
                --pointer;
            }
            break;

        case State::Scheme:
            if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                buffer += to_lower(static_cast<char>(c));
            } else if (c == ':') {
                url_.scheme_ = std::move(buffer);
                buffer.clear();
                // "file" has to be tested first, as it is special too. With a base of the same
                // special scheme, "http:x" is a relative reference; without one, x is the host.
                if (url_.scheme_ == "file") {
                    state = State::File;
                } else if (special() && base != nullptr && base->scheme_ == url_.scheme_) {
                    state = State::SpecialRelativeOrAuthority;
                } else if (special()) {
                    state = State::SpecialAuthoritySlashes;
                } else if (at(pointer + 1) == '/') {
                    state = State::PathOrAuthority;
                    ++pointer;
                } else {
                    url_.opaque_path_ = true;
                    state = State::OpaquePath;
                }
            } else {
                // What was read is no scheme after all, so reading starts over: -1 becomes 0 in
                // the loop step. Without the clear, the letters read so far would turn up again in
                // a later state.
                buffer.clear();
                state = State::NoScheme;
                pointer = -1;
            }
            break;

        case State::NoScheme:
            // A base with an opaque path has no segments to resolve against, so only a fragment
            // can be applied to it.
            if (base == nullptr || (base->opaque_path_ && c != '#')) {
                return std::unexpected(UrlError::MissingScheme);
            }
            if (base->opaque_path_ && c == '#') {
                url_.scheme_ = base->scheme_;
                url_.opaque_path_ = true;
                url_.opaque_path_text_ = base->opaque_path_text_;
                url_.query_ = base->query_;
                url_.fragment_ = std::string{};
                state = State::Fragment;
            } else if (base->scheme_ != "file") {
                state = State::Relative;
                --pointer;
            } else {
                state = State::File;
                --pointer;
            }
            break;

        case State::SpecialRelativeOrAuthority:
            if (c == '/' && at(pointer + 1) == '/') {
                state = State::SpecialAuthorityIgnoreSlashes;
                ++pointer;
            } else {
                state = State::Relative;
                --pointer;
            }
            break;

        case State::PathOrAuthority:
            if (c == '/') {
                state = State::Authority;
            } else {
                state = State::Path;
                --pointer;
            }
            break;

        case State::Relative:
            // Has to come before the special() test on the next line, which reads it.
            url_.scheme_ = base->scheme_;
            if (c == '/' || (special() && c == '\\')) {
                state = State::RelativeSlash;
            } else {
                // Everything is taken from the base first, then the part the input replaces is
                // dropped: '?' replaces the query, '#' keeps it, and empty input keeps both path
                // and query.
                url_.username_ = base->username_;
                url_.password_ = base->password_;
                url_.host_ = base->host_;
                url_.port_ = base->port_;
                url_.segments_ = base->segments_;
                url_.query_ = base->query_;
                if (c == '?') {
                    url_.query_ = std::string{};
                    state = State::Query;
                } else if (c == '#') {
                    url_.fragment_ = std::string{};
                    state = State::Fragment;
                } else if (c != eof) {
                    url_.query_.reset();
                    // The base's last segment gives way to the new path: "c" against "/a/b" gives
                    // "/a/c".
                    shorten_path();
                    state = State::Path;
                    --pointer;
                }
            }
            break;

        case State::RelativeSlash:
            // Two slashes bring a new authority, so only the scheme is kept from the base. With
            // one slash the base's authority stays, but its path and query do not.
            if (special() && (c == '/' || c == '\\')) {
                state = State::SpecialAuthorityIgnoreSlashes;
            } else if (c == '/') {
                state = State::Authority;
            } else {
                url_.username_ = base->username_;
                url_.password_ = base->password_;
                url_.host_ = base->host_;
                url_.port_ = base->port_;
                state = State::Path;
                --pointer;
            }
            break;

        case State::SpecialAuthoritySlashes:
            if (c == '/' && at(pointer + 1) == '/') {
                ++pointer;
            } else {
                --pointer;
            }
            state = State::SpecialAuthorityIgnoreSlashes;
            break;

        case State::SpecialAuthorityIgnoreSlashes:
            if (c != '/' && c != '\\') {
                state = State::Authority;
                --pointer;
            }
            break;

        case State::Authority:
            if (c == '@') {
                // The earlier '@' turns out to be part of the credentials, so it is put back
                // encoded: "a@b@h" gives the user name "a%40b" and host h.
                if (at_sign_seen) {
                    buffer.insert(0, "%40");
                }
                at_sign_seen = true;
                for (char b : buffer) {
                    // Only the first colon separates name and password; later ones are encoded, so
                    // "u:p:q@h" has the password "p%3Aq". The flag outlives this loop, so text
                    // before a further '@' still goes to the password.
                    if (b == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    percent_encode_byte(password_token_seen ? url_.password_ : url_.username_,
                                        static_cast<unsigned char>(b), EncodeSet::Userinfo);
                }
                buffer.clear();
            } else if (c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                if (at_sign_seen && buffer.empty()) {
                    return std::unexpected(UrlError::HostMissing);
                }
                pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                buffer.clear();
                state = State::Host;
            } else {
                buffer += static_cast<char>(c);
            }
            break;

        case State::Host:
            // Inside brackets a colon belongs to an IPv6 address and does not start a port.
            if (c == ':' && !inside_brackets) {
                if (buffer.empty()) {
                    return std::unexpected(UrlError::HostMissing);
                }
                auto host = parse_host(buffer, !special());
                if (!host) {
                    return std::unexpected(host.error());
                }
                url_.host_ = std::move(*host);
                buffer.clear();
                state = State::Port;
            } else if (c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                // Steps back so that PathStart sees the delimiter, or the end of input, itself.
                --pointer;
                if (special() && buffer.empty()) {
                    return std::unexpected(UrlError::HostMissing);
                }
                if (buffer.empty()) {
                    url_.host_ = UrlEmptyHost{};
                } else {
                    auto host = parse_host(buffer, !special());
                    if (!host) {
                        return std::unexpected(host.error());
                    }
                    url_.host_ = std::move(*host);
                }
                buffer.clear();
                state = State::PathStart;
            } else {
                if (c == '[') {
                    inside_brackets = true;
                } else if (c == ']') {
                    inside_brackets = false;
                }
                buffer += static_cast<char>(c);
            }
            break;

        case State::Port:
            if (is_digit(c)) {
                buffer += static_cast<char>(c);
            } else if (c == eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
                if (!buffer.empty()) {
                    std::uint32_t port = 0;
                    for (char d : buffer) {
                        port = port * 10 + static_cast<std::uint32_t>(d - '0');
                        // Checked at every digit, so a long run of digits cannot overflow: the
                        // value is at most 65535 before it is multiplied.
                        if (port > 65535) {
                            return std::unexpected(UrlError::InvalidPort);
                        }
                    }
                    auto dflt = default_port(url_.scheme_);
                    if (dflt && *dflt == port) {
                        url_.port_.reset();
                    } else {
                        url_.port_ = static_cast<std::uint16_t>(port);
                    }
                    buffer.clear();
                }
                state = State::PathStart;
                --pointer;
            } else {
                return std::unexpected(UrlError::InvalidPort);
            }
            break;

        case State::File:
            // Set here because this state is also reached from NoScheme, where only the base told
            // that this is a file URL.
            url_.scheme_ = "file";
            url_.host_ = UrlEmptyHost{};
            if (c == '/' || c == '\\') {
                state = State::FileSlash;
            } else if (base != nullptr && base->scheme_ == "file") {
                url_.host_ = base->host_;
                url_.segments_ = base->segments_;
                url_.query_ = base->query_;
                if (c == '?') {
                    url_.query_ = std::string{};
                    state = State::Query;
                } else if (c == '#') {
                    url_.fragment_ = std::string{};
                    state = State::Fragment;
                } else if (c != eof) {
                    url_.query_.reset();
                    if (!starts_with_windows_drive_letter(remaining_from(pointer))) {
                        shorten_path();
                    } else {
                        url_.segments_.clear();
                    }
                    state = State::Path;
                    --pointer;
                }
            } else {
                state = State::Path;
                --pointer;
            }
            break;

        case State::FileSlash:
            if (c == '/' || c == '\\') {
                state = State::FileHost;
            } else {
                if (base != nullptr && base->scheme_ == "file") {
                    url_.host_ = base->host_;
                    if (!starts_with_windows_drive_letter(remaining_from(pointer)) &&
                        !base->segments_.empty() &&
                        is_normalized_windows_drive_letter(base->segments_[0])) {
                        url_.segments_.push_back(base->segments_[0]);
                    }
                }
                state = State::Path;
                --pointer;
            }
            break;

        case State::FileHost:
            if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                --pointer;
                if (is_windows_drive_letter(buffer)) {
                    // The drive letter stays in the buffer and becomes the first path segment.
                    state = State::Path;
                } else if (buffer.empty()) {
                    url_.host_ = UrlEmptyHost{};
                    state = State::PathStart;
                } else {
                    // The scheme is "file" here, so the host is parsed as a domain. There is no
                    // port state on this route: "h:80" is refused for its colon.
                    auto host = parse_host(buffer, !special());
                    if (!host) {
                        return std::unexpected(host.error());
                    }
                    if (auto* d = std::get_if<UrlDomain>(&*host); d && d->name == "localhost") {
                        *host = UrlEmptyHost{};
                    }
                    url_.host_ = std::move(*host);
                    buffer.clear();
                    state = State::PathStart;
                }
            } else {
                buffer += static_cast<char>(c);
            }
            break;

        case State::PathStart:
            if (special()) {
                state = State::Path;
                if (c != '/' && c != '\\') {
                    --pointer;
                }
            } else if (c == '?') {
                url_.query_ = std::string{};
                state = State::Query;
            } else if (c == '#') {
                url_.fragment_ = std::string{};
                state = State::Fragment;
            } else if (c != eof) {
                state = State::Path;
                if (c != '/') {
                    --pointer;
                }
            }
            break;

        case State::Path: {
            const bool slash = c == '/' || (special() && c == '\\');
            if (c == eof || slash || c == '?' || c == '#') {
                // A ".." or "." that ends the path leaves an empty segment, which prints as a
                // trailing slash: "/a/b/.." gives "/a/". With a slash after it, the next segment
                // follows anyway.
                if (is_double_dot(buffer)) {
                    shorten_path();
                    if (!slash) {
                        url_.segments_.emplace_back();
                    }
                } else if (is_single_dot(buffer)) {
                    if (!slash) {
                        url_.segments_.emplace_back();
                    }
                } else {
                    // Only the first segment of a file URL can be a drive letter, and "C|" becomes
                    // "C:" there.
                    if (url_.scheme_ == "file" && url_.segments_.empty() &&
                        is_windows_drive_letter(buffer)) {
                        buffer[1] = ':';
                    }
                    // Empty segments are kept, so "/a//b" does not collapse.
                    url_.segments_.push_back(std::move(buffer));
                }
                buffer.clear();
                if (c == '?') {
                    url_.query_ = std::string{};
                    state = State::Query;
                } else if (c == '#') {
                    url_.fragment_ = std::string{};
                    state = State::Fragment;
                }
            } else {
                // Encoded on the way in. Escapes from the input are left alone, so the dot tests
                // above still see "%2e".
                percent_encode_byte(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
            }
            break;
        }

        // The text is kept as one string: it is not split at slashes, and ".." has no meaning in
        // it.
        case State::OpaquePath:
            if (c == '?') {
                url_.query_ = std::string{};
                state = State::Query;
            } else if (c == '#') {
                url_.fragment_ = std::string{};
                state = State::Fragment;
            } else if (c == ' ') {
                // A space right before the query or fragment would be lost when either is
                // removed later, so it is kept encoded.
                int next = at(pointer + 1);
                url_.opaque_path_text_ += (next == '?' || next == '#') ? "%20" : " ";
            } else if (c != eof) {
                percent_encode_byte(url_.opaque_path_text_, static_cast<unsigned char>(c),
                                    EncodeSet::C0Control);
            }
            break;

        case State::Query:
            // The query is encoded in one go at its end; a single quote becomes %27 only for
            // special schemes. Every state that moves here has set query_ to an empty string
            // first, since it is dereferenced without a check.
            if (c == '#' || c == eof) {
                *url_.query_ +=
                    percent_encode(buffer, special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
                buffer.clear();
                if (c == '#') {
                    url_.fragment_ = std::string{};
                    state = State::Fragment;
                }
            } else {
                buffer += static_cast<char>(c);
            }
            break;

        case State::Fragment:
            // fragment_ must have been set on the way in, as it is dereferenced here. A further
            // '#' is plain text, so nothing but the end of input ends a fragment.
            if (c != eof) {
                percent_encode_byte(*url_.fragment_, static_cast<unsigned char>(c),
                                    EncodeSet::Fragment);
            }
            break;
        }
        // A state may step back at the end of input; only stop once the pointer sits on it.
        if (pointer >= static_cast<std::ptrdiff_t>(input_.size())) {
            break;
        }
    }
    return std::move(url_);
}

std::expected<Url, UrlError> Url::parse(std::string_view input, const Url* base) {
    return UrlParser(input, base).run();
}

std::expected<Url, UrlError> Url::parse(std::string_view input, std::string_view base) {
    // The base is parsed first, so an error in it is returned even when the input is absolute.
    // parsed_base stays alive through the call that borrows it.
    auto parsed_base = parse(base);
    if (!parsed_base) {
        return std::unexpected(parsed_base.error());
    }
    return parse(input, &*parsed_base);
}

bool Url::is_special() const {
    return is_special_scheme(scheme_);
}

// Each segment brings its own leading slash: no segments give "", one empty segment gives "/", and
// "a" followed by an empty one gives "/a/".
std::string Url::pathname() const {
    if (opaque_path_) {
        return opaque_path_text_;
    }
    std::string out;
    for (const auto& segment : segments_) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::href() const {
    std::string out = scheme_ + ":";
    if (host_) {
        out += "//";
        if (has_credentials()) {
            out += username_;
            // An empty password leaves out the colon, so "u:@h" prints as "u@h".
            if (!password_.empty()) {
                out += ':';
                out += password_;
            }
            out += '@';
        }
        out += serialize_host(*host_);
        if (port_) {
            out += ':';
            out += std::to_string(*port_);
        }
    } else if (!opaque_path_ && segments_.size() > 1 && segments_[0].empty()) {
        // Keeps "//" at the start of the path from reading back as an authority.
        out += "/.";
    }
    out += pathname();
    if (query_) {
        out += '?';
        out += *query_;
    }
    if (fragment_) {
        out += '#';
        out += *fragment_;
    }
    return out;
}

std::string Url::hostname() const {
    return host_ ? serialize_host(*host_) : std::string{};
}

// The port appears only when it is not the scheme's default, since the parser does not store a
// default one.
std::string Url::host() const {
    if (!host_) {
        return {};
    }
    std::string out = serialize_host(*host_);
    if (port_) {
        out += ':';
        out += std::to_string(*port_);
    }
    return out;
}

std::string Url::search() const {
    return query_ && !query_->empty() ? "?" + *query_ : std::string{};
}

std::string Url::hash() const {
    return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string{};
}

UrlOrigin Url::origin() const {
    if (scheme_ == "blob") {
        auto inner = parse(pathname());
        if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) {
            return inner->origin();
        }
        return UrlOrigin::opaque();
    }
    // host_ can be dereferenced because the parser refuses these schemes without a host. "file" is
    // left out and gets an opaque origin, so no two file URLs share one.
    if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" ||
        scheme_ == "ftp") {
        return UrlOrigin::tuple(scheme_, *host_, port_);
    }
    return UrlOrigin::opaque();
}

} // namespace corvanthel
