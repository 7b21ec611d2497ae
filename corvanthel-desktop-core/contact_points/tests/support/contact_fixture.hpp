// A contact-point scene for tests: an in-memory keychain that can refuse reads and
// counts what reaches it, a repeatable random source, a fixed clock, and the
// principal, subject, scopes and points most cases use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvanthel/contact_points/contact_controller.hpp"
#include "corvanthel/contact_points/contact_model.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/platform/keychain.hpp"

namespace corvanthel::test {

class FaultyKeychain final : public platform::Keychain {
  public:
    FaultyKeychain() : inner_(platform::make_memory_keychain()) {}

    platform::KeychainResult<crypto::SecureBuffer> get(std::string_view service,
                                                       std::string_view account) override;
    platform::KeychainResult<void> set(std::string_view service, std::string_view account,
                                       crypto::Bytes value) override;
    platform::KeychainResult<void> remove(std::string_view service,
                                          std::string_view account) override;

    // When set, every get fails with this code.
    std::optional<platform::KeychainError> read_fault;
    int gets = 0;
    int sets = 0;
    // The raw text stored under the account, or none.
    [[nodiscard]] std::optional<std::string> stored(std::string_view account);

  private:
    std::shared_ptr<platform::Keychain> inner_;
};

inline constexpr std::int64_t contact_test_now = 1'700'000'000;
// The seed of the first test vector of RFC 8032, section 7.1.
inline constexpr std::string_view rfc8032_seed_base64 =
    "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";

struct ContactScene {
    ContactScene();
    ContactScene(const ContactScene&) = delete;
    ContactScene& operator=(const ContactScene&) = delete;

    std::shared_ptr<FaultyKeychain> keychain;
    contact_points::ContactEnvironment env;
    std::int64_t now = contact_test_now;
    int draws = 0;

    std::string principal = "principal-1";
    std::string subject = "subject-1";
    contact_points::ContactScope public_scope{"public", "vidudovu", "sha256", std::nullopt};
    contact_points::ContactScope context_scope{"context", "vidudovu", "sha256", "ctx-1"};

    // `count` valid, distinct points.
    [[nodiscard]] static std::vector<contact_points::ContactPointInput> points(int count);
    // A controller record for the scene's principal and subject.
    [[nodiscard]] contact_points::ControllerRecord
    record(const contact_points::ContactScope& scope, std::int64_t epoch = 1,
           std::string_view seed_base64 = rfc8032_seed_base64,
           std::string anchor = "sha256:" + std::string(64, '1')) const;
    void store(const contact_points::ControllerRecord& record);
    [[nodiscard]] std::string account(const contact_points::ContactScope& scope) const;
};

[[nodiscard]] json::Value contact_item(json::Value set, bool disabled = false);

} // namespace corvanthel::test
