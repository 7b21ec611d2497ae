/*
 * Joins a set of local fake services into one running whole, tied together by callbacks over a
 * shared record of linked app instances. A session answer from the auth host first has its account
 * space settled, then is remembered, then is reported to the hook; from then on the other fakes
 * look up the app instance by its id. Moves between account spaces flow back into the same record
 * and into the members a refresh is answered with. A second set of services plays the recovery
 * route, with its own actor key, and refreshes only admitted installations. The remaining methods
 * derive keys, bindings and files from that state, and the locks here are released before outside
 * hooks run.
 */
#include "local_service_set.hpp"

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/private_files.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/foundation/validators.hpp"

#include "auth_authority_transition.hpp"
#include "auth_source_absent.hpp"
#include "network_bootstrap_fixture.hpp"
#include "replica_world.hpp"
#include "vidudovu_roads.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>

namespace corvanthel::testing {

// The sessions the auth host issued during this run through the device-native
// and the browser roads, so that the application can refresh them, and every
// fake knows the app instance behind a request.
class LocalServiceSet::Linked {
  public:
    // Files one session under two kinds of key: refresh members by registration, everything else
    // by app instance. Linking the same app instance again under a new registration replaces its
    // context but leaves the old registration's refresh members, so refreshable() still answers
    // for the old one while registration() does not, since no context names it any more.
    void remember(const DeviceNativeSessionBootstrap& a) {
        std::lock_guard lock(mutex_);
        refreshable_[a.actor_registration_id] = {{"deviceId", a.device_id},
                                                 {"accountSpaceId", a.account_space_id},
                                                 {"accountSpaceRevision", a.account_space_revision},
                                                 {"assuranceClass", a.assurance_class},
                                                 {"runtimeFamilies", a.runtime_families}};
        latest_ = a.app_instance_id;
        contexts_[a.app_instance_id] = {.principal_id = a.principal_id,
                                        .account_space_id = a.account_space_id,
                                        .actor_registration_id = a.actor_registration_id,
                                        .app_instance_id = a.app_instance_id,
                                        .platform = a.platform,
                                        .application_id = a.application_id,
                                        .signer_identity = a.signer_identity,
                                        .account_space_revision = a.account_space_revision};
        devices_[a.app_instance_id] = a.device_id;
        if (a.device_credential_id) {
            credentials_[a.app_instance_id] = *a.device_credential_id;
        }
    }
    // A session of the browser road, kept the same way.
    void remember_browser(const json::Value& a) {
        // The browser answer is turned into the device-native shape so that both roads share
        // remember(). No device credential is set here, so an app instance linked through the
        // browser alone gets nothing from recovering(). A missing revision counts as 0 and missing
        // runtime families as an empty list.
        DeviceNativeSessionBootstrap kept;
        kept.principal_id = text_member(a, "principalId");
        kept.account_space_id = text_member(a, "accountSpaceId");
        kept.account_space_revision = a.value("accountSpaceRevision", std::uint64_t{0});
        kept.actor_registration_id = text_member(a, "actorRegistrationId");
        kept.device_id = text_member(a, "deviceId");
        kept.app_instance_id = text_member(a, "appInstanceId");
        kept.application_id = text_member(a, "applicationId");
        kept.platform = text_member(a, "platform");
        kept.signer_identity = text_member(a, "signerIdentity");
        kept.assurance_class = text_member(a, "assuranceClass");
        kept.runtime_families = a.value("runtimeFamilies", std::vector<std::string>{});
        // remember() takes the mutex itself, and std::mutex is not recursive, so this method must
        // not hold it here.
        remember(kept);
    }
    // Hands out a copy, so the caller can go on using or changing it after the lock is released.
    std::optional<json::Value> refreshable(const std::string& registration) const {
        std::lock_guard lock(mutex_);
        auto found = refreshable_.find(registration);
        return found == refreshable_.end() ? std::nullopt : std::optional(found->second);
    }
    // Every installation of `principal` now in `m`; the refresh answers to register again.
    std::vector<std::pair<std::string, json::Value>> move_to_space(const std::string& principal,
                                                                   const SpaceMembership& m) {
        // Walks the contexts because only they name the principal; the refresh members are then
        // reached through the context's registration. The pairs returned are copies, which lets
        // the caller register them with the mutex already released.
        std::lock_guard lock(mutex_);
        std::vector<std::pair<std::string, json::Value>> refreshed;
        for (auto& [instance, context] : contexts_) {
            if (context.principal_id != principal) {
                continue;
            }
            // The context moves even when no refresh members are found below, so lookups by app
            // instance name the new space in either case.
            context.account_space_id = m.account_space_id;
            context.account_space_revision = m.revision;
            auto found = refreshable_.find(context.actor_registration_id);
            if (found == refreshable_.end()) {
                continue;
            }
            found->second["accountSpaceId"] = m.account_space_id;
            found->second["accountSpaceRevision"] = m.revision;
            refreshed.emplace_back(found->first, found->second);
        }
        return refreshed;
    }
    // Each principal appears once however many app instances it linked, in the order of its first
    // app instance id rather than of linking.
    std::vector<std::string> principals() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [instance, context] : contexts_) {
            if (std::find(out.begin(), out.end(), context.principal_id) == out.end()) {
                out.push_back(context.principal_id);
            }
        }
        return out;
    }
    std::optional<ActorAppContext> context(std::string_view app_instance_id) const {
        std::lock_guard lock(mutex_);
        auto found = contexts_.find(std::string(app_instance_id));
        return found == contexts_.end() ? std::nullopt : std::optional(found->second);
    }

    // What a recovery authority knows of a linked app instance; none for one
    // linked without a device credential.
    std::optional<RecoveringInstallation> recovering(std::string_view app_instance_id) const {
        std::lock_guard lock(mutex_);
        const std::string id(app_instance_id);
        auto context = contexts_.find(id);
        auto device = devices_.find(id);
        auto credential = credentials_.find(id);
        // Device and context are filled together by remember(), so in practice it is the
        // credential that decides whether there is an answer.
        if (context == contexts_.end() || device == devices_.end() ||
            credential == credentials_.end()) {
            return std::nullopt;
        }
        return RecoveringInstallation{context->second.principal_id, credential->second,
                                      device->second};
    }

    // The app instance behind a registration and that registration's refresh
    // members.
    std::optional<std::pair<std::string, json::Value>>
    registration(const std::string& actor_registration_id) const {
        std::lock_guard lock(mutex_);
        auto members = refreshable_.find(actor_registration_id);
        if (members == refreshable_.end()) {
            return std::nullopt;
        }
        // Contexts are keyed by app instance, so finding one from its registration takes a scan.
        // Members whose registration no context names any longer give no answer.
        for (const auto& [instance, context] : contexts_) {
            if (context.actor_registration_id == actor_registration_id) {
                return std::pair{instance, members->second};
            }
        }
        return std::nullopt;
    }

    // The app instance linked last.
    std::optional<ActorAppContext> latest() const {
        std::lock_guard lock(mutex_);
        // Before the first link contexts_ holds nothing, so the lookup comes back empty without a
        // separate test.
        auto found = contexts_.find(latest_);
        return found == contexts_.end() ? std::nullopt : std::optional(found->second);
    }

    // The installed session of a linked app instance, as its installation
    // builds it from the auth host's answers (times are the installation's own).
    std::optional<DesktopLinkedSession> session(std::string_view app_instance_id,
                                                std::string actor_base_url) const {
        std::lock_guard lock(mutex_);
        const std::string id(app_instance_id);
        auto context = contexts_.find(id);
        auto device = devices_.find(id);
        if (context == contexts_.end() || device == devices_.end()) {
            return std::nullopt;
        }
        // The space and its revision come from the context, while runtime families and assurance
        // class exist only in the refresh members, so a session needs both records.
        // move_to_space() changes the two under one lock, which keeps them in agreement here.
        auto members = refreshable_.find(context->second.actor_registration_id);
        if (members == refreshable_.end()) {
            return std::nullopt;
        }
        const ActorAppContext& c = context->second;
        // Strips every trailing slash, so a base ending in "hub//" ends in "hub". An empty text is
        // left as it is, because back() may not be called on it.
        while (!actor_base_url.empty() && actor_base_url.back() == '/') {
            actor_base_url.pop_back();
        }
        return DesktopLinkedSession{
            .contract = std::string(linked_session_contract),
            .principal_id = c.principal_id,
            .account_space_id = c.account_space_id,
            .account_space_revision = c.account_space_revision,
            .actor_registration_id = c.actor_registration_id,
            .actor_base_url = std::move(actor_base_url),
            .device_id = device->second,
            .app_instance_id = c.app_instance_id,
            .application_id = c.application_id,
            .platform = c.platform,
            .signer_identity = c.signer_identity,
            .runtime_families =
                members->second.value("runtimeFamilies", std::vector<std::string>{}),
            .auth_provider = {},
            .assurance_class = text_member(members->second, "assuranceClass"),
            .linked_at = {},
            .expires_at = {},
        };
    }

    // The device of the session the app instance was linked with last.
    std::optional<std::string> device(std::string_view app_instance_id) const {
        std::lock_guard lock(mutex_);
        auto found = devices_.find(std::string(app_instance_id));
        return found == devices_.end() ? std::nullopt : std::optional(found->second);
    }

  private:
    // Guards all the members below. Each public method that reads or writes them locks it once and
    // returns copies, never references into the maps.
    mutable std::mutex mutex_;
    // The app instance id of the most recent remember(), from either road.
    std::string latest_;
    // Keyed by app instance id, like credentials_ and contexts_.
    std::map<std::string, std::string> devices_;
    std::map<std::string, std::string> credentials_;
    // Keyed by actor registration id, unlike the other maps, because a refresh arrives with a
    // registration and not with an app instance.
    std::map<std::string, json::Value> refreshable_;
    std::map<std::string, ActorAppContext> contexts_;
};

