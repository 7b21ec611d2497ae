/*
 * Builds an enrollment object around a gateway signing key, a credential store and an HTTP client,
 * then uses it to turn gateway answers into a stored linked session. The load functions fetch the
 * key first and hand the result to complete, which adds the client and constructs the object. From
 * there linked_session_from_exchange checks two JSON documents and fills a session, and
 * install_linked_session_with_routing serializes a credential for that session into the store.
 * Store entries use the application id as service and an account name derived from the app
 * instance id, so both ids must stay the same between runs for earlier entries to be found.
 */
#include "corvanthel/gateway_enrollment/enrollment.hpp"

#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/linked_session/session_credential.hpp"

#include <limits>

namespace corvanthel {
namespace {

using Kind = DesktopCoreError::Kind;

DesktopCoreError enrollment_invalid_session() {
    return DesktopCoreError(Kind::InvalidStoredSession);
}

std::expected<HttpClient, DesktopCoreError> enrollment_client(const TrustRoots& trust) {
    return stall_guarded_builder().trust_roots(trust).build();
}

// A missing member and one of another type both come back as an empty string, so a caller that
// compares the result treats the two alike.
std::string string_member_or_empty(const json::Value& object, std::string_view name) {
    const json::Value* found = json::member(object, name);
    return found != nullptr && found->is_string() ? found->get<std::string>() : std::string{};
}

} // namespace

// public_key_ is computed from key before key is moved into key_. Members initialize in the order
// the class declares them, not the order written here, so public_key_ must stay declared ahead of
// key_.
DesktopLantroveGatewayEnrollment::DesktopLantroveGatewayEnrollment(
    std::string application_id, std::string app_instance_id, GatewaySigningKey key,
    CredentialStore store, HttpClient http, TrustRoots trust)
    : application_id_(std::move(application_id)), app_instance_id_(std::move(app_instance_id)),
      public_key_(gateway_public_key(key)), key_(std::move(key)), store_(std::move(store)),
      http_(std::move(http)), trust_(std::move(trust)) {}

// Takes the key still wrapped in its result so that both loaders can pass it on unchecked. A key
// error is returned before any HTTP client is built.
std::expected<DesktopLantroveGatewayEnrollment, DesktopCoreError>
DesktopLantroveGatewayEnrollment::complete(std::expected<GatewaySigningKey, DesktopCoreError> key,
                                           CredentialStore store, std::string_view application_id,
                                           std::string_view app_instance_id,
                                           const TrustRoots& trust) {
    if (!key) {
        return std::unexpected(key.error());
    }
    auto http = enrollment_client(trust);
    if (!http) {
        return std::unexpected(http.error());
    }
    return DesktopLantroveGatewayEnrollment(std::string(application_id),
                                            std::string(app_instance_id), std::move(*key),
                                            std::move(store), std::move(*http), trust);
}

std::expected<DesktopLantroveGatewayEnrollment, DesktopCoreError>
DesktopLantroveGatewayEnrollment::load_or_create(std::string_view application_id,
                                                 std::string_view app_instance_id) {
    return load_or_create_in(CredentialStore::keychain(), application_id, app_instance_id);
}

std::expected<DesktopLantroveGatewayEnrollment, DesktopCoreError>
DesktopLantroveGatewayEnrollment::load_existing(std::string_view application_id,
                                                std::string_view app_instance_id) {
    return load_existing_in(CredentialStore::keychain(), application_id, app_instance_id);
}

std::expected<DesktopLantroveGatewayEnrollment, DesktopCoreError>
DesktopLantroveGatewayEnrollment::load_or_create_in(CredentialStore store,
                                                    std::string_view application_id,
                                                    std::string_view app_instance_id,
                                                    const TrustRoots& trust) {
    // Bad ids are reported here as InvalidAlignmentBootstrap. The key lookup repeats the same test
    // but answers GatewayProofUnavailable, which is what load_existing_in callers get, since it
    // has no test of its own.
    if (!is_identifier(application_id) || !is_identifier(app_instance_id)) {
        return std::unexpected(DesktopCoreError(Kind::InvalidAlignmentBootstrap));
    }
    // The key is fetched in its own statement because store is moved into complete on the next
    // line. Inside one call the order of evaluating arguments is not fixed, so the lookup could
    // see a moved-from store.
    auto key = load_or_create_gateway_signing_key_in(store, application_id, app_instance_id);
    return complete(std::move(key), std::move(store), application_id, app_instance_id, trust);
}

std::expected<DesktopLantroveGatewayEnrollment, DesktopCoreError>
DesktopLantroveGatewayEnrollment::load_existing_in(CredentialStore store,
                                                   std::string_view application_id,
                                                   std::string_view app_instance_id,
                                                   const TrustRoots& trust) {
    auto key = load_existing_gateway_signing_key_from(store, application_id, app_instance_id);
    return complete(std::move(key), std::move(store), application_id, app_instance_id, trust);
}

std::expected<std::string, DesktopCoreError>
DesktopLantroveGatewayEnrollment::sign(std::string_view text) const {
    return key_.sign(text);
}

// Writes the instant in UTC with the shortest of 0, 3, 6 or 9 fraction digits that loses nothing.
// A remainder of 250,000,000 ns gives 3 digits, 250,000 ns gives 6 and 1 ns gives 9. The closing
// letter is then swapped for a numeric offset, so "05.250Z" ends up as "05.250+00:00".
std::string linked_at_text(rfc3339::Instant now) {
    const auto nanos = (now.time_since_epoch() % std::chrono::seconds(1)).count();
    int precision = 0;
    if (nanos != 0) {
        precision = nanos % 1'000'000 == 0 ? 3 : nanos % 1'000 == 0 ? 6 : 9;
    }
    std::string text = rfc3339::format_utc(now, precision);
    text.pop_back(); // the "Z"
    return text + "+00:00";
}

// Builds the session from three sources: ids, revision, families and expiry come from exchange,
// platform, signer and actor reference from assertion, and the app ids from this object. Any
// broken rule yields InvalidStoredSession, and the half-filled session is dropped, so callers
// never see a partial one. Nothing is stored here.
std::expected<DesktopLinkedSession, DesktopCoreError>
DesktopLantroveGatewayEnrollment::linked_session_from_exchange(const json::Value& exchange,
                                                               const json::Value& assertion,
                                                               std::string_view kind,
                                                               rfc3339::Instant now) const {
    const json::Value* identity = json::member(assertion, "targetApplicationIdentity");
    if (identity == nullptr || !identity->is_object()) {
        return std::unexpected(enrollment_invalid_session());
    }
    DesktopLinkedSession session;
    const json::Value* families = json::member(exchange, "runtimeFamilies");
    if (families == nullptr || !families->is_array()) {
        return std::unexpected(enrollment_invalid_session());
    }
    for (const json::Value& family : *families) {
        if (!family.is_string()) {
            return std::unexpected(enrollment_invalid_session());
        }
        session.runtime_families.push_back(family.get<std::string>());
    }
    // Copies a required string from exchange and leaves out untouched when the member is not
    // acceptable.
    auto take = [&](std::string_view name, std::string& out) -> bool {
        auto value = required_json_string(exchange, name);
        if (!value) {
            return false;
        }
        out = std::move(*value);
        return true;
    };
    if (!take("principalId", session.principal_id) ||
        !take("accountSpaceId", session.account_space_id)) {
        return std::unexpected(enrollment_invalid_session());
    }
    // The revision must be an integer of at least 1. Signed and unsigned JSON numbers are tested
    // separately because a negative one read as unsigned would wrap: -1 would become
    // 18446744073709551615 and pass a plain zero test. After this check the unsigned read below
    // cannot wrap.
    const json::Value* revision = json::member(exchange, "accountSpaceRevision");
    if (revision == nullptr || !revision->is_number_integer() ||
        (revision->is_number_unsigned() ? revision->get<std::uint64_t>() == 0
                                        : revision->get<std::int64_t>() <= 0)) {
        return std::unexpected(enrollment_invalid_session());
    }
    session.account_space_revision = revision->get<std::uint64_t>();
    if (!take("actorRegistrationId", session.actor_registration_id)) {
        return std::unexpected(enrollment_invalid_session());
    }
    // The actor reference is optional; without a string here actor_base_url keeps its initial
    // value. The 6 is the length of "actor:", so "actor:abc" is stored as "abc", while a reference
    // lacking that prefix is kept whole.
    if (const json::Value* actor_ref = json::member(assertion, "actorRef");
        actor_ref != nullptr && actor_ref->is_string()) {
        std::string_view ref = actor_ref->get_ref<const std::string&>();
        if (ref.starts_with("actor:")) {
            ref.remove_prefix(6);
        }
        session.actor_base_url = std::string(ref);
    }
    // An exchange that names no device, or gives a non-string, falls back to the app instance id.
    if (const json::Value* device = json::member(exchange, "deviceId");
        device != nullptr && device->is_string()) {
        session.device_id = device->get<std::string>();
    } else {
        session.device_id = app_instance_id_;
    }
    session.app_instance_id = app_instance_id_;
    session.application_id = application_id_;
    const json::Value* platform = json::member(*identity, "platform");
    const json::Value* signer = json::member(*identity, "signerIdentity");
    if (platform == nullptr || !platform->is_string() || signer == nullptr ||
        !signer->is_string()) {
        return std::unexpected(enrollment_invalid_session());
    }
    session.platform = platform->get<std::string>();
    session.signer_identity = signer->get<std::string>();
    // The bootstrap kind is recorded as the provider and also selects the assurance class. A new
    // kind needs its own branch here, as an unknown one is rejected rather than given a default
    // class.
    session.auth_provider = std::string(kind);
    if (kind == alignment_bootstrap_kind) {
        session.assurance_class = "lantrove_aligned";
    } else if (kind == device_account_bootstrap_kind) {
        session.assurance_class = "device_account_linked";
    } else {
        return std::unexpected(enrollment_invalid_session());
    }
    session.linked_at = linked_at_text(now);
    if (!take("expiresAt", session.expires_at)) {
        return std::unexpected(enrollment_invalid_session());
    }
    session.contract = std::string(linked_session_contract);
    // An empty family list fails as well; without this start value the loop would have nothing to
    // refuse and would let it through.
    bool families_ok = !session.runtime_families.empty();
    for (const auto& family : session.runtime_families) {
        families_ok = families_ok && is_identifier(family);
    }
    // The earlier steps proved only presence and type; this one checks the form of the ids. It
    // also ties the assertion to this application: an applicationId other than application_id_ is
    // refused, so an answer issued for another application cannot become a session here.
    if (!is_identifier(session.principal_id) || !is_identifier(session.actor_registration_id) ||
        !is_account_space_identifier(session.account_space_id) ||
        string_member_or_empty(*identity, "applicationId") != application_id_ || !families_ok) {
        return std::unexpected(enrollment_invalid_session());
    }
    return session;
}

// The credential is built and serialized before the store is touched, so a failure in either step
// leaves the stored entry as it was. Only a failed write is reported as SessionStorageFailed; an
// error from building the credential is passed on unchanged.
std::expected<void, DesktopCoreError>
DesktopLantroveGatewayEnrollment::install_linked_session_with_routing(
    std::string_view access_token, std::optional<std::string_view> routing_attestation,
    const DesktopLinkedSession& session, rfc3339::Instant now) const {
    auto credential = DesktopInstalledSessionCredential::new_with_routing(
        access_token, routing_attestation, session, now);
    if (!credential) {
        return std::unexpected(credential.error());
    }
    auto text = credential->serialize();
    if (!text) {
        return std::unexpected(DesktopCoreError::invalid_actor_hub_contract(
            "session credential text is not valid UTF-8"));
    }
    if (!store_.set_validated(application_id_, linked_session_account(app_instance_id_),
                              std::move(*text))) {
        return std::unexpected(DesktopCoreError(Kind::SessionStorageFailed));
    }
    return {};
}

// Keeps the id under its own prefixed account, apart from the linked session entry for the same
// app instance. source_absent_credential_id must use the same prefix and instance id to find it.
std::expected<void, DesktopCoreError>
DesktopLantroveGatewayEnrollment::remember_source_absent_credential_id(
    std::string_view credential_id) const {
    if (!is_identifier(credential_id)) {
        return std::unexpected(enrollment_invalid_session());
    }
    return store_.set_validated(application_id_,
                                std::string(source_absent_credential_id_prefix) + app_instance_id_,
                                crypto::SecureBuffer(credential_id));
}

std::expected<std::string, DesktopCoreError>
DesktopLantroveGatewayEnrollment::source_absent_credential_id() const {
    auto stored = store_.get(application_id_,
                             std::string(source_absent_credential_id_prefix) + app_instance_id_);
    // The id is checked again on reading, since the entry may have changed since it was written. A
    // missing entry, a failed read and a malformed id all give the same error, so callers cannot
    // tell them apart.
    if (!stored || !is_identifier(stored->view())) {
        return std::unexpected(enrollment_invalid_session());
    }
    return std::string(stored->view());
}

} // namespace corvanthel
