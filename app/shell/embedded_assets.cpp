/*
 * Serves the page's files from a table of Brotli-compressed assets built into the program.
 * AssetProvider::serve turns a request path into a short list of keys, takes the first that get
 * can find and decompress, and adds a content type. For an HTML page it also builds the content
 * security policy, by parsing the base policy into directives, adding the script and style hashes
 * that apply to that page, and joining the result into one header. Assets are looked up and
 * decompressed anew on each request; nothing is cached here.
 */
#include "shell/embedded_assets.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include <brotli/decode.h>

namespace corvanthel::app {
namespace {

constexpr std::size_t window_size = 4096;

// Ties the decoder's release to its unique_ptr, so every early return in decompress frees it.
struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};
using Decoder = std::unique_ptr<BrotliDecoderState, DecoderDeleter>;

// Streams through fixed windows so that no size read from the stream decides an allocation
// up front. A stream that is damaged, cut short or followed by stray bytes gives nothing.
std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> stored) {
    Decoder decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out;
    std::array<std::uint8_t, window_size> window{};
    std::size_t offset = 0;
    // Starting in the needs-input state enters the loop and lets the same check catch empty input
    // and a stream cut short: both want more when nothing is left.
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
    while (result != BROTLI_DECODER_RESULT_SUCCESS) {
        if (result == BROTLI_DECODER_RESULT_ERROR) {
            return std::nullopt;
        }
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && offset == stored.size()) {
            return std::nullopt;
        }
        // At most one window of input is offered per round: 10,000 stored bytes go in as 4,096,
        // 4,096 and 1,808.
        std::size_t chunk = std::min(window_size, stored.size() - offset);
        const std::uint8_t* next_in = stored.data() + offset;
        std::size_t available_in = chunk;
        // One input chunk can expand to many windows of output, so the output window is emptied
        // and offered again until the decoder stops asking for room. The decoder moves next_out
        // forward, so the bytes before it are the ones just written.
        do {
            std::uint8_t* next_out = window.data();
            std::size_t available_out = window.size();
            result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                   &available_out, &next_out, nullptr);
            out.insert(out.end(), window.data(), next_out);
        } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
        // Only consumed bytes are counted. If a stream ends after 90 of 100 stored bytes,
        // available_in is 10 and offset becomes 90, which exposes the stray tail below.
        offset += chunk - available_in;
        if (result == BROTLI_DECODER_RESULT_SUCCESS && offset != stored.size()) {
            return std::nullopt;
        }
    }
    return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    // The length test comes first because the unsigned subtraction would wrap for a text shorter
    // than the suffix.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The match is case-sensitive and looks only at the end of the key: "/app.js" is text/javascript,
// while "/app.js.map" falls to the generic type.
std::string content_type_for(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> types{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".css", "text/css"},
        {".svg", "image/svg+xml"},
    }};
    for (const auto& [extension, type] : types) {
        if (ends_with(key, extension)) {
            return std::string(type);
        }
    }
    return "application/octet-stream";
}

struct Directive {
    std::string name;
    std::vector<std::string> sources;
};