// The one space linked installations join once sharing is on.
struct LocalServiceSet::SharedSpace {
    // Held by join_shared while it links a principal and copies the id and revision out. The
    // account-space callbacks set in the constructor do not take it, and must not start to, since
    // linking happens with it held.
    std::mutex mutex;
    // Drawn anew for each SharedSpace, so turning sharing on a second time makes a different
    // space.
    std::string id = "as_shared_" + fake_random_hex(8);
    std::uint64_t revision = 1;
    // These members, carriers_home and written are filled in before the space is published and not
    // changed afterwards, which is why they are read without the mutex.
    std::vector<std::string> standing_by;
    std::optional<std::filesystem::path> carriers_home;
    std::function<void(const std::vector<std::string>&)> written;
};

namespace {

// The recovery authority as the release trust files name it.
RecoveryAuthorityFacts recovery_facts(const LocalRemoteServices& recovery,
                                      const crypto::Ed25519KeyPair& actor_key) {
    // Reads the recovery hub's URL and the actor's public key, so both must exist before the
    // recovery authority is built. The same key is given to the host registry and to the release
    // trust files, and all three have to keep naming it.
    RecoveryAuthorityFacts facts;
    facts.issuer_realm_id = std::string(local_recovery_vidudovu_realm);
    facts.issuer_runtime_id = std::string(local_recovery_vidudovu_runtime);
    facts.issuer_key_id = std::string(local_recovery_receipt_key_id);
    facts.source_vidudovu_realm_id = std::string(local_actor_realm);
    facts.replacement_actor_member_id = "member-recovery-local";
    facts.replacement_actor_origin = recovery.hub_url().href();
    facts.replacement_actor_runtime_id = std::string(local_recovery_actor_runtime);
    facts.replacement_actor_trust_key_ref =
        "ed25519:" + encoding::base64_encode(actor_key.public_key());
    return facts;
}

} // namespace

