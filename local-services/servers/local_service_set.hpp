// The local fakes as the standalone local services program serves them: the
// auth host and the actor hub with every exchange an installation walks
// through, from the device-native link to a ready signing host. Nothing is
// fixed per installation: each fake serves whichever app instance this run's
// auth host linked, by the session it issued, and refuses any other. The hub
// signs with an actor key made for the run; the release trust files name it
// and the auth host's receipt key.
//
// Beside them a recovery authority, named in the release trust files as the
// one recovery route of the local realm, with its own auth host and hub on
// 127.0.0.1 under the same CA:
// - its auth host answers a linked installation's source-absent recovery
//   target (signed with the route's receipt key, naming the route's hub as the
//   replacement actor) and its admission; once admitted, the installation's
//   session refreshes there toward the route's hub, readmitted, and that auth
//   host issues the proofs for the route's hub;
// - its hub checks those proofs and serves the installation's device account
//   registry record, as the realm's own hub would sign it.
// Later recovery exchanges add their routes to recovery_services().
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account_service_fixture.hpp"
#include "hub_account_link.hpp"
#include "hub_account_spaces.hpp"
#include "hub_alignment.hpp"
#include "hub_broker_requests.hpp"
#include "hub_contact_points.hpp"
#include "hub_credential_witnesses.hpp"
#include "hub_device_account.hpp"
#include "hub_first_native_host.hpp"
#include "hub_fresh_identity.hpp"
#include "hub_home_native.hpp"
#include "hub_native_host.hpp"
#include "hub_portable_sources.hpp"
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

class AuthAuthorityTransition;
class AuthSourceAbsentRecovery;

// The actor realm and the runtime key id the release trust files name, unless
// a set is given a runtime of its own.
inline constexpr std::string_view local_actor_realm = "realm-a";
inline constexpr std::string_view local_actor_key_id = "rt-main";

// The recovery route's names in the release trust files.
inline constexpr std::string_view local_recovery_actor_realm = "realm-recovery";
inline constexpr std::string_view local_recovery_actor_runtime = "rt-recovery";
inline constexpr std::string_view local_recovery_vidudovu_realm = "vid-recovery";
inline constexpr std::string_view local_recovery_vidudovu_runtime = "vid-recovery-runtime";
inline constexpr std::string_view local_recovery_receipt_key_id =
    "vid-recovery-lantrove-host-enrollment-receipt";

class LocalServiceSet {
  public:
    LocalServiceSet() : LocalServiceSet(std::nullopt) {}
    // Served under domain names (LocalRemoteServices), for the rules that
    // refuse an address origin.
    explicit LocalServiceSet(const std::optional<ServedNames>& names);
    // The hub signs as actor runtime `actor_runtime_id` (and names it in its
    // bindings and the release trust files): two installations linked to two
    // sets are then two actors, as on two real hubs.
    LocalServiceSet(const std::optional<ServedNames>& names, std::string actor_runtime_id);
    ~LocalServiceSet();
    LocalServiceSet(const LocalServiceSet&) = delete;
    LocalServiceSet& operator=(const LocalServiceSet&) = delete;

    [[nodiscard]] LocalRemoteServices& services() { return services_; }
    [[nodiscard]] const std::string& actor_runtime_id() const { return actor_runtime_id_; }

