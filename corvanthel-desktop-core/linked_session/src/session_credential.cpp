/*
 * Packs a bearer token, its optional routing attestation and a linked session into one stored
 * credential, and unpacks it again. Building and decoding both check the token pair, but only
 * building checks the session's binding and expiry as well. After decoding, that is left to the
 * loader, which has the verified identity and the time. The loader fetches the stored text,
 * decodes it, clears it and then checks the session. Only the session is handed back, without the
 * token.
 */
#include "corvanthel/linked_session/session_credential.hpp"

#include "corvanthel/linked_session/native_routing.hpp"

#include <algorithm>
#include <utility>

namespace corvanthel {

namespace {

DesktopCoreError credential_invalid_session() {
    return DesktopCoreError(DesktopCoreError::Kind::InvalidStoredSession);
}

// One unknown key makes the whole credential invalid. A new member must therefore be added here as
// well as in decode and serialize, or credentials that contain it can't be loaded.
bool only_known_members(const json::Value& object) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::string& key = it.key();
        if (key != "contract" && key != "accessToken" && key != "routingAttestation" &&
            key != "session") {
            return false;
        }
    }
    return true;
}

} // namespace

// The instance id is part of the account name, so each app instance has its own entry under the
// same application id.
std::string linked_session_account(std::string_view app_instance_id) {
    std::string account(linked_session_account_prefix);
    account += app_instance_id;
    return account;
}

std::expected<DesktopInstalledSessionCredential, DesktopCoreError>
DesktopInstalledSessionCredential::new_with_routing(std::string_view access_token,
                                                    std::optional<std::string_view> attestation,
                                                    const DesktopLinkedSession& session,
                                                    rfc3339::Instant now) {
    if (auto valid = validate_native_bearer(access_token, attestation); !valid) {
        return std::unexpected(valid.error());
    }
    // Built from the session itself, so the identity comparisons hold by construction. The call
    // still tests the contract, the provider and assurance pair, the identifiers, the runtime
    // families, the expiry format and the base URL.
    const VerifiedApplicationIdentity own{session.platform, session.application_id,
                                          session.signer_identity};
    if (auto bound =
            session.validate_binding_for(session.application_id, session.app_instance_id, own);
        !bound) {
        return std::unexpected(bound.error());
    }
    if (auto live = session.check_expiry(now); !live) {
        return std::unexpected(live.error());
    }

    DesktopInstalledSessionCredential credential;
    credential.access_token_ = crypto::SecureBuffer(access_token);
    if (attestation) {
        credential.routing_attestation_ = std::string(*attestation);
    }
    credential.session_ = session;
    return credential;
}

std::expected<DesktopInstalledSessionCredential, DesktopCoreError>
DesktopInstalledSessionCredential::decode(std::string_view text) {
    // With duplicates refused, a text that holds two "accessToken" keys fails here, so there is no
    // question of which one counts.
    auto parsed = json::parse_secret(text, {.duplicates = json::Duplicates::Refuse});
    if (!parsed) {
        return std::unexpected(credential_invalid_session());
    }
    // The first star unwraps the result and the second reaches the value inside its holder. The
    // reference and the pointers below are valid only while parsed lives.
    const json::Value& object = **parsed;
    if (!object.is_object() || !only_known_members(object)) {
        return std::unexpected(credential_invalid_session());
    }

    const json::Value* contract = json::member(object, "contract");
    const json::Value* token = json::member(object, "accessToken");
    const json::Value* session = json::member(object, "session");
    const json::Value* attestation = json::member(object, "routingAttestation");
    // The null tests stand before the type tests because the pointers are dereferenced there. A
    // missing attestation is fine, but one of another type is not. The session's type is left to
    // read_linked_session, which refuses anything but an object.
    if (contract == nullptr || token == nullptr || session == nullptr || !contract->is_string() ||
        !token->is_string() || (attestation != nullptr && !attestation->is_string())) {
        return std::unexpected(credential_invalid_session());
    }
    // The detailed JSON error is replaced by the general one for invalid stored sessions.
    auto read_session = read_linked_session(*session);
    if (!read_session) {
        return std::unexpected(credential_invalid_session());
    }

    if (contract->get_ref<const std::string&>() != installed_session_credential_contract) {
        return std::unexpected(credential_invalid_session());
    }
    const std::string& token_text = token->get_ref<const std::string&>();
    std::optional<std::string_view> attestation_text;
    if (attestation != nullptr) {
        // Only a view into the parsed value; the credential takes its own copy below, before
        // parsed is destroyed.
        attestation_text = attestation->get_ref<const std::string&>();
    }
    if (auto valid = validate_native_bearer(token_text, attestation_text); !valid) {
        return std::unexpected(valid.error());
    }

    DesktopInstalledSessionCredential credential;
    credential.access_token_ = crypto::SecureBuffer(std::string_view(token_text));
    if (attestation_text) {
        credential.routing_attestation_ = std::string(*attestation_text);
    }
    credential.session_ = std::move(*read_session);
    return credential;
}

