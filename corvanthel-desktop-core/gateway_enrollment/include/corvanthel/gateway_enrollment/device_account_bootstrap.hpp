// The device-account road: another app instance of the same user on this
// computer approved our bootstrap request at the actor hub, and the account
// service handed us the hub's grant. The grant is checked as ours, consumed at
// the hub with a proof signed by the gateway key, and the assertion the hub
// answers with is traded at the auth host for the session that is installed.
// The check of the actor's alignment assertion lives here too: host alignment
// runs it before its own exchange.
#pragma once

#include "corvanthel/account_service_wire/wire_records.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/url.hpp"
#include "corvanthel/gateway_enrollment/enrollment.hpp"
#include "corvanthel/linked_session/linked_session.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvanthel {

inline constexpr std::string_view device_account_grant_contract =
    "corvanthel.device-account.app-bootstrap-grant.v1";
inline constexpr std::string_view device_account_grant_ref_prefix =
    "actor:device-account-bootstrap:";
inline constexpr std::string_view device_account_exchange_path =
    "/api/session-bootstrap/device-account";

// Stores an exchanged session: (access token, routing attestation, session).
using LinkedSessionInstaller = std::function<std::expected<void, DesktopCoreError>(
    std::string_view, std::optional<std::string_view>, const DesktopLinkedSession&)>;

// Every refusal below is InvalidAlignmentBootstrap.
// The delivery's grant names this app instance, its key and application.
[[nodiscard]] std::expected<void, DesktopCoreError>
validate_delivered_grant(const DesktopLantroveGatewayEnrollment& enrollment,
                         const AccountBootstrapDelivery& delivery);
// The text the hub's grant consumption checks; reads only the grant.
[[nodiscard]] std::expected<std::string, DesktopCoreError>
device_account_grant_proof_payload(const json::Value& grant);
[[nodiscard]] std::expected<void, DesktopCoreError>
validate_device_account_assertion_target(const DesktopLantroveGatewayEnrollment& enrollment,
                                         const json::Value& assertion);
// The text the auth host checks; the app instance and key lines are the enrollment's.
[[nodiscard]] std::expected<std::string, DesktopCoreError>
device_account_exchange_payload(const DesktopLantroveGatewayEnrollment& enrollment,
                                const json::Value& assertion);
[[nodiscard]] std::expected<void, DesktopCoreError>
validate_actor_assertion_target(const DesktopLantroveGatewayEnrollment& enrollment,
                                const json::Value& assertion);

// Where the grant consumption goes: below the hub base URL's directory, or at
// the absolute path on the base's origin, whatever path the base has.
enum class GrantConsumeTarget { BaseDirectory, OriginPath };

// The whole road through the enrollment's own client; the installed session.
// Nothing is stored unless every step passed.
[[nodiscard]] std::expected<DesktopLinkedSession, DesktopCoreError>
consume_account_service_delivery(const DesktopLantroveGatewayEnrollment& enrollment,
                                 const Url& actor_base_url, const Url& vidudovu_base_url,
                                 const AccountBootstrapDelivery& delivery,
                                 GrantConsumeTarget target = GrantConsumeTarget::BaseDirectory);
[[nodiscard]] std::expected<DesktopLinkedSession, DesktopCoreError>
consume_account_service_delivery_with(
    const DesktopLantroveGatewayEnrollment& enrollment, const Url& actor_base_url,
    const Url& vidudovu_base_url, const AccountBootstrapDelivery& delivery,
    const LinkedSessionInstaller& install,
    GrantConsumeTarget target = GrantConsumeTarget::BaseDirectory);
// From a consumed grant's assertion on.
[[nodiscard]] std::expected<DesktopLinkedSession, DesktopCoreError>
exchange_device_account_assertion_with(const DesktopLantroveGatewayEnrollment& enrollment,
                                       const Url& actor_base_url, const Url& vidudovu_base_url,
                                       const json::Value& assertion,
                                       const LinkedSessionInstaller& install);

// A URL's text without its trailing "/" characters.
[[nodiscard]] std::string without_trailing_slashes(std::string text);

} // namespace corvanthel