    // The recovery authority (see above): its two services, their URLs, the
    // source-absent exchanges of its auth host and the key the release trusts
    // for its actor.
    [[nodiscard]] LocalRemoteServices& recovery_services() { return recovery_; }
    [[nodiscard]] HttpsTestServer& recovery_auth_server() { return recovery_.auth_server(); }
    [[nodiscard]] HttpsTestServer& recovery_hub_server() { return recovery_.hub_server(); }
    [[nodiscard]] Url recovery_auth_url() const { return recovery_.auth_url(); }
    [[nodiscard]] Url recovery_hub_url() const { return recovery_.hub_url(); }
    // (auth_source_absent.hpp declares it.)
    [[nodiscard]] AuthSourceAbsentRecovery& recovery_authority() { return *recovery_authority_; }
    // The authority transition on the main auth host: it moves the session its
    // bearer names to the recovery route's hub, whose auth host issues the
    // replacement session. (auth_authority_transition.hpp declares it.)
    [[nodiscard]] AuthAuthorityTransition& transitions() { return *transitions_; }
    [[nodiscard]] const crypto::Ed25519KeyPair& recovery_actor_key() const {
        return recovery_actor_key_;
    }
    // The app instance as the auth host linked it through the device-native or
    // the browser road; none when it linked no such instance.
    [[nodiscard]] std::optional<ActorAppContext> linked(std::string_view app_instance_id) const;
    // Told of each installation the auth host links (on either road), once
    // its answer is ready to leave.
    void on_linked(std::function<void(const ActorAppContext&)> told);
    // Trust files for a release that talks to these services.
    [[nodiscard]] ReleaseTrustFiles release_trust_files() const;
    // A signed network bootstrap document naming these two services, its
    // policy and an empty cache folder, written into `folder` and valid for
    // `lifetime_seconds`.
    struct NetworkProfile {
        std::filesystem::path document_file;
        std::filesystem::path policy_file;
        std::string policy_sha256;
        std::filesystem::path cache_dir;
        // The settings, by name, that point the network bootstrap at them.
        [[nodiscard]] std::vector<std::pair<std::string, std::string>> settings() const;
    };
    [[nodiscard]] std::optional<NetworkProfile>
    write_network_profile(const std::filesystem::path& folder,
                          std::uint64_t lifetime_seconds) const;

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
    [[nodiscard]] HubContactPoints& contact_points() { return contacts_; }
    [[nodiscard]] HubPortableSources& portable_sources() { return portable_sources_; }
    [[nodiscard]] HubReplicaEnrollment& replicas() { return replicas_; }
    // The binding the hub asserts for a linked app instance with a ready host,
    // in that role and runtime: its registered host key, a replica signing key
    // of its own and, for a target, a recipient key.
    [[nodiscard]] std::optional<ReplicaEnrollmentBinding>
    replica_binding(std::string_view app_instance_id, std::string_view role,
                    std::string_view runtime_family_id,
                    std::string_view runtime_network_lane_id) const;
    // From now on the hub asserts another replica signing key for that app
    // instance, as after a rotation on the hub's side.
    void rotate_replica_signing_key(std::string_view app_instance_id);
    [[nodiscard]] HubFreshIdentity& fresh_identity() { return fresh_identity_; }
    [[nodiscard]] HubAccountSpaces& account_spaces() { return account_spaces_; }

    // From now on every installation that links joins one shared account space,
    // where the `standing_by` members wait already; installations linked before
    // join it now. Whenever a space changes, the sessions refreshed afterwards
    // name the space and revision of now. With `carriers_home`, each link writes
    // into that home a review carrier splitting the standing-by members off from
    // the linked installations, and the standing-by members' consent carriers,
    // and tells `written` their file names; the ones written before are taken
    // back. An installation separated from the space is connected with the
    // standing-by members again at once, and gets fresh carriers the same way.
    void
    share_account_space(std::vector<std::string> standing_by = {"principal-standing-by-1",
                                                                "principal-standing-by-2"},
                        std::optional<std::filesystem::path> carriers_home = std::nullopt,
                        std::function<void(const std::vector<std::string>&)> written = nullptr);
    // The partition carriers described above, written into `home` now.
    std::vector<std::string> write_partition_carriers(const std::filesystem::path& home);

  private:
    class Linked;
    std::string actor_runtime_id_;
    LocalRemoteServices services_;
    LocalRemoteServices recovery_;
    std::shared_ptr<Linked> linked_;
    AppContextLookup lookup_;
    crypto::Ed25519KeyPair recovery_actor_key_;
    std::unique_ptr<AuthSourceAbsentRecovery> recovery_authority_;
    std::unique_ptr<AuthAuthorityTransition> transitions_;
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
    HubContactPoints contacts_;
    HubPortableSources portable_sources_;
    HubReplicaEnrollment replicas_;
    HubFreshIdentity fresh_identity_;
    HubCredentialWitnesses witnesses_;

    // A ready host of a linked app instance as the takeover candidate.
    [[nodiscard]] std::optional<TakeoverAccount>
    takeover_account(std::string_view app_instance_id) const;
    // The installed session a bearer of the main auth host belongs to, as the
    // installation holds it.
    [[nodiscard]] std::optional<DesktopLinkedSession>
    session_for_bearer(std::string_view bearer) const;
    // The P-256 key of a linked app instance's ready host.
    [[nodiscard]] std::optional<crypto::P256PublicKey>
    ready_host_key(std::string_view app_instance_id) const;

    mutable std::mutex replica_rotation_mutex_;
    std::map<std::string, int, std::less<>> replica_rotations_;

    mutable std::mutex linked_hook_mutex_;
    std::function<void(const ActorAppContext&)> linked_hook_;
    [[nodiscard]] std::function<void(const ActorAppContext&)> linked_hook() const;

    HubAccountSpaces account_spaces_;
    struct SharedSpace;
    // The partition carriers of the connection of now, written into the shared
    // space's carriers home, if it has one.
    void offer_partition_carriers();
    mutable std::mutex shared_space_mutex_;
    std::shared_ptr<SharedSpace> shared_space_;
    [[nodiscard]] std::shared_ptr<SharedSpace> shared_space() const;
};

} // namespace corvanthel::testing
