// Enrollment by a phone's invitation: the desktop prepares a browser
// authorization it never opens and hands that authorization's query, signed
// with its gateway key, to the auth host in three stages: "propose" (a review
// with a display code for the user to compare), "confirm" and "result" (the
// code, as if the browser had come back). The code is then exchanged as after
// a browser sign-in. At most one enrollment is pending per process.
#pragma once

#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/foundation/url.hpp"
#include "corvanthel/gateway_enrollment/browser_authorization.hpp"
#include "corvanthel/gateway_enrollment/enrollment.hpp"
#include "corvanthel/linked_session/linked_session.hpp"

#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvanthel {

inline constexpr std::string_view invitation_link_prefix = "corvanthel://device-enrollment/";
inline constexpr std::size_t invitation_link_size = 78;
inline constexpr std::string_view device_enrollment_contract =
    "corvanthel.vidudovu.device-enrollment.v1";
inline constexpr std::string_view mobile_enrollment_path = "/api/mobile/enrollment";
inline constexpr std::size_t enrollment_answer_limit = 16'384;
inline constexpr std::chrono::seconds enrollment_review_horizon{360};

// What the user is shown and accepts.
struct EnrollmentReview {
    std::string invitation_id;
    std::string state;
    std::string request_digest;
    std::string display_code;
    std::string expires_at;
    std::string target_product_id;
    std::string platform;
    bool target_confirmed = false;

    bool operator==(const EnrollmentReview&) const = default;
    // Compact JSON, members in the order above.
    [[nodiscard]] std::string body() const;
};

// The "den_" identifier of an invitation link.
[[nodiscard]] std::expected<std::string, DesktopCoreError> parse_invitation(std::string_view link);
// Unpadded base64url of the SHA-256 of the raw authorize query.
[[nodiscard]] std::string enrollment_request_digest(std::string_view raw_query);
// "XXXX-XXXX-XXXX": the first six bytes of SHA-256(invitation id, LF, digest).
[[nodiscard]] std::string enrollment_display_code(std::string_view invitation_id,
                                                  std::string_view request_digest);

class DesktopEnrollmentTarget {
  public:
    // Every refusal is BrowserAuthorizationRejected.
    [[nodiscard]] static std::expected<DesktopEnrollmentTarget, DesktopCoreError>
    create(std::string_view link, Url vidudovu_origin, DesktopBrowserAuthorization authorization,
           const DesktopLantroveGatewayEnrollment& enrollment);

    [[nodiscard]] const std::string& invitation_id() const { return invitation_id_; }
    [[nodiscard]] const DesktopBrowserAuthorization& authorization() const {
        return authorization_;
    }
    [[nodiscard]] bool confirmed() const { return confirmed_; }

    // The request body of a stage; "result" only once confirmed.
    [[nodiscard]] std::expected<json::Value, DesktopCoreError>
    body(const DesktopLantroveGatewayEnrollment& enrollment, std::string_view stage,
         rfc3339::Instant now = current_instant()) const;
    // One exchange on a fresh client: 15 s, no redirects, 16,384 answer bytes;
    // the answer read in the secret mode (the result stage's carries the code).
    [[nodiscard]] std::expected<json::SecretValue, DesktopCoreError>
    send(const DesktopLantroveGatewayEnrollment& enrollment, std::string_view stage) const;
    [[nodiscard]] std::expected<EnrollmentReview, DesktopCoreError>
    validate_review(const json::Value& answer, rfc3339::Instant now = current_instant()) const;
    [[nodiscard]] std::expected<EnrollmentReview, DesktopCoreError>
    review(const DesktopLantroveGatewayEnrollment& enrollment) const;
    // A fresh review must still carry the digest the user accepted.
    [[nodiscard]] std::expected<void, DesktopCoreError>
    confirm(const DesktopLantroveGatewayEnrollment& enrollment, std::string_view accepted_digest);
    [[nodiscard]] std::expected<std::string, DesktopCoreError>
    delivered_code(const json::Value& answer) const;
    // The result stage and the code exchange; the installed session.
    [[nodiscard]] std::expected<DesktopLinkedSession, DesktopCoreError>
    finish(const DesktopLantroveGatewayEnrollment& enrollment) &&;

  private:
    DesktopEnrollmentTarget(std::string invitation_id, DesktopBrowserAuthorization authorization,
                            Url vidudovu_origin, std::string app_instance_id,
                            std::string public_key);

    std::string invitation_id_;
    DesktopBrowserAuthorization authorization_;
    Url vidudovu_origin_;
    std::string app_instance_id_;
    std::string public_key_;
    bool confirmed_ = false;
};

// The process's one pending enrollment. Each operation holds the lock for its
// whole run, network exchanges included.
class DeviceEnrollmentHost {
  public:
    // Refused while another target is pending; the new target is then dropped.
    [[nodiscard]] std::expected<EnrollmentReview, DesktopCoreError>
    begin(DesktopEnrollmentTarget target, const DesktopLantroveGatewayEnrollment& enrollment);
    [[nodiscard]] std::expected<EnrollmentReview, DesktopCoreError>
    review(const DesktopLantroveGatewayEnrollment& enrollment);
    // Refused while the request is not approved; otherwise confirms, then
    // takes the target out whatever follows.
    [[nodiscard]] std::expected<DesktopLinkedSession, DesktopCoreError>
    finish(const DesktopLantroveGatewayEnrollment& enrollment, std::string_view accepted_digest);
    void cancel();
    [[nodiscard]] bool pending() const;

  private:
    mutable std::mutex mutex_;
    std::optional<DesktopEnrollmentTarget> target_;
};

[[nodiscard]] DeviceEnrollmentHost& remote_device_enrollment();

} // namespace corvanthel