// Without a runtime id of its own, the set uses the local actor key id as its actor runtime id.
LocalServiceSet::LocalServiceSet(const std::optional<ServedNames>& names)
    : LocalServiceSet(names, std::string(local_actor_key_id)) {}

// Members are initialised in the order the header declares them, whatever the order written here,
// so services_, linked_, lookup_ and intents_ must be declared ahead of the members that are given
// them. Several callbacks capture this, so the set has to stay at one address for its whole life.
// Those that capture linked_ share ownership of the record and keep it alive themselves.
LocalServiceSet::LocalServiceSet(const std::optional<ServedNames>& names,
                                 std::string actor_runtime_id)
    : actor_runtime_id_(std::move(actor_runtime_id)), services_(names), recovery_(services_, 0),
      linked_(std::make_shared<Linked>()),
      lookup_([linked = linked_](std::string_view id) { return linked->context(id); }),
      recovery_actor_key_(*crypto::ed25519_generate()),
      recovery_authority_(std::make_unique<AuthSourceAbsentRecovery>(
          recovery_, recovery_facts(recovery_, recovery_actor_key_),
          [linked = linked_](std::string_view id) { return linked->recovering(id); })),
      device_accounts_(services_, lookup_), accounts_(services_), presence_(services_),
      activations_(services_, std::string(local_actor_realm), lookup_),
      intents_(services_, lookup_, std::string(local_actor_realm), actor_runtime_id_),
      hosts_(services_, lookup_, activations_, intents_), registrations_(services_, lookup_),
      alignments_(services_), web_signins_(services_, intents_, std::string(local_actor_realm)),
      private_objects_(
          services_, lookup_,
          [this](std::string_view principal) { return accounts_.persona_ids(principal); }),
      home_natives_(services_, lookup_), broker_requests_(services_, lookup_, intents_),
      enrollments_(services_, lookup_),
      takeovers_(services_,
                 [this](std::string_view instance) { return takeover_account(instance); }),
      contacts_(services_, intents_, lookup_, std::string(local_actor_realm), actor_runtime_id_,
                [this](const ActorAppContext& context) { return hosts_.ready_key_ref(context); }),
      portable_sources_(services_, lookup_, intents_.actor_key(), actor_runtime_id_),
      replicas_(
          services_,
          [this](const RecordedRequest& request, const json::Value& body) {
              // The app instance comes from the request's proof, while role, family and lane come
              // from the body. An absent field becomes an empty text, and an empty role is refused
              // by replica_binding(), being neither "source" nor "target".
              return replica_binding(proven_app_instance(request), body.value("role", ""),
                                     body.value("runtimeFamilyId", ""),
                                     body.value("runtimeNetworkLaneId", ""));
          },
          [this] {
              // This lambda is called on the spot, unlike the callback before it, so intents_ must
              // already be built. It copies the actor's 32-byte Ed25519 seed into the fixed array
              // that replicas_ takes, so both work from the same actor key.
              std::array<std::uint8_t, 32> seed{};
              const auto kept = intents_.actor_key().seed();
              std::copy(kept.begin(), kept.end(), seed.begin());
              return seed;
          }()),
      fresh_identity_(services_, lookup_, intents_,
                      [this](const ActorAppContext& context) {
                          return hosts_.device_account_id(context.app_instance_id);
                      }),
      witnesses_(services_, lookup_), account_spaces_(services_) {
    replicas_.serve_switches(services_);
    // A linked installation joins the shared space before its answer leaves, so
    // its first session names it already. Without one, the principal keeps the
    // space it was linked in (or the one it was left in since), alone, so the
    // hub answers its account-space requests all the same.
    auto join_shared = [this](const std::string& principal, std::string& space,
                              std::uint64_t& revision) {
        // space and revision are both input and output: they arrive as the auth host answered and
        // leave as the answer must name them. With sharing off, a principal linked in space X at
        // revision 3 is recorded there alone; if it has since moved to Y at revision 4, its next
        // link is answered with Y and 4.
        auto shared = shared_space();
        if (!shared) {
            if (auto known = account_spaces_.membership(principal)) {
                space = known->account_space_id;
                revision = known->revision;
            } else {
                account_spaces_.link_space(space, revision, {principal});
            }
            return;
        }
        // Linking and copying happen under one lock, so the id and revision put into the answer
        // are those the principal was linked with.
        std::lock_guard lock(shared->mutex);
        account_spaces_.link_space(shared->id, shared->revision, {principal});
        space = shared->id;
        revision = shared->revision;
    };
    auto after_link = [this, linked = linked_](const std::string& app_instance_id) {
        // linked_hook() returns a copy, so the hook runs with no lock of this set held and may
        // itself call linked() or on_linked().
        if (auto told = linked_hook(); told) {
            if (auto context = linked->context(app_instance_id)) {
                told(*context);
            }
        }
        // Has to follow remember(): the carriers are written for the principals found in the
        // linked record, and a new installation would be missed if this ran earlier.
        offer_partition_carriers();
    };
    services_.edit_session_answers([linked = linked_, join_shared,
                                    after_link](DeviceNativeSessionBootstrap& answer) {
        // The order matters. Joining rewrites the space in the answer, remembering stores the
        // rewritten answer, and only then is the installation reported. Remembered first, the
        // record and later refreshes would name the space from before the join.
        join_shared(answer.principal_id, answer.account_space_id, answer.account_space_revision);
        linked->remember(answer);
        after_link(answer.app_instance_id);
    });
    services_.roads().edit_browser_answers(
        [linked = linked_, join_shared, after_link](json::Value& answer) {
            // join_shared works on a string and an integer by reference, so the JSON members are
            // copied out, settled, and written back before the answer is remembered.
            std::string space = text_member(answer, "accountSpaceId");
            std::uint64_t revision = answer.value("accountSpaceRevision", std::uint64_t{0});
            join_shared(text_member(answer, "principalId"), space, revision);
            answer["accountSpaceId"] = space;
            answer["accountSpaceRevision"] = revision;
            linked->remember_browser(answer);
            after_link(text_member(answer, "appInstanceId"));
        });
    // The standing-by members connect a separated installation with them again,
    // so its next connection has a partition to review and the README's order
    // (separation, then partition) can be walked to its end.
    account_spaces_.on_separated([this](const std::string& principal, const std::string& left) {
        // Acts only on a separation from the shared space itself, and only when there are
        // standing-by members to connect with and a home to write carriers to. Leaving some other
        // space is left alone.
        auto shared = shared_space();
        if (!shared || !shared->carriers_home || shared->standing_by.empty() ||
            left != shared->id) {
            return;
        }
        // Connecting comes first because write_partition_carriers() counts only principals whose
        // membership is in the shared space at that moment.
        account_spaces_.connect(shared->id, principal);
        offer_partition_carriers();
    });
    account_spaces_.on_moved(
        [this, linked = linked_](const std::string& principal, const SpaceMembership& m) {
            // move_to_space() has released its mutex by the time the loop body runs, so
            // registering cannot block on the linked record. The pairs are copies owned by this
            // loop, which is why their members can be moved out.
            for (auto& [registration, members] : linked->move_to_space(principal, m)) {
                services_.roads().register_refreshable(registration, std::move(members));
            }
        });
    // Gives the auth roads access to the current record by registration, so a refresh sees the
    // space and revision left by the latest move.
    services_.roads().set_refreshable_lookup([linked = linked_](const std::string& registration) {
        return linked->refreshable(registration);
    });
    accounts_.keep_accounts_per_principal();
    // A receipt names the installation by the key its session was linked with.
    presence_.set_account_lookup(
        [linked = linked_](const IssuedSession& session) -> std::optional<PresenceReceiptAccount> {
            // An app instance may have been linked again by another principal since this session
            // was issued. The record then describes the new principal, so the older session gets
            // no account rather than a receipt mixing the two.
            auto context = linked->context(session.app_instance_id);
            if (!context || context->principal_id != session.principal_id) {
                return std::nullopt;
            }
            return PresenceReceiptAccount{
                context->principal_id,    context->actor_registration_id,
                context->platform,        context->application_id,
                context->app_instance_id, session.app_instance_public_key};
        });
    alignments_.serve_creation(lookup_);
    // A preparation binds the requester's ready host key.
    enrollments_.serve_preparations(
        intents_, services_.hub_url().serialize_origin(),
        [this](const ActorAppContext& context) -> std::optional<HubEnrollmentHostKey> {
            // A host that is known but not ready, or ready without a key reference, is treated
            // like no host at all, because the preparation needs both the public key and its
            // reference.
            auto host = hosts_.host_for(context.app_instance_id);
            if (!host || host->state != "ready" || !host->key_ref) {
                return std::nullopt;
            }
            return HubEnrollmentHostKey{host->public_key, *host->key_ref};
        });
    // The opener is whichever app instance linked last at the time of asking, not at the time of
    // this call.
    broker_requests_.serve_opener([linked = linked_] { return linked->latest(); });
    // Only an admitted installation refreshes at the recovery route, moving to
    // its hub as a readmitted writer of the same account.
    recovery_.roads().set_refresh_destination(recovery_.hub_url().href());
    recovery_.roads().set_refreshable_lookup(
        [this, linked = linked_](const std::string& registration) -> std::optional<json::Value> {
            // Goes from the registration to its app instance, since admission is recorded per app
            // instance. An unknown registration and one not admitted get the same empty answer.
            auto found = linked->registration(registration);
            if (!found || !recovery_authority_->admitted(found->first)) {
                return std::nullopt;
            }
            // Changes only the copy returned by registration(). The linked record keeps the
            // original assurance class, so a refresh at the ordinary route still reports that one.
            found->second["assuranceClass"] = "device_key_current_writer_readmitted";
            return std::move(found->second);
        });
    // The registry records are given the key by address, not as a copy, so recovery_actor_key_
    // must stay in place and unchanged for as long as they are served.
    hosts_.serve_registry_records(
        recovery_, {.runtime_id = std::string(local_recovery_actor_runtime),
                    .key_id = "actor-runtime:" + std::string(local_recovery_actor_runtime),
                    .key = &recovery_actor_key_});
    // Hosts and intents get the same lookup, so both take an app instance to be on the device of
    // its last link.
    const SessionDevices devices = [linked = linked_](std::string_view app_instance_id) {
        return linked->device(app_instance_id);
    };
    hosts_.set_session_devices(devices);
    intents_.set_session_devices(devices);
    // The replacement session is the recovery auth host's, so the recovery
    // route's hub honours its proofs.
    transitions_ = std::make_unique<AuthAuthorityTransition>(AuthAuthorityTransition::Sources{
        .session = [this](std::string_view bearer) { return session_for_bearer(bearer); },
        .host_key =
            [this](const DesktopLinkedSession& session) {
                return ready_host_key(session.app_instance_id);
            },
        .replacement_issued =
            [this](const DesktopLinkedSession& session, std::string_view token, std::string_view) {
                // The installation keeps no routing attestation for it.
                std::string public_key;
                // The loop does not stop at the first match, so when an app instance has several
                // issued sessions the key of the last one in the list is used. With no match the
                // key stays empty.
                for (const auto& issued : services_.sessions()) {
                    if (issued.app_instance_id == session.app_instance_id) {
                        public_key = issued.app_instance_public_key;
                    }
                }
                recovery_.honour_session({.app_instance_id = session.app_instance_id,
                                          .app_instance_public_key = std::move(public_key),
                                          .access_token = std::string(token),
                                          .routing_attestation = std::nullopt,
                                          .principal_id = session.principal_id});
            },
    });
    transitions_->install(services_.auth_server());
}

