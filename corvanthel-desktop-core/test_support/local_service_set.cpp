/*
 * Joins the local fakes around one shared record of linked sessions. Hooks on the auth host's
 * answers write each session into the record, and the lookup handed to the fakes reads it back by
 * app instance id, so an instance is unknown to them until a session was issued for it. The hooks
 * and the lookup share ownership of the record, while some callbacks capture the set itself and so
 * depend on it staying in place.
 */
#include "local_service_set.hpp"

#include "corvanthel/foundation/encoding.hpp"

#include "vidudovu_roads.hpp"

#include <map>
#include <mutex>

namespace corvanthel::testing {

// The sessions the auth host issued during this run through the device-native
// and the browser roads, so that the application can refresh them, and every
// fake knows the app instance behind a request.
class LocalServiceSet::Linked {
  public:
    // Files one session under two keys: what a refresh needs under the actor registration id, and
    // the context under the app instance id. One lock covers both writes, so a reader cannot find
    // the new context without its refresh entry. A later session with the same key replaces the
    // earlier entry.
    void remember(const DeviceNativeSessionBootstrap& a) {
        std::lock_guard lock(mutex_);
        refreshable_[a.actor_registration_id] = {{"deviceId", a.device_id},
                                                 {"accountSpaceId", a.account_space_id},
                                                 {"accountSpaceRevision", a.account_space_revision},
                                                 {"assuranceClass", a.assurance_class},
                                                 {"runtimeFamilies", a.runtime_families}};
        contexts_[a.app_instance_id] = {.principal_id = a.principal_id,
                                        .account_space_id = a.account_space_id,
                                        .actor_registration_id = a.actor_registration_id,
                                        .app_instance_id = a.app_instance_id,
                                        .platform = a.platform,
                                        .application_id = a.application_id,
                                        .signer_identity = a.signer_identity,
                                        .account_space_revision = a.account_space_revision};
    }
    // A session of the browser road, kept the same way.
    void remember_browser(const json::Value& a) {
        // Turns the browser answer into the device-native record so that both roads share one way
        // of storing. A missing revision becomes 0 and missing runtime families become an empty
        // list.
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
        // remember() takes the lock itself; mutex_ is not recursive, so it must not be held here.
        remember(kept);
    }
    std::optional<json::Value> refreshable(const std::string& registration) const {
        std::lock_guard lock(mutex_);
        auto found = refreshable_.find(registration);
        // Hands out a copy made under the lock, which stays valid when another thread later
        // replaces the entry.
        return found == refreshable_.end() ? std::nullopt : std::optional(found->second);
    }
    // The device the instance's linked session names.
    std::optional<std::string> device(std::string_view app_instance_id) const {
        // Goes in two steps, from the app instance to its actor registration and from there to the
        // device. If one instance is linked first as registration A and then as B, both refresh
        // entries remain, but the context names B, so B's device is returned.
        std::lock_guard lock(mutex_);
        auto found = contexts_.find(std::string(app_instance_id));
        if (found == contexts_.end()) {
            return std::nullopt;
        }
        auto kept = refreshable_.find(found->second.actor_registration_id);
        if (kept == refreshable_.end()) {
            return std::nullopt;
        }
        return text_member(kept->second, "deviceId");
    }
    std::optional<ActorAppContext> context(std::string_view app_instance_id) const {
        std::lock_guard lock(mutex_);
        auto found = contexts_.find(std::string(app_instance_id));
        return found == contexts_.end() ? std::nullopt : std::optional(found->second);
    }

