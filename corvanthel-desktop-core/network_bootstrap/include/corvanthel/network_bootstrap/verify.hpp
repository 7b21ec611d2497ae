// Verification of the signed network bootstrap: `verify` checks a document against
// its pinned policy, the time and the last accepted checkpoint, and
// `VerifiedBootstrap::resolve` picks the service that serves a role. Both are pure:
// no file, environment or clock is read. Every failure is one "Bootstrap ..." text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/foundation/json.hpp"

namespace corvanthel::network_bootstrap {

// Largest document or policy text, in bytes.
inline constexpr std::size_t max_text_bytes = 262'144;

// One entry of the signed service directory.
struct Service {
    std::string id;
    std::string kind;
    std::string site_id;
    std::string origin;
    std::string actor_realm_id;
    std::string runtime_family_id;
    std::string runtime_network_lane_id;
    std::vector<std::string> capabilities;
    std::string trust_key_ref;

    bool operator==(const Service&) const = default;
};

// The last accepted document: its sequence and the hex SHA-256 of its canonical payload.
struct Checkpoint {
    std::uint64_t sequence = 0;
    std::string payload_sha256;

    bool operator==(const Checkpoint&) const = default;
};

struct RuntimePair {
    std::string family;
    std::string lane;
};

class VerifiedBootstrap;

[[nodiscard]] std::expected<VerifiedBootstrap, std::string>
verify(std::string_view document, std::string_view policy, std::uint64_t now,
       const std::optional<Checkpoint>& checkpoint);

class VerifiedBootstrap {
  public:
    [[nodiscard]] const std::vector<Service>& services() const { return services_; }
    [[nodiscard]] const std::string& payload_sha256() const { return payload_sha256_; }
    [[nodiscard]] std::uint64_t sequence() const { return sequence_; }
    [[nodiscard]] const json::Value& payload() const { return payload_; }
    [[nodiscard]] Checkpoint checkpoint() const { return {sequence_, payload_sha256_}; }

    // The service named by `defaults[selector]`, checked against the kind and the
    // optional realm and runtime pair; the validity window is checked again first.
    [[nodiscard]] std::expected<Service, std::string>
    resolve(std::string_view selector, std::string_view kind,
            const std::optional<std::string>& actor_realm,
            const std::optional<RuntimePair>& runtime, std::uint64_t now) const;

  private:
    friend std::expected<VerifiedBootstrap, std::string>
    verify(std::string_view, std::string_view, std::uint64_t, const std::optional<Checkpoint>&);
    VerifiedBootstrap() = default;

    std::vector<Service> services_;
    std::string payload_sha256_;
    std::uint64_t sequence_ = 0;
    std::uint64_t issued_at_ = 0;
    std::uint64_t expires_at_ = 0;
    json::Value payload_;
};

} // namespace corvanthel::network_bootstrap