// Defaulted here because destroying the unique_ptr members needs their complete types, which the
// includes above provide.
LocalServiceSet::~LocalServiceSet() = default;

// Returns its own reference to the space, so a caller can finish with it even if
// share_account_space() replaces it meanwhile.
std::shared_ptr<LocalServiceSet::SharedSpace> LocalServiceSet::shared_space() const {
    std::lock_guard lock(shared_space_mutex_);
    return shared_space_;
}

void LocalServiceSet::share_account_space(
    std::vector<std::string> standing_by, std::optional<std::filesystem::path> carriers_home,
    std::function<void(const std::vector<std::string>&)> written) {
    // The space is filled and its members linked before the pointer is published at the end, so
    // whoever gets it from shared_space() sees it finished. The principals already linked and the
    // standing-by members are linked together, in one call.
    auto shared = std::make_shared<SharedSpace>();
    shared->standing_by = std::move(standing_by);
    shared->carriers_home = std::move(carriers_home);
    shared->written = std::move(written);
    auto members = linked_->principals();
    members.insert(members.end(), shared->standing_by.begin(), shared->standing_by.end());
    account_spaces_.link_space(shared->id, shared->revision, members);
    std::lock_guard lock(shared_space_mutex_);
    shared_space_ = std::move(shared);
}