std::expected<crypto::SecureBuffer, DesktopCoreError>
DesktopInstalledSessionCredential::serialize() const {
    // Assembled piece by piece so the token is only ever copied into the
    // zeroising buffer; its alphabet needs no JSON escaping.
    auto session_text = json::write_compact(write_linked_session(session_));
    // The session text is made before the buffer is filled, so a failure here happens before the
    // token has been copied.
    if (!session_text) {
        return std::unexpected(credential_invalid_session());
    }
    crypto::SecureBuffer out;
    out.append(std::string_view(R"({"contract":)"));
    out.append(json::Value(std::string(installed_session_credential_contract)).dump());
    out.append(std::string_view(R"(,"accessToken":")"));
    out.append(access_token_.view());
    out.append(std::string_view("\""));
    // The attestation is JSON text itself, so it has to be escaped as a string: {"a":1} is written
    // as "{\"a\":1}". When there is none, the key is left out, because decode refuses a value that
    // isn't a string.
    if (routing_attestation_) {
        auto attestation_text = json::write_compact(json::Value(*routing_attestation_));
        if (!attestation_text) {
            return std::unexpected(credential_invalid_session());
        }
        out.append(std::string_view(R"(,"routingAttestation":)"));
        out.append(*attestation_text);
    }
    out.append(std::string_view(R"(,"session":)"));
    out.append(*session_text);
    out.append(std::string_view("}"));
    return out;
}

// The view points into this credential and must not outlive it.
std::optional<std::string_view> DesktopInstalledSessionCredential::routing_attestation() const {
    if (!routing_attestation_) {
        return std::nullopt;
    }
    return std::string_view(*routing_attestation_);
}

std::expected<DesktopLinkedSession, DesktopCoreError>
load_linked_session_from_store(const CredentialStore& store, std::string_view application_id,
                               std::string_view app_instance_id,
                               const VerifiedApplicationIdentity& verified, rfc3339::Instant now) {
    auto stored = store.get(application_id, linked_session_account(app_instance_id));
    if (!stored) {
        // Gives the same error kind as an expired session, while damaged text gives the one for an
        // invalid stored session.
        return std::unexpected(DesktopCoreError(DesktopCoreError::Kind::ActorAccountRequired));
    }
    auto credential = DesktopInstalledSessionCredential::decode(stored->view());
    // Cleared before the result is tested, so the text is wiped on both paths. The decoded
    // credential has its own copies.
    stored->clear();
    if (!credential) {
        return std::unexpected(credential.error());
    }
    const DesktopLinkedSession& session = credential->session();
    // Here the ids and the identity come from the caller, so a credential made for another
    // application or instance is refused, even if it is consistent in itself.
    if (auto bound = session.validate_binding_for(application_id, app_instance_id, verified);
        !bound) {
        return std::unexpected(bound.error());
    }
    if (auto live = session.check_expiry(now); !live) {
        return std::unexpected(live.error());
    }
    // Copies the session out, since the credential it belongs to is destroyed on return.
    return session;
}

std::expected<DesktopLinkedSession, DesktopCoreError>
load_linked_session(std::string_view application_id, std::string_view app_instance_id,
                    const VerifiedApplicationIdentity& verified) {
    return load_linked_session_from_store(CredentialStore::keychain(), application_id,
                                          app_instance_id, verified);
}

} // namespace corvanthel
