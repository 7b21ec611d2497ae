// The shared library's one error type. Each kind has one fixed, user-facing
// text; some insert a carried detail. Command bodies hand `to_string()` to the
// front end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvanthel {

class DesktopCoreError {
  public:
    enum class Kind : std::uint8_t {
        InvalidBrokerActivation,
        SecretMaterial,
        ActorHubRequestFailed,
        AccountServiceFailed,
        UnexpectedAccountServiceResponse,
        InvalidActorHubContract,
        InvalidSigningIntent,
        UntrustedSigningIntentAttestation,
        ActorHubRejected,
        RuntimeRejected,
        InvalidRuntimeContract,
        GatewayProofUnavailable,
        SessionStorageFailed,
        InvalidAlignmentBootstrap,
        InvalidHostActivation,
        HostPresenceUnavailable,
        ActorAccountRequired,
        InvalidStoredSession,
        BrowserAuthorizationRejected,
        SignInRequestExpired,
    };

    // For the kinds that carry nothing.
    explicit DesktopCoreError(Kind kind) : kind_(kind) {}

    static DesktopCoreError actor_hub_request_failed(std::string error);
    static DesktopCoreError account_service_failed(std::string detail);
    static DesktopCoreError invalid_actor_hub_contract(std::string error);
    static DesktopCoreError actor_hub_rejected(std::uint16_t status, std::string body);
    static DesktopCoreError runtime_rejected(std::uint16_t status, std::string body);
    static DesktopCoreError host_presence_unavailable(std::string detail);

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] std::uint16_t status() const { return status_; }
    // The carried error, detail or body text; empty for kinds that carry nothing.
    [[nodiscard]] const std::string& detail() const { return detail_; }
    [[nodiscard]] std::string to_string() const;

    bool operator==(const DesktopCoreError&) const = default;

  private:
    DesktopCoreError(Kind kind, std::uint16_t status, std::string detail)
        : kind_(kind), status_(status), detail_(std::move(detail)) {}

    Kind kind_;
    std::uint16_t status_ = 0;
    std::string detail_;
};

// "404 Not Found"; a code without a standard phrase gives "599 <unknown status code>".
[[nodiscard]] std::string http_status_display(std::uint16_t status);

} // namespace corvanthel