std::vector<std::string>
LocalServiceSet::write_partition_carriers(const std::filesystem::path& home) {
    auto shared = shared_space();
    if (!shared) {
        return {};
    }
    // A principal in the linked record may have left the shared space, so membership is asked
    // again for each. With two linked and one of them separated, only the other takes part in the
    // partition.
    std::vector<std::string> linked_members;
    for (const auto& principal : linked_->principals()) {
        if (auto m = account_spaces_.membership(principal);
            m && m->account_space_id == shared->id) {
            linked_members.push_back(principal);
        }
    }
    // A partition needs people on both sides; with either group empty there is nothing to write.
    if (linked_members.empty() || shared->standing_by.empty()) {
        return {};
    }
    // The standing-by members keep the space; the linked installations get a new one.
    const auto review =
        account_spaces_.partition_review(shared->id, {shared->standing_by, linked_members});
    // The review and all consents carry this one operation id and the same expiry, which is what
    // ties the files of one call together.
    const std::string operation = "aspartition_local_" + fake_random_hex(8);
    // Cuts the clock to whole seconds and adds 290, so carriers written at 12:00:00.7 expire at
    // 12:04:50.
    const auto expires = rfc3339::format_utc(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
        std::chrono::seconds(290));
    // The review's name comes first, followed by one consent per standing-by member in their given
    // order, so two such members give three names. The linked principals get no consent file here.
    std::vector<std::string> names{account_spaces_.write_review_carrier(
        home, review, std::string(local_actor_realm), operation, expires)};
    for (const auto& member : shared->standing_by) {
        names.push_back(
            account_spaces_.write_consent_carrier(home, review, operation, expires, member));
    }
    return names;
}