// Runs of blanks and tabs count as one separator, and those at either end give no empty words.
std::vector<std::string> split_blanks(std::string_view text) {
    std::vector<std::string> words;
    std::size_t position = 0;
    while (position < text.size()) {
        std::size_t start = text.find_first_not_of(" \t", position);
        if (start == std::string_view::npos) {
            break;
        }
        std::size_t end = text.find_first_of(" \t", start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        words.emplace_back(text.substr(start, end - start));
        position = end;
    }
    return words;
}

std::vector<Directive> parse_policy(std::string_view policy) {
    std::vector<Directive> directives;
    std::size_t position = 0;
    // For "a b; c", of length 6, the pieces start at 0 and 4, and the next position, 7, ends the
    // loop. A policy ending in ';' gives one last empty piece, which is skipped for having no
    // words.
    while (position <= policy.size()) {
        std::size_t end = policy.find(';', position);
        if (end == std::string_view::npos) {
            end = policy.size();
        }
        std::vector<std::string> words = split_blanks(policy.substr(position, end - position));
        if (!words.empty()) {
            Directive directive{std::move(words.front()), {}};
            directive.sources.assign(std::make_move_iterator(words.begin() + 1),
                                     std::make_move_iterator(words.end()));
            directives.push_back(std::move(directive));
        }
        position = end + 1;
    }
    return directives;
}

void add_hashes(std::vector<Directive>& directives, std::string_view name,
                const std::vector<std::string_view>& hashes) {
    // Without hashes the policy must stay as it is: creating an empty script-src, for example,
    // would override default-src and block scripts it had allowed.
    if (hashes.empty()) {
        return;
    }
    auto found = std::ranges::find(directives, name, &Directive::name);
    if (found == directives.end()) {
        directives.push_back(Directive{std::string(name), {}});
        // push_back may move the vector's storage, so the iterator is taken afresh.
        found = directives.end() - 1;
    }
    // A newly created directive no longer falls back to default-src, so 'self' keeps the page's
    // own files loading beside the hashed inline ones. With one script hash H, "default-src
    // 'self'" becomes "default-src 'self'; script-src 'self' H".
    if (std::ranges::find(found->sources, "'self'") == found->sources.end()) {
        found->sources.emplace_back("'self'");
    }
    for (std::string_view hash : hashes) {
        found->sources.emplace_back(hash);
    }
}

std::string page_policy(std::string_view policy, const std::vector<CspHash>& hashes) {
    std::vector<Directive> directives = parse_policy(policy);
    std::vector<std::string_view> scripts;
    std::vector<std::string_view> styles;
    for (const CspHash& hash : hashes) {
        (hash.kind == CspHashKind::Script ? scripts : styles).push_back(hash.source);
    }
    add_hashes(directives, "script-src", scripts);
    add_hashes(directives, "style-src", styles);
    std::string header;
    for (const Directive& directive : directives) {
        if (!header.empty()) {
            header += "; ";
        }
        header += directive.name;
        for (const std::string& source : directive.sources) {
            header += ' ';
            header += source;
        }
    }
    return header;
}

} // namespace

std::string AssetError::to_string() const {
    return "asset not found: " + path_;
}

AssetProvider::AssetProvider(const EmbeddedAssetTable& table, std::string_view policy)
    : table_(table), policy_(policy) {}

// A key that is not in the table and an asset that does not decompress both give nothing, so serve
// moves on to its next candidate in either case.
std::optional<std::vector<std::uint8_t>> AssetProvider::get(std::string_view key) const {
    auto found = std::ranges::find(table_.assets, key, &EmbeddedAsset::key);
    if (found == table_.assets.end()) {
        return std::nullopt;
    }
    return decompress(found->stored);
}

// The hashes shared by all pages come first, then the page's own; a page without an entry gets
// just the shared ones.
std::vector<CspHash> AssetProvider::csp_hashes(std::string_view page) const {
    std::vector<CspHash> hashes(table_.global_hashes.begin(), table_.global_hashes.end());
    auto found = std::ranges::find(table_.page_hashes, page, &PageHashes::page);
    if (found != table_.page_hashes.end()) {
        hashes.insert(hashes.end(), found->hashes.begin(), found->hashes.end());
    }
    return hashes;
}

std::vector<std::string_view> AssetProvider::keys() const {
    std::vector<std::string_view> keys;
    keys.reserve(table_.assets.size());
    for (const EmbeddedAsset& asset : table_.assets) {
        keys.push_back(asset.key);
    }
    return keys;
}

std::expected<AssetResponse, AssetError> AssetProvider::serve(std::string_view path) const {
    std::string wanted;
    if (path.empty()) {
        wanted = "index.html";
    } else {
        wanted = path.starts_with('/') ? path.substr(1) : path;
    }
    // For "/settings" the keys tried are "/settings", "/settings.html", "/settings/index.html" and
    // "/index.html". The last does not depend on the path, so an unknown path gets the start page,
    // and an error is returned only when that cannot be served either.
    const std::array<std::string, 4> candidates{
        "/" + wanted,
        "/" + wanted + ".html",
        "/" + wanted + "/index.html",
        std::string("/index.html"),
    };
    for (const std::string& key : candidates) {
        std::optional<std::vector<std::uint8_t>> body = get(key);
        if (!body) {
            continue;
        }
        AssetResponse response{key, std::move(*body), content_type_for(key), std::nullopt};
        // The hashes are looked up by the key that was found, not the path requested, so a
        // fallback to "/index.html" carries the policy of that page.
        if (ends_with(key, ".html")) {
            response.content_security_policy = page_policy(policy_, csp_hashes(key));
        }
        return response;
    }
    return std::unexpected(AssetError(wanted));
}

} // namespace corvanthel::app
