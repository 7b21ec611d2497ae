/*
 * Checks that the asset provider hands out the built front end byte for byte and puts the right
 * content security policy on its pages. The first half compares the embedded table with the build
 * directory on disk, so that directory must exist at run time and match the table. The second half
 * uses a small hand-made table whose damaged entries show the order of lookup and the fallback to
 * /index.html. In both halves get answers for one exact key, while serve takes a request path and
 * adds key, content type and policy.
 */
#include "shell/embedded_assets.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "shell/app_context_config.hpp"

namespace corvanthel::app {
namespace {

namespace fs = std::filesystem;

const fs::path dist_dir = fs::path(CORVANTHEL_BINARY_DIR) / "app" / "ui-dist";

// The key's leading slash has to go first, because joining a path with an absolute one would drop
// dist_dir. A file that can't be opened gives an empty vector, which then shows up as a mismatch
// with the provider's bytes.
std::vector<std::uint8_t> read_dist(std::string_view key) {
    std::ifstream in(dist_dir / fs::path(key.substr(1)), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string text_of(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// size goes in as the room available and comes back as the bytes written. Without the resize the
// unused tail would follow the stream as stray bytes, which the provider refuses.
std::vector<std::uint8_t> compress(std::string_view text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(
        BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

std::string sha256_source(const std::vector<std::uint8_t>& bytes) {
    return "'sha256-" + encoding::base64_encode(crypto::sha256(bytes)) + "'";
}

// ---- The table built from the front end -----------------------------------------------------

class BuiltAssets : public ::testing::Test {
  protected:
    AssetProvider provider{embedded_asset_table()};

    // The text is kept in a named string because the match points into it; returning match[1]
    // copies the group out before the text is destroyed. With no script tag the expectation fails
    // without stopping the test, and the key comes back empty.
    std::string bundle_key() {
        auto page = provider.get("/index.html");
        std::smatch match;
        std::string text = text_of(page.value());
        EXPECT_TRUE(std::regex_search(text, match, std::regex(R"re(<script[^>]*src="([^"]+)")re")));
        return match[1];
    }
};

TEST_F(BuiltAssets, TableHoldsEveryFileOfTheBuild) {
    std::set<std::string> built;
    for (const auto& entry : fs::recursive_directory_iterator(dist_dir)) {
        if (entry.is_regular_file()) {
            built.insert("/" + fs::relative(entry.path(), dist_dir).generic_string());
        }
    }
    std::vector<std::string_view> keys = provider.keys();
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()), built);
    for (std::string_view key : keys) {
        EXPECT_EQ(provider.get(key), read_dist(key)) << key;
    }
}

// BuiltAssets is already a gtest Test, so just the parameter interface is added; TestWithParam
// would bring in a second Test base.
class PagePaths : public BuiltAssets, public ::testing::WithParamInterface<std::string_view> {};

TEST_P(PagePaths, AnswerWithThePageAndItsPolicy) {
    auto response = provider.serve(GetParam());
    ASSERT_TRUE(response.has_value()) << response.error().to_string();
    EXPECT_EQ(response->key, "/index.html");
    EXPECT_EQ(response->content_type, "text/html");
    EXPECT_EQ(response->body, read_dist("/index.html")); // served exactly as built, no nonce
    ASSERT_TRUE(response->content_security_policy.has_value());
    // The configured policy has no script-src of its own, so one is appended with 'self' and the
    // hash of the bundle's decompressed bytes.
    EXPECT_EQ(*response->content_security_policy,
              std::string(content_security_policy) + "; script-src 'self' " +
                  sha256_source(provider.get(bundle_key()).value()));
}

// The values cover an empty path, a missing leading slash, a name that lacks its .html ending and
// paths with no asset behind them, which get the page instead of an error.
INSTANTIATE_TEST_SUITE_P(Paths, PagePaths,
                         ::testing::Values("/", "", "/recovery", "/index", "/index.html",
                                           "/recovery/deep/link", "index.html"));

TEST_F(BuiltAssets, ScriptBundleHasNoPolicyAndItsHashIsThePolicyHash) {
    std::string key = bundle_key();
    auto response = provider.serve(key);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->key, key);
    EXPECT_EQ(response->content_type, "text/javascript");
    EXPECT_EQ(response->body, read_dist(key));
    EXPECT_FALSE(response->content_security_policy.has_value());

    std::vector<CspHash> hashes = provider.csp_hashes("/index.html");
    ASSERT_EQ(hashes.size(), 1U);
    EXPECT_EQ(hashes[0].kind, CspHashKind::Script);
    EXPECT_EQ(hashes[0].source, sha256_source(response->body));
    // A SHA-256 digest is 32 bytes, or 44 characters of base64; with the 8 characters of the
    // opening 'sha256- and the closing quote that makes 53.
    EXPECT_EQ(hashes[0].source.size(), 53U);
}

TEST_F(BuiltAssets, EveryFileHasItsContentType) {
    for (std::string_view key : provider.keys()) {
        auto response = provider.serve(key);
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->key, key);
        std::string_view type = response->content_type;
        if (key.ends_with(".svg")) {
            EXPECT_EQ(type, "image/svg+xml");
        } else if (key.ends_with(".css")) {
            EXPECT_EQ(type, "text/css");
        } else if (key.ends_with(".js")) {
            EXPECT_EQ(type, "text/javascript");
        } else {
            // Whatever isn't svg, css or js must be a page, so a build that starts to ship another
            // kind of file fails here until it gets its own branch.
            EXPECT_EQ(type, "text/html") << key;
        }
        EXPECT_EQ(response->content_security_policy.has_value(), key.ends_with(".html"));
    }
}

TEST_F(BuiltAssets, PageLoadsOneModuleScriptAndOneStyleSheetIntoOneRoot) {
    std::string page = text_of(provider.get("/index.html").value());
    auto count = [&](const std::string& pattern) {
        std::regex re(pattern);
        return std::distance(std::sregex_iterator(page.begin(), page.end(), re),
                             std::sregex_iterator());
    };
    EXPECT_EQ(count(R"(<script\b)"), 1);
    EXPECT_EQ(count(R"(<script type="module" crossorigin src="/assets/[^"]+\.js"></script>)"), 1);
    EXPECT_EQ(count(R"(<link rel="stylesheet" crossorigin href="/assets/[^"]+\.css">)"), 1);
    EXPECT_EQ(count(R"(<div id="root"></div>)"), 1);
    EXPECT_EQ(count(R"(<style\b)"), 0);
    EXPECT_EQ(count(R"(\bid=)"), 1);
    std::smatch style;
    ASSERT_TRUE(std::regex_search(page, style, std::regex(R"re(href="([^"]+\.css)")re")));
    EXPECT_TRUE(provider.get(style[1].str()).has_value());
}

// ---- Lookup order and damaged streams, on a table of our own --------------------------------

const std::string page_text = "<html><body><div id=\"root\"></div></body></html>";
const std::string about_text = "<html><body>about</body></html>";
const std::string docs_text = "<html><body>docs</body></html>";
// Objects in one file are initialized in the order they are defined, so the texts must stay above
// the streams and the streams above the table that lists them.
const std::vector<std::uint8_t> page_stored = compress(page_text);
const std::vector<std::uint8_t> about_stored = compress(about_text);
const std::vector<std::uint8_t> docs_stored = compress(docs_text);
const std::vector<std::uint8_t> garbage = {0x1b, 0xff, 0xff, 0xff, 0x00, 0x12, 0x34};
const std::vector<std::uint8_t> truncated(page_stored.begin(), page_stored.end() - 2);
// A complete stream with one byte after it: a good beginning isn't enough, the stream must also
// end where the stored bytes end.
const std::vector<std::uint8_t> trailing = [] {
    std::vector<std::uint8_t> bytes = compress("alert(1)");
    bytes.push_back(0x00);
    return bytes;
}();

const std::array<EmbeddedAsset, 7> own_assets{{
    {"/about.html", about_stored},
    {"/broken", garbage},
    {"/docs/index.html", docs_stored},
    {"/empty", {}},
    {"/index.html", page_stored},
    {"/short", truncated},
    {"/tail.js", trailing},
}};
const std::array<CspHash, 1> own_global{{{CspHashKind::Script, "'sha256-global'"}}};
const std::array<CspHash, 1> about_own{{{CspHashKind::Style, "'sha256-about-style'"}}};
const std::array<PageHashes, 2> own_pages{{{"/about.html", about_own}, {"/index.html", {}}}};
const EmbeddedAssetTable own_table{own_assets, own_global, own_pages};

struct LookupCase {
    std::string_view name;
    std::string_view path;
    std::string_view served_key;
};

class Lookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(Lookup, ServesTheFirstCandidateThatDecompresses) {
    AssetProvider provider(own_table);
    auto response = provider.serve(GetParam().path);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->key, GetParam().served_key);
}

// /about and /docs reach their own pages, the rest fall back to /index.html. A damaged entry is
// passed over as if absent, not reported. The name generator hands the names to gtest as they are,
// so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Order, Lookup,
    ::testing::Values(LookupCase{"HtmlRule", "/about", "/about.html"},
                      LookupCase{"IndexRule", "/docs", "/docs/index.html"},
                      LookupCase{"TrailingSlashMissesIndexRule", "/docs/", "/index.html"},
                      LookupCase{"DamagedStream", "/broken", "/index.html"},
                      LookupCase{"StreamCutShort", "/short", "/index.html"},
                      LookupCase{"StrayBytesAfterStream", "/tail.js", "/index.html"},
                      LookupCase{"EmptyStream", "/empty", "/index.html"},
                      LookupCase{"KeysAreCaseSensitive", "/Index.html", "/index.html"}),
    [](const ::testing::TestParamInfo<LookupCase>& info) { return std::string(info.param.name); });

TEST(EmbeddedAssetProvider, DamagedStreamCountsAsMissing) {
    AssetProvider provider(own_table);
    EXPECT_FALSE(provider.get("/broken").has_value());
    EXPECT_FALSE(provider.get("/short").has_value());
    EXPECT_FALSE(provider.get("/nothing").has_value());
    EXPECT_EQ(text_of(provider.get("/index.html").value()), page_text);
}

TEST(EmbeddedAssetProvider, DamagedPageWithNoFallbackIsNotFound) {
    const std::array<EmbeddedAsset, 1> assets{{{"/index.html", garbage}}};
    AssetProvider provider(EmbeddedAssetTable{assets, {}, {}});
    // The fallback is the damaged page itself, so nothing is left to serve. The error names the
    // path without its leading slash.
    auto response = provider.serve("/recovery");
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().to_string(), "asset not found: recovery");
}

TEST(EmbeddedAssetProvider, PolicyGetsTheGlobalAndThePageHashes) {
    AssetProvider provider(own_table);
    auto about = provider.serve("/about");
    ASSERT_TRUE(about.has_value());
    // The page's style hash joins the existing style-src, while the global script hash needs a new
    // script-src, added at the end with 'self' in front.
    EXPECT_EQ(*about->content_security_policy,
              "default-src 'self'; style-src 'self' 'unsafe-inline' 'sha256-about-style'; "
              "connect-src ipc: http://ipc.localhost; script-src 'self' 'sha256-global'");
    std::vector<CspHash> hashes = provider.csp_hashes("/about.html");
    ASSERT_EQ(hashes.size(), 2U);
    EXPECT_EQ(hashes[0].source, "'sha256-global'");
    EXPECT_EQ(hashes[1].source, "'sha256-about-style'");
}

TEST(EmbeddedAssetProvider, ExistingScriptDirectiveGetsSelfAndTheHash) {
    // The missing space after the semicolon and the doubled one before https: come out normalized,
    // and the new sources go behind the existing one.
    AssetProvider provider(own_table, "default-src 'none';script-src  https:");
    auto page = provider.serve("/");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(*page->content_security_policy,
              "default-src 'none'; script-src https: 'self' 'sha256-global'");
}

TEST(EmbeddedAssetProvider, PolicyWithoutHashesIsLeftAsConfigured) {
    const std::array<EmbeddedAsset, 1> assets{{{"/index.html", page_stored}}};
    AssetProvider provider(EmbeddedAssetTable{assets, {}, {}});
    auto page = provider.serve("");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(*page->content_security_policy, content_security_policy);
}

TEST(EmbeddedAssetProvider, LargeStreamsCrossManyWindows) {
    std::string big;
    // The numbers are spread out so that the text doesn't shrink to almost nothing: i = 13 gives
    // 102947 and i = 14 wraps to 6137. 7919 and 104729 share no factor, so no number repeats
    // before the loop ends, and the products stay well within an int.
    for (int i = 0; big.size() < 200000; ++i) {
        big += std::to_string(i * 7919 % 104729) + ',';
    }
    const std::vector<std::uint8_t> stored = compress(big);
    ASSERT_GT(stored.size(), 4096U);
    const std::array<EmbeddedAsset, 1> assets{{{"/big.js", stored}}};
    AssetProvider provider(EmbeddedAssetTable{assets, {}, {}});
    EXPECT_EQ(text_of(provider.get("/big.js").value()), big);
}

} // namespace
} // namespace corvanthel::app
