// The broker installation evidence: the record that ties the broker agent to one
// installed copy of the application (product, per-installation nonce, release,
// URL scheme handler, supervision label and the two installed executables with
// their SHA-256 digests), its checks against the live system, its crash-safe
// write, the executable digest every installation check uses, and the small
// window of activations already acted on. Failures are plain texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvanthel/foundation/product_identity.hpp"
#include <utility>

#include "corvanthel/foundation/json.hpp"

namespace corvanthel {

inline constexpr std::string_view broker_installation_contract =
    "corvanthel.desktop.lantrove-broker-installation.v3";
inline constexpr std::uint16_t broker_installation_protocol_version = 3;
inline constexpr std::string_view broker_product_id = desktop_application_id;
inline constexpr std::string_view broker_protocol_scheme = "corvanthel";
inline constexpr std::size_t broker_evidence_max_bytes = 65536;
inline constexpr std::uint64_t broker_executable_max_bytes = 536870912;

struct InstalledBrokerComponent {
    std::string role; // "foreground" or "broker_helper"
    std::string path; // as given at creation, not resolved
    std::string sha256;

    // Role and digest byte for byte, path under same_path.
    friend bool operator==(const InstalledBrokerComponent& a, const InstalledBrokerComponent& b);
};

struct BrokerInstallationEvidence {
    std::string contract;
    std::uint16_t protocol_version = 0;
    std::string product_id;
    std::string installation_identity;
    std::string installation_nonce;
    std::uint64_t release_sequence = 0;
    std::string platform;
    std::string protocol_scheme;
    std::string protocol_handler_path;
    std::string supervision_id;
    InstalledBrokerComponent foreground;
    InstalledBrokerComponent broker_helper;

    // A fresh record with a new random nonce, both executables hashed.
    [[nodiscard]] static std::expected<BrokerInstallationEvidence, std::string>
    create(std::string_view platform, std::uint64_t release_sequence,
           const std::string& application_path, const std::string& agent_path);

    // Reads no file.
    [[nodiscard]] std::expected<void, std::string>
    validate_static(std::string_view expected_platform) const;

    // Hashes both installed executables afresh.
    [[nodiscard]] std::expected<void, std::string>
    verify_installed(std::string_view expected_platform, std::string_view observed_handler_path,
                     std::string_view observed_supervision_id) const;

    // The file may be owned by anyone but must not be writable by group or
    // others; a symbolic link, a hard-linked file and anything but a regular
    // file of 1 to 65,536 bytes are refused.
    [[nodiscard]] static std::expected<BrokerInstallationEvidence, std::string>
    load(const std::filesystem::path& path, std::string_view expected_platform);

    // The component whose path is the given one (the application first).
    [[nodiscard]] std::optional<InstalledBrokerComponent>
    component_for_peer(std::string_view executable_path) const;

    bool operator==(const BrokerInstallationEvidence&) const = default;
};

// Compact JSON in field order, the form written to the file.
[[nodiscard]] std::expected<std::string, std::string>
write_broker_installation_evidence_json(const BrokerInstallationEvidence& record);
// Strict reader of the object form: every field required, unknown or repeated ones refused.
[[nodiscard]] std::expected<BrokerInstallationEvidence, json::JsonError>
read_broker_installation_evidence_json(std::string_view text);

// Validates the record for its own platform, makes the parent folder 0700 and
// replaces the file through a staging file named after the process id.
[[nodiscard]] std::expected<void, std::string>
write_broker_installation_evidence(const std::filesystem::path& path,
                                   const BrokerInstallationEvidence& record);

// A regular, executable file of 1 to 512 MiB, never through a symbolic link,
// hashed in 64 KiB pieces; 64 lower-case hex digits.
[[nodiscard]] std::expected<std::string, std::string>
executable_sha256(const std::filesystem::path& path);

[[nodiscard]] std::expected<InstalledBrokerComponent, std::string>
component(std::string_view role, const std::string& path);

// Components compared: repeated or trailing separators and "." components other
// than a leading one do not count; case matters; nothing is resolved on disk.
[[nodiscard]] bool same_path(std::string_view a, std::string_view b);

// Case-folded key used only to refuse two components that could name one file.
[[nodiscard]] std::string normalized_path(std::string_view path);

[[nodiscard]] std::expected<std::string, std::string>
expected_supervision_id(std::string_view platform);

// `HOME`/Library/Application Support/Corvanthel/Broker/broker-installation.json
[[nodiscard]] std::filesystem::path
broker_installation_evidence_path(const std::filesystem::path& home);

// Activations already acted on, as (delivery id, request id) pairs, oldest first.
class BrokerActivationReplayWindow {
  public:
    static constexpr std::size_t capacity = 64;

    // True when either identifier was seen before.
    [[nodiscard]] bool disposition(std::string_view delivery_id, std::string_view request_id) const;
    // Keeps the newest `capacity` pairs.
    void remember(std::string delivery_id, std::string request_id);
    [[nodiscard]] std::size_t size() const { return pairs_.size(); }

  private:
    std::deque<std::pair<std::string, std::string>> pairs_;
};

json::DecodeResult decode_json(const json::Value& value, InstalledBrokerComponent& out);
json::OrderedValue encode_json(const InstalledBrokerComponent& in);

} // namespace corvanthel