void LocalServiceSet::offer_partition_carriers() {
    auto shared = shared_space();
    if (!shared || !shared->carriers_home) {
        return;
    }
    // Carriers of an earlier connection stay where they were: no member can
    // take a file back from this computer, so only fresh ones are added.
    auto names = write_partition_carriers(*shared->carriers_home);
    // Told even when the list is empty, which happens when no linked principal is in the shared
    // space, so the receiver has to accept an empty list.
    if (shared->written) {
        shared->written(names);
    }
}

// Holds one hook: a later call replaces the earlier one, and an empty function switches the report
// off. Installations linked before the call are not reported.
void LocalServiceSet::on_linked(std::function<void(const ActorAppContext&)> told) {
    std::lock_guard lock(linked_hook_mutex_);
    linked_hook_ = std::move(told);
}

std::function<void(const ActorAppContext&)> LocalServiceSet::linked_hook() const {
    std::lock_guard lock(linked_hook_mutex_);
    return linked_hook_;
}

std::optional<ActorAppContext> LocalServiceSet::linked(std::string_view app_instance_id) const {
    return linked_->context(app_instance_id);
}

std::optional<DesktopLinkedSession>
LocalServiceSet::session_for_bearer(std::string_view bearer) const {
    // Refused before the scan, so that a request without a bearer cannot match an issued session
    // whose token is empty.
    if (bearer.empty()) {
        return std::nullopt;
    }
    // The session list turns the token into an app instance, and the linked record turns that into
    // a full session. The second step can still come back empty, for an app instance that was
    // never remembered.
    for (const auto& issued : services_.sessions()) {
        if (issued.access_token == bearer) {
            return linked_->session(issued.app_instance_id, services_.hub_url().href());
        }
    }
    return std::nullopt;
}

std::optional<crypto::P256PublicKey>
LocalServiceSet::ready_host_key(std::string_view app_instance_id) const {
    // Each step that fails ends in the same empty answer: no host, a host not ready, no key
    // reference, another key format, bad base64, or bytes that do not form a P-256 key.
    const auto host = hosts_.host_for(std::string(app_instance_id));
    constexpr std::string_view key_prefix = "p256:x963:";
    if (!host || host->state != "ready" || !host->key_ref ||
        !host->public_key.starts_with(key_prefix)) {
        return std::nullopt;
    }
    // The prefix is 10 characters long; what follows it is the base64 text of the public point.
    const auto point =
        encoding::base64_decode(std::string_view(host->public_key).substr(key_prefix.size()));
    if (!point) {
        return std::nullopt;
    }
    auto key = crypto::p256_public_key_from_sec1(*point);
    if (!key) {
        return std::nullopt;
    }
    return *key;
}

