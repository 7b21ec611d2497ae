// The local fakes as the standalone local services program serves them: the
// auth host and the actor hub with every exchange an installation walks
// through, from the device-native link to a ready signing host. Nothing is
// fixed per installation: each fake serves whichever app instance this run's
// auth host linked, by the session it issued, and refuses any other. The hub
// signs with an actor key made for the run; the release trust files name it
// and the auth host's receipt key.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account_service_fixture.hpp"
#include "hub_account_link.hpp"
#include "hub_alignment.hpp"
#include "hub_broker_requests.hpp"
#include "hub_device_account.hpp"
#include "hub_first_native_host.hpp"
#include "hub_home_native.hpp"
#include "hub_native_host.hpp"
#include "hub_private_object_recipients.hpp"
#include "hub_protected_enrollment.hpp"
#include "hub_recovery_promotion.hpp"
#include "hub_replica_enrollment.hpp"
#include "hub_signing_intents.hpp"
#include "remote_services.hpp"
#include "vidudovu_account_api.hpp"
#include "vidudovu_presence_routes.hpp"
#include "vidudovu_web_signin.hpp"

namespace corvanthel::testing {

// The actor realm and the runtime key id the release trust files name.
inline constexpr std::string_view local_actor_realm = "realm-a";
inline constexpr std::string_view local_actor_key_id = "rt-main";

class LocalServiceSet {
  public:
    LocalServiceSet();
    ~LocalServiceSet();
    LocalServiceSet(const LocalServiceSet&) = delete;
    LocalServiceSet& operator=(const LocalServiceSet&) = delete;

    [[nodiscard]] LocalRemoteServices& services() { return services_; }
    // The app instance as the auth host linked it through the device-native or
    // the browser road; none when it linked no such instance.
    [[nodiscard]] std::optional<ActorAppContext> linked(std::string_view app_instance_id) const;
    // Trust files for a release that talks to these services.
    [[nodiscard]] ReleaseTrustFiles release_trust_files() const;

    [[nodiscard]] VidudovuAccountApi& accounts() { return accounts_; }
    [[nodiscard]] VidudovuPresenceRoutes& presence() { return presence_; }
    [[nodiscard]] HubFirstNativeHost& activations() { return activations_; }
    [[nodiscard]] HubSigningIntents& intents() { return intents_; }
    [[nodiscard]] HubNativeHost& hosts() { return hosts_; }
    [[nodiscard]] HubAlignment& alignments() { return alignments_; }
    [[nodiscard]] VidudovuWebSignin& web_signins() { return web_signins_; }
    [[nodiscard]] HubPrivateObjectRecipients& private_objects() { return private_objects_; }
    [[nodiscard]] HubHomeNative& home_natives() { return home_natives_; }
    [[nodiscard]] HubBrokerRequests& broker_requests() { return broker_requests_; }
    [[nodiscard]] HubProtectedEnrollment& protected_enrollments() { return enrollments_; }
    [[nodiscard]] HubRecoveryPromotion& takeovers() { return takeovers_; }
    [[nodiscard]] HubReplicaEnrollment& replicas() { return replicas_; }
    // The binding the hub asserts for a linked app instance with a ready host,
    // in that role and runtime: its registered host key, a replica signing key
    // of its own and, for a target, a recipient key.
    [[nodiscard]] std::optional<ReplicaEnrollmentBinding>
    replica_binding(std::string_view app_instance_id, std::string_view role,
                    std::string_view runtime_family_id,
                    std::string_view runtime_network_lane_id) const;

  private:
    class Linked;
    LocalRemoteServices services_;
    std::shared_ptr<Linked> linked_;
    AppContextLookup lookup_;
    HubDeviceAccount device_accounts_;
    VidudovuAccountApi accounts_;
    VidudovuPresenceRoutes presence_;
    HubFirstNativeHost activations_;
    HubSigningIntents intents_;
    HubNativeHost hosts_;
    HubAccountLink registrations_;
    HubAlignment alignments_;
    VidudovuWebSignin web_signins_;
    HubPrivateObjectRecipients private_objects_;
    HubHomeNative home_natives_;
    HubBrokerRequests broker_requests_;
    HubProtectedEnrollment enrollments_;
    HubRecoveryPromotion takeovers_;

    // A ready host of a linked app instance as the takeover candidate.
    [[nodiscard]] std::optional<TakeoverAccount>
    takeover_account(std::string_view app_instance_id) const;
    HubReplicaEnrollment replicas_;
};

} // namespace corvanthel::testing