  private:
    // Guards both maps; mutable so that the const lookups can lock it.
    mutable std::mutex mutex_;
    // Keyed by actor registration id.
    std::map<std::string, json::Value> refreshable_;
    // Keyed by app instance id; each context names the registration that leads into refreshable_.
    std::map<std::string, ActorAppContext> contexts_;
};

// Members are initialised in the order the class declares them, not the order written here.
// services_, linked_ and lookup_ have to stay declared ahead of the fakes, because the lookup
// copies linked_ and the fakes receive the lookup; activations_ and intents_ likewise come before
// hosts_.
LocalServiceSet::LocalServiceSet()
    : linked_(std::make_shared<Linked>()),
      lookup_([linked = linked_](std::string_view id) { return linked->context(id); }),
      device_accounts_(services_, lookup_), accounts_(services_), presence_(services_),
      activations_(services_, std::string(local_actor_realm), lookup_),
      intents_(services_, lookup_, std::string(local_actor_realm), std::string(local_actor_key_id)),
      hosts_(services_, lookup_, activations_, intents_), registrations_(services_, lookup_),
      alignments_(services_), web_signins_(services_, intents_, std::string(local_actor_realm)),
      private_objects_(
          services_, lookup_,
          [this](std::string_view principal) { return accounts_.persona_ids(principal); }),
      home_natives_(services_, lookup_), broker_requests_(services_, lookup_),
      enrollments_(services_, lookup_),
      fresh_identity_(services_, lookup_, intents_, [this](const ActorAppContext& context) {
          return hosts_.device_account_id(context.app_instance_id);
      }) {
    // The hook gets the answer by mutable reference but only reads it, so recording leaves the
    // answer unchanged.
    services_.edit_session_answers(
        [linked = linked_](DeviceNativeSessionBootstrap& answer) { linked->remember(answer); });
    services_.roads().edit_browser_answers(
        [linked = linked_](json::Value& answer) { linked->remember_browser(answer); });
    // Lets a refresh find what was kept under its registration; an unknown registration gives
    // nullopt.
    services_.roads().set_refreshable_lookup([linked = linked_](const std::string& registration) {
        return linked->refreshable(registration);
    });
    accounts_.keep_accounts_per_principal();
    // A receipt names the installation by the key its session was linked with.
    presence_.set_account_lookup(
        [linked = linked_](const IssuedSession& session) -> std::optional<PresenceReceiptAccount> {
            // The instance must be linked, and its latest session must belong to the same
            // principal. If principal P linked the instance and Q linked it afterwards, a session
            // of P gets no receipt account. The public key is taken from the session because the
            // record does not keep it.
            auto context = linked->context(session.app_instance_id);
            if (!context || context->principal_id != session.principal_id) {
                return std::nullopt;
            }
            return PresenceReceiptAccount{
                context->principal_id,    context->actor_registration_id,
                context->platform,        context->application_id,
                context->app_instance_id, session.app_instance_public_key};
        });
    // alignments_ was built from services_ alone, so it receives the lookup here.
    alignments_.serve_creation(lookup_);
    // remember() puts no device id into the context, so the hosts need this separate way to ask
    // for it.
    hosts_.set_session_devices([linked = linked_](std::string_view app_instance_id) {
        return linked->device(app_instance_id);
    });
}

// Members are destroyed in reverse order of declaration, so the fakes go before the lookup, the
// record and the services they were built on.
LocalServiceSet::~LocalServiceSet() = default;

std::optional<ActorAppContext> LocalServiceSet::linked(std::string_view app_instance_id) const {
    // Reads the same record the fakes consult, so a test sees the context they work with.
    return linked_->context(app_instance_id);
}

ReleaseTrustFiles LocalServiceSet::release_trust_files() const {
    const auto& actor_key = intents_.actor_key().public_key();
    // The receipt key arrives as Base64 text, while the trust files take raw bytes. Text that does
    // not decode is passed on as an empty key.
    const auto receipt_key = encoding::base64_decode(presence_.receipt_public_key());
    return make_release_trust_files(services_.hub_url().serialize_origin(),
                                    services_.auth_url().serialize_origin(), actor_key,
                                    receipt_key.value_or(std::vector<std::uint8_t>{}));
}

} // namespace corvanthel::testing