std::optional<TakeoverAccount>
LocalServiceSet::takeover_account(std::string_view app_instance_id) const {
    // The candidate is the app instance's ready host, under the key the hub holds.
    const auto context = linked_->context(app_instance_id);
    const auto host = hosts_.host_for(std::string(app_instance_id));
    // ready_host_key() gives a key only for a ready host with a key reference, so neither is
    // tested again below. The host itself is still fetched, because the reference is not part of
    // the key returned.
    const auto key = context ? ready_host_key(app_instance_id) : std::nullopt;
    if (!context || !host || !key) {
        return std::nullopt;
    }
    // The recovery authority id is the device id of the last link. remember() stores a device
    // alongside every context, so the empty fallback is not expected once a context was found.
    return TakeoverAccount{
        .expected = {.authority_realm_id = std::string(local_actor_realm),
                     .owner_principal_id = context->principal_id,
                     .actor_registration_id = context->actor_registration_id,
                     .recovery_authority_id = linked_->device(app_instance_id).value_or(""),
                     .recovery_key_ref = *host->key_ref},
        .host_key = *key,
        .profile = {},
    };
}

std::optional<ReplicaEnrollmentBinding>
LocalServiceSet::replica_binding(std::string_view app_instance_id, std::string_view role,
                                 std::string_view runtime_family_id,
                                 std::string_view runtime_network_lane_id) const {
    const auto context = linked_->context(app_instance_id);
    // The host is looked up only when there is a context, so the single test of host below also
    // covers an app instance that was never linked.
    const auto host = context ? hosts_.host_for(std::string(app_instance_id)) : std::nullopt;
    if (!host || host->state != "ready" || !host->key_ref ||
        (role != "source" && role != "target")) {
        return std::nullopt;
    }
    // Each installation's replica signing key is its own, the same on every
    // request until the hub rotates it.
    std::string seed_text = "local-replica-signing\n" + std::string(app_instance_id);
    {
        // The count enters the seed only once a rotation has happened. App instance "a" starts
        // from its plain seed text and after two rotations has a line "2" added, so each rotation
        // gives a new key while repeated requests in between give the same one. Changing this text
        // changes every installation's key.
        std::lock_guard lock(replica_rotation_mutex_);
        if (auto found = replica_rotations_.find(app_instance_id);
            found != replica_rotations_.end()) {
            seed_text += "\n" + std::to_string(found->second);
        }
    }
    // SHA-256 yields 32 bytes, exactly the length of an Ed25519 seed, whatever the length of the
    // app instance id.
    const auto seed = crypto::sha256(seed_text);
    const auto signing = crypto::ed25519_keypair_from_seed(seed);
    if (!signing) {
        return std::nullopt;
    }
    // Three different keys meet here: controller_key is the host's public key as the hub holds it,
    // actor_public_key belongs to the one actor of this set, and replica_signing_key is the
    // derived key of this installation. Only the public half of the derived key leaves this
    // method.
    ReplicaEnrollmentBinding binding{
        .actor_ref = actor_runtime_id_,
        .origin = services_.hub_url().serialize_origin(),
        .principal_id = context->principal_id,
        .controller_key = host->public_key,
        .actor_key_id = "actor-runtime:" + actor_runtime_id_,
        .actor_public_key = encoding::base64_encode(intents_.actor_key().public_key()),
        .actor_registration_ref = context->actor_registration_id,
        .app_instance_id = std::string(app_instance_id),
        .key_ref = *host->key_ref,
        .runtime_family_id = std::string(runtime_family_id),
        .runtime_network_lane_id = std::string(runtime_network_lane_id),
        .replica_signing_key = encoding::base64_encode(signing->public_key()),
        .replica_recipient_key_spki = std::nullopt,
    };
    // Only a target names a recipient key; for a source the member stays empty.
    if (role == "target") {
        binding.replica_recipient_key_spki = world_recipient_spki;
    }
    return binding;
}

void LocalServiceSet::rotate_replica_signing_key(std::string_view app_instance_id) {
    std::lock_guard lock(replica_rotation_mutex_);
    // A missing entry starts at 0, so the first rotation stores 1. The new key shows in the next
    // replica_binding() call; bindings already handed out keep the old one.
    ++replica_rotations_[std::string(app_instance_id)];
}

