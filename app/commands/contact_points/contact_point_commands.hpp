// The contact-point command: reads the principal's published contact points at
// the actor hub and changes them through one retained operation per app
// instance (prepared, issued, approved with a typed phrase and the protected
// host key, submitted). Every call works on one operation captured for the
// selected device account and rechecks the host before and after each step.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "commands/contact_points/contact_point_request.hpp"
#include "commands/shared/replica_operation.hpp"
#include "corvanthel/contact_points/contact_checks.hpp"
#include "corvanthel/contact_points/contact_controller.hpp"
#include "corvanthel/contact_points/contact_retained.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/https_client.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/foundation/url.hpp"
#include "dispatch/dispatcher.hpp"

namespace corvanthel::app {

inline constexpr std::string_view contact_points_path = "/actor/desktop/lantrove/contact-points";
inline constexpr std::string_view contact_issue_path =
    "/actor/desktop/lantrove/signing-intents/contact-point-mutation";
inline constexpr std::string_view contact_intents_prefix =
    "/actor/desktop/lantrove/signing-intents/";
inline constexpr std::size_t contact_exchange_limit = 65'536;
inline constexpr std::chrono::seconds contact_exchange_timeout{20};
inline constexpr std::string_view zero_review_digest =
    "sha256:0000000000000000000000000000000000000000000000000000000000000000";
inline constexpr std::string_view set_aside_phrase = "SET ASIDE UNREADABLE CONTACT OPERATION";

// The operation one call captured. The installed form is the replica operation
// of the selected device account; tests hand in their own.
class ContactOperationContext {
  public:
    virtual ~ContactOperationContext() = default;
    // The selected registered device account's identifier, if one is selected.
    [[nodiscard]] virtual std::optional<std::string> selected_account_id() const = 0;
    // The linked app instance: principal, app instance, registration, platform.
    [[nodiscard]] virtual const ActorAppContext& app_context() const = 0;
    // From the installed authority binding.
    [[nodiscard]] virtual std::string actor_origin() const = 0;
    [[nodiscard]] virtual const TrustedActorKeys& trusted_actor_keys() const = 0;
    [[nodiscard]] virtual const Url& actor_url() const = 0;
    [[nodiscard]] virtual TrustRoots trust() const = 0;
    // The protected host key's reference.
    [[nodiscard]] virtual std::expected<std::string, std::string> host_key_ref() const = 0;
    // The local recheck: session, account, installed authority and protected key unchanged.
    [[nodiscard]] virtual contact_points::Check check_local() const = 0;
    // The local recheck around a fresh read of the hub's host registration,
    // which must be the captured one, ready and holding the protected key.
    [[nodiscard]] virtual contact_points::Check check_contact_host() const = 0;
    [[nodiscard]] virtual std::expected<std::string, DesktopCoreError>
    proof_header(std::string_view method, std::string_view path, std::string_view body) const = 0;
    // Signs the intent with the protected host key after the user's presence.
    [[nodiscard]] virtual std::expected<contact_points::ContactSigningResult, std::string>
    sign_with_presence(const contact_points::ContactSigningIntent& intent) const = 0;
};

struct ContactPointSources {
    std::function<std::expected<std::unique_ptr<ContactOperationContext>, std::string>()> capture;
    // The retained operations and the controllers (keychain, clock, random source).
    contact_points::ContactEnvironment env;
    std::function<rfc3339::Instant()> now;
};

[[nodiscard]] ContactPointSources installed_contact_point_sources();
// Every call captures the replica operation of what `operation` gives it then.
[[nodiscard]] ContactPointSources
replica_contact_point_sources(std::function<ReplicaOperationSources()> operation);

// The one exchange every contact request goes through: the path stays on the
// actor origin, both bodies are bounded, screened and proven. The status and
// the answer, whatever the status.
[[nodiscard]] std::expected<std::pair<int, json::Value>, std::string>
contact_actor_json(const ContactOperationContext& operation, std::string_view path,
                   const json::Value& body);
// The answer of a 2xx exchange; otherwise the hub's rejection.
[[nodiscard]] std::expected<json::Value, std::string>
actor_success(const ContactOperationContext& operation, std::string_view path,
              const json::Value& body);

// The whole body of one call: the view's JSON or a message.
[[nodiscard]] std::expected<json::OrderedValue, std::string>
execute_contact_request(const ContactPointSources& sources, const ContactPointRequest& request,
                        std::string_view expected_account_id);

void bind_contact_point_commands(CommandBindings& bindings, ContactPointSources sources);

} // namespace corvanthel::app
