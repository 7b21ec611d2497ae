// The web front end embedded in the application: the build's brotli-compressed
// files with the content-policy hashes computed at build time, and the provider
// that answers the window's asset requests from them (decompressing on every
// request, falling back to the page for unknown paths, adding the content policy
// to pages).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_context_config.hpp"

namespace corvanthel::app {

enum class CspHashKind : std::uint8_t { Script, Style };

// `source` is the policy source text, "'sha256-<Base64 of the digest>'".
struct CspHash {
    CspHashKind kind;
    std::string_view source;
};

// One file of the front end; `key` begins with "/", `stored` is a brotli stream.
struct EmbeddedAsset {
    std::string_view key;
    std::span<const std::uint8_t> stored;
};

// The hashes of one page's own inline scripts and styles.
struct PageHashes {
    std::string_view page;
    std::span<const CspHash> hashes;
};

struct EmbeddedAssetTable {
    std::span<const EmbeddedAsset> assets;
    std::span<const CspHash> global_hashes;
    std::span<const PageHashes> page_hashes;
};

// The table generated from the front-end build (library corvanthel_app_assets).
[[nodiscard]] const EmbeddedAssetTable& embedded_asset_table();

struct AssetResponse {
    std::string key;
    std::vector<std::uint8_t> body;
    std::string content_type;
    // Set for pages only.
    std::optional<std::string> content_security_policy;
};

class AssetError {
  public:
    explicit AssetError(std::string path) : path_(std::move(path)) {}
    [[nodiscard]] const std::string& path() const { return path_; }
    // "asset not found: " followed by the path.
    [[nodiscard]] std::string to_string() const;

  private:
    std::string path_;
};

class AssetProvider {
  public:
    // `policy` is the configured content policy that page responses extend.
    explicit AssetProvider(const EmbeddedAssetTable& table,
                           std::string_view policy = content_security_policy);

    // The decompressed bytes of `key`; nothing for an unknown key or a damaged stream.
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
    // The global hashes followed by the page's own.
    [[nodiscard]] std::vector<CspHash> csp_hashes(std::string_view page) const;
    [[nodiscard]] std::vector<std::string_view> keys() const;

    // Answers one request path of the window's asset scheme.
    [[nodiscard]] std::expected<AssetResponse, AssetError> serve(std::string_view path) const;

  private:
    EmbeddedAssetTable table_;
    std::string policy_;
};

} // namespace corvanthel::app