std::optional<LocalServiceSet::NetworkProfile>
LocalServiceSet::write_network_profile(const std::filesystem::path& folder,
                                       std::uint64_t lifetime_seconds) const {
    BootstrapFixture bootstrap;
    // Every call makes a new key, so a policy file from one call does not list the key of another
    // call's document. The files of one profile belong together.
    auto key = crypto::ed25519_generate();
    if (!key) {
        return std::nullopt;
    }
    bootstrap.key = std::move(*key);
    const std::string auth = services_.auth_url().serialize_origin();
    const std::string hub = services_.hub_url().serialize_origin();
    bootstrap.policy["networkId"] = "corvanthel-local";
    bootstrap.policy["origins"] = json::Value::array({auth, hub});
    bootstrap.policy["keys"] = json::Value::array({json::Value{
        {"keyId", bootstrap.key_id},
        {"publicKeyBase64", BootstrapFixture::key_base64(bootstrap.key.public_key())}}});
    // The issue time lies a minute back, so a reader whose clock runs up to 60 seconds slow does
    // not see a document from the future. With now at 1,000,000 and a lifetime of 3,600, it is
    // issued at 999,940 and expires at 1,003,600.
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    auto& payload = bootstrap.payload;
    payload["networkId"] = "corvanthel-local";
    payload["issuedAt"] = now - 60;
    payload["expiresAt"] = now + lifetime_seconds;
    payload["mirrors"] = json::Value::array({hub + "/.well-known/corvanthel/bootstrap.json"});
    // The fixture's own list of services is kept and only the origins are replaced: the "vidudovu"
    // kind points at the auth host, every other kind at the hub.
    for (auto& service : payload["services"]) {
        service["origin"] = service["kind"] == "vidudovu" ? auth : hub;
    }
    // Taken once, so the hash in the profile and the policy file are made from the same text.
    const std::string policy = bootstrap.policy_text();
    NetworkProfile profile{.document_file = folder / "network-bootstrap.json",
                           .policy_file = folder / "network-bootstrap-policy.json",
                           .policy_sha256 = encoding::hex_encode_lower(crypto::sha256(policy)),
                           .cache_dir = folder / "network-bootstrap-cache"};
    // Stops at the first failure, and files already written stay behind. An empty answer therefore
    // does not mean that the folder is untouched.
    if (!write_file_atomic(profile.document_file, bootstrap.document()) ||
        !write_file_atomic(profile.policy_file, policy) ||
        !ensure_private_directory(profile.cache_dir)) {
        return std::nullopt;
    }
    return profile;
}

// Pairs each setting name with a path or the policy hash, ready to be given to the application.
// The values mean something only while the written files are unchanged.
std::vector<std::pair<std::string, std::string>> LocalServiceSet::NetworkProfile::settings() const {
    return {{"CORVANTHEL_BOOTSTRAP_DOCUMENT_FILE", document_file.string()},
            {"CORVANTHEL_BOOTSTRAP_POLICY_FILE", policy_file.string()},
            {"CORVANTHEL_BOOTSTRAP_POLICY_SHA256", policy_sha256},
            {"CORVANTHEL_BOOTSTRAP_CACHE_DIR", cache_dir.string()}};
}

ReleaseTrustFiles LocalServiceSet::release_trust_files() const {
    const auto& actor_key = intents_.actor_key().public_key();
    // The receipt key is kept as base64 text and decoded here; if that fails, an empty key is
    // passed on below rather than stopping the call.
    const auto receipt_key = encoding::base64_decode(presence_.receipt_public_key());
    const auto& route_actor_key = recovery_actor_key_.public_key();
    const auto route_receipt_key = recovery_authority_->issuer_public_key();
    // Describes the recovery route with the keys its services really use: the actor key that the
    // registry records were given and the issuer key of the recovery authority. Replacing either
    // means making the trust files again.
    const ReleaseRecoveryRoute route{
        .source_actor_realm_id = std::string(local_actor_realm),
        .actor_origin = recovery_.hub_url().serialize_origin(),
        .actor_realm_id = std::string(local_recovery_actor_realm),
        .actor_runtime_id = std::string(local_recovery_actor_runtime),
        .actor_public_key = {route_actor_key.begin(), route_actor_key.end()},
        .vidudovu_origin = recovery_.auth_url().serialize_origin(),
        .vidudovu_realm_id = std::string(local_recovery_vidudovu_realm),
        .vidudovu_runtime_id = std::string(local_recovery_vidudovu_runtime),
        .receipt_key_id = std::string(local_recovery_receipt_key_id),
        .receipt_public_key = {route_receipt_key.begin(), route_receipt_key.end()},
    };
    // The span points at the local route, so it may be used only until this call returns.
    return make_release_trust_files(
        services_.hub_url().serialize_origin(), services_.auth_url().serialize_origin(), actor_key,
        receipt_key.value_or(std::vector<std::uint8_t>{}), std::span(&route, 1), actor_runtime_id_);
}

} // namespace corvanthel::testing
