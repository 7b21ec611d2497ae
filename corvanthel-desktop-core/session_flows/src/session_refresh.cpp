/*
 * Renews a linked session by proving possession of the device key, either at its present actor hub
 * or while moving it to another one. refresh_with_work() drives the exchange: it sends a scope
 * with admission work, receives a challenge, signs a proof tied to that scope, and checks the
 * answer field by field before anything is stored. It reaches local state through two callbacks,
 * recheck and commit, which refresh_from_store() builds over the credential store and the account
 * list. Recheck runs between the stages, so a session that changes midway is not overwritten. The
 * session_refresh functions at the end supply the keychain as the store.
 */
#include "corvanthel/session_flows/session_refresh.hpp"

#include "corvanthel/actor_hub/session_bearer.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/url.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/linked_session/native_routing.hpp"
#include "corvanthel/linked_session/session_credential.hpp"
#include "corvanthel/session_flows/method_removal.hpp"

#include <algorithm>

namespace corvanthel {
namespace {

using Kind = DesktopCoreError::Kind;

// The common answer to a failed check here, whether the stored session, the challenge or the
// server's reply was at fault.
DesktopCoreError refresh_invalid_session() {
    return DesktopCoreError(Kind::InvalidStoredSession);
}

} // namespace

// Picks the five fields that describe the device and app instance, leaving out principal,
// registration and hub. The admission work is computed over these.
DeviceNativeScope SessionRefreshScope::device_scope() const {
    return {platform, application_id, signer_identity, app_instance_id, app_instance_public_key};
}

// Parses the URL and strips every slash at the end, so spellings that differ only there give one
// text. The scope and the refreshed session both store this form, while comparisons between hubs
// use the href of parsed URLs.
std::expected<std::string, DesktopCoreError> normalized_actor_base_url(std::string_view url) {
    auto parsed = Url::parse(url);
    if (!parsed) {
        return std::unexpected(refresh_invalid_session());
    }
    std::string text = parsed->href();
    while (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

// The session doesn't supply the public key, so the caller passes it in from the enrollment. Fails
// only when the actor URL can't be parsed.
std::expected<SessionRefreshScope, DesktopCoreError>
refresh_scope(const DesktopLinkedSession& session, std::string_view app_instance_public_key) {
    auto actor = normalized_actor_base_url(session.actor_base_url);
    if (!actor) {
        return std::unexpected(actor.error());
    }
    return SessionRefreshScope{session.platform,
                               session.application_id,
                               session.signer_identity,
                               session.app_instance_id,
                               std::string(app_instance_public_key),
                               session.principal_id,
                               session.actor_registration_id,
                               std::move(*actor)};
}

// Writes the scope in a fixed member order. The digest is taken over this exact text, so
// reordering or renaming a member changes the digest and the server's challenge would no longer
// match.
std::expected<std::string, json::JsonError> write_refresh_scope(const SessionRefreshScope& scope) {
    json::OrderedValue value = json::OrderedValue::object();
    value["platform"] = scope.platform;
    value["applicationId"] = scope.application_id;
    value["signerIdentity"] = scope.signer_identity;
    value["appInstanceId"] = scope.app_instance_id;
    value["appInstancePublicKey"] = scope.app_instance_public_key;
    value["principalId"] = scope.principal_id;
    value["actorRegistrationId"] = scope.actor_registration_id;
    value["actorBaseUrl"] = scope.actor_base_url;
    return json::write_compact(value);
}

// The same eight members as write_refresh_scope(), as a value to place inside the challenge
// request. The two lists must stay alike, or the scope sent would differ from the scope hashed.
json::Value refresh_scope_value(const SessionRefreshScope& scope) {
    return {{"platform", scope.platform},
            {"applicationId", scope.application_id},
            {"signerIdentity", scope.signer_identity},
            {"appInstanceId", scope.app_instance_id},
            {"appInstancePublicKey", scope.app_instance_public_key},
            {"principalId", scope.principal_id},
            {"actorRegistrationId", scope.actor_registration_id},
            {"actorBaseUrl", scope.actor_base_url}};
}

// Hashes the compact text of the scope. The result is used twice: to recognise the challenge as an
// answer to this scope, and as a line of the signed proof.
std::expected<std::string, DesktopCoreError>
refresh_scope_digest(const SessionRefreshScope& scope) {
    auto text = write_refresh_scope(scope);
    if (!text) {
        return std::unexpected(DesktopCoreError::invalid_actor_hub_contract(text.error().message));
    }
    return sha256_reference(*text);
}

// Checks the challenge completely and only then returns the text to sign, so a caller can't get a
// proof for a challenge that failed.
std::expected<std::string, DesktopCoreError>
refresh_proof(const DeviceNativeChallenge& c, std::string_view scope_digest, rfc3339::Instant now) {
    using encoding::Base64Alphabet;
    using encoding::Padding;
    const auto expires = rfc3339::parse(c.expires_at);
    const auto nonce = encoding::base64_decode(c.nonce, Base64Alphabet::UrlSafe, Padding::Unpadded);
    // Settles first that the expiry and nonce could be read, because the next condition
    // dereferences both.
    if (!expires || !nonce || c.contract_family != refresh_challenge_family ||
        c.contract_version != "1") {
        return std::unexpected(refresh_invalid_session());
    }
    const auto parts = split_at_dots(c.challenge_id);
    // The id must have the form dnrf1.payload.tail, with at least 32 characters in the middle and
    // exactly 43 at the end; the part count is tested before the indexes are used. The nonce must
    // be 32 bytes, which take 43 characters without padding, and must encode back to the same
    // text. The digest comparison refuses a challenge made for another scope.
    if (parts.size() != 3 || parts[0] != "dnrf1" || c.challenge_id.size() > 8192 ||
        parts[1].size() < 32 || parts[2].size() != 43 || !is_base64url_text(parts[1]) ||
        !is_base64url_text(parts[2]) || nonce->size() != 32 ||
        encoding::base64_encode(*nonce, Base64Alphabet::UrlSafe, Padding::Unpadded) != c.nonce ||
        c.request_method != "POST" || c.request_path != refresh_complete_path ||
        c.request_body_sha256 != scope_digest ||
        !rfc3339::expires_within(expires->instant, now, refresh_challenge_horizon)) {
        return std::unexpected(refresh_invalid_session());
    }
    // Six lines, each ended by a newline: contract, POST, path, challenge id, scope digest and
    // nonce. The signature covers these bytes, so neither the order nor the final newline may
    // change.
    std::string text(refresh_proof_contract);
    text += "\nPOST\n";
    text += refresh_complete_path;
    text += '\n';
    text += c.challenge_id;
    text += '\n';
    text += scope_digest;
    text += '\n';
    text += c.nonce;
    text += '\n';
    return text;
}

namespace {

DesktopCoreError presence_refused() {
    return DesktopCoreError::host_presence_unavailable("lantrove_presence_enrollment_rejected");
}

// A 2xx answer of at most 16,384 bytes of JSON.
std::expected<json::Value, DesktopCoreError> post_refresh(const HttpClient& http, Url url,
                                                          const json::Value& body) {
    // Used for both requests of the exchange. The body is written before anything is sent, so a
    // value that can't be written costs no request.
    auto text = json::write_compact(body);
    if (!text) {
        return std::unexpected(DesktopCoreError::invalid_actor_hub_contract(text.error().message));
    }
    auto reply = http.send({.method = "POST",
                            .url = std::move(url),
                            .headers = {{"content-type", "application/json"}},
                            .body = std::move(*text)});
    if (!reply) {
        return std::unexpected(reply.error());
    }
    // Redirects count as refusals too: 299 passes and 300 does not. The body of a refused answer
    // is not read.
    if (reply->status() < 200 || reply->status() > 299) {
        return std::unexpected(presence_refused());
    }
    auto bytes = bounded_response_bytes(std::move(*reply), refresh_answer_limit);
    if (!bytes) {
        // A request that failed while the body was being read keeps its own error; any other
        // reading failure becomes the general refusal.
        return std::unexpected(bytes.error().kind() == Kind::ActorHubRequestFailed
                                   ? bytes.error()
                                   : presence_refused());
    }
    // The answer carries the new bearer token: read without the library's lexer.
    auto value = json::parse_secret(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    // Wiped before the result is looked at, so the raw bytes are cleared even when parsing failed.
    crypto::wipe(*bytes);
    if (!value) {
        return std::unexpected(presence_refused());
    }
    return std::move(**value);
}

// Compares the answer with the session being refreshed. Moving means that a target hub was given,
// and it changes what may differ: the registration and assurance class follow other rules, and the
// account space must stay the same.
std::expected<void, DesktopCoreError>
check_answer(const DeviceNativeSessionBootstrap& a, const DesktopLinkedSession& session,
             const DesktopLantroveGatewayEnrollment& enrollment, bool moving,
             rfc3339::Instant now) {
    const auto expires = rfc3339::parse(a.expires_at);
    // A refresh in place must keep the registration id. A move may bring a new one, which still
    // has to be a well-formed identifier.
    const bool registration_ok =
        is_identifier(a.actor_registration_id) &&
        (moving || a.actor_registration_id == session.actor_registration_id);
    // A move must report the readmitted class, while a refresh in place must repeat the class the
    // session already has.
    const bool assurance_ok = moving ? a.assurance_class == "device_key_current_writer_readmitted"
                                     : a.assurance_class == session.assurance_class;
    // Within one space the revision may not go back: a session at 7 accepts 7 or 8 but not 6. A
    // different space is accepted only without a move, and its revision is then not compared,
    // since the two count separate spaces.
    const bool same_space = a.account_space_id == session.account_space_id;
    const bool space_ok =
        same_space ? a.account_space_revision >= session.account_space_revision : !moving;
    // Identity, platform and runtime families must be exactly those of the session, and an answer
    // that grants lantrove authority is refused. The expiry must lie after now and no further
    // ahead than the horizon; an expiry equal to now fails.
    if (a.contract_family != "vidudovu-device-native-session-refresh" ||
        a.contract_version != "1" || a.principal_id != session.principal_id || !registration_ok ||
        a.device_id != session.device_id || a.app_instance_id != session.app_instance_id ||
        a.application_id != session.application_id || a.platform != session.platform ||
        a.signer_identity != session.signer_identity || !assurance_ok ||
        a.runtime_families != session.runtime_families || a.lantrove_authority_granted ||
        !a.valid_presence_metadata(enrollment.public_key(), now) || !expires ||
        !(expires->instant > now) || expires->instant > now + refresh_answer_horizon || !space_ok) {
        return std::unexpected(refresh_invalid_session());
    }
    return {};
}

} // namespace

// Decides which sessions this flow may renew at all. Each of the two known application ids is tied
// to one runtime family, and the session must hold that family and no other. The family is not
// always the last part of the id, so it can't be derived from it. An unknown id is never
// renewable.
bool renewable_account_session(const DesktopLinkedSession& session) {
    std::string_view family;
    if (session.application_id == "com.tessiverde.desktop.corvanthel") {
        family = "home";
    } else if (session.application_id == "com.tessiverde.desktop.palavorin") {
        family = "palavorin";
    } else {
        return false;
    }
    return (session.auth_provider == "desktop_browser_authorization" ||
            session.auth_provider == "device_native") &&
           (session.assurance_class == "device_key_unattested_desktop" ||
            session.assurance_class == "device_key_current_writer_readmitted") &&
           session.runtime_families.size() == 1 && session.runtime_families[0] == family;
}

// Reads the session from the store and returns it only if it is bound to the given application,
// instance and identity, and is of a renewable kind.
std::expected<DesktopLinkedSession, DesktopCoreError>
refreshable_session_from_store(const CredentialStore& store, std::string_view application_id,
                               std::string_view app_instance_id,
                               const VerifiedApplicationIdentity& identity) {
    auto stored = store.get(application_id, linked_session_account(app_instance_id));
    if (!stored) {
        return std::unexpected(refresh_invalid_session());
    }
    auto credential = DesktopInstalledSessionCredential::decode(stored->view());
    // Cleared as soon as decoding is done, on success and failure alike. The view must not be used
    // after this point.
    stored->clear();
    if (!credential) {
        return std::unexpected(credential.error());
    }
    const DesktopLinkedSession& session = credential->session();
    if (auto bound = session.validate_binding_for(application_id, app_instance_id, identity);
        !bound) {
        return std::unexpected(bound.error());
    }
    if (!renewable_account_session(session)) {
        return std::unexpected(refresh_invalid_session());
    }
    // Returns a copy, because the reference points into the credential, which ends with this
    // function.
    return session;
}

// Runs the whole exchange and returns the new session only after commit has succeeded. An empty
// target refreshes at the session's own hub; a target moves the session there. All local checks
// come before the first request.
std::expected<DesktopLinkedSession, DesktopCoreError>
refresh_with_work(const Url& vidudovu_url, const DesktopLinkedSession& session,
                  const DesktopLantroveGatewayEnrollment& enrollment,
                  const std::optional<Url>& target, const SessionRefreshSteps& steps) {
    if (auto origin = validate_vidudovu_origin(vidudovu_url); !origin) {
        return std::unexpected(origin.error());
    }
    auto current = Url::parse(session.actor_base_url);
    if (!current) {
        return std::unexpected(refresh_invalid_session());
    }
    if (auto origin = validate_vidudovu_origin(*current); !origin) {
        return std::unexpected(origin.error());
    }
    // With a target, everything the server says about the hub is held against that target;
    // otherwise against the present hub.
    const Url& destination = target ? *target : *current;
    if (auto origin = validate_vidudovu_origin(destination); !origin) {
        return std::unexpected(origin.error());
    }
    // A move to the hub the session already uses is refused, not treated as a plain refresh.
    if (target && target->href() == current->href()) {
        return std::unexpected(refresh_invalid_session());
    }
    const VerifiedApplicationIdentity identity{session.platform, session.application_id,
                                               session.signer_identity};
    // The session must belong to the same application and instance as the key that will sign for
    // it.
    if (auto bound = session.validate_binding_for(enrollment.application_id(),
                                                  enrollment.app_instance_id(), identity);
        !bound) {
        return std::unexpected(bound.error());
    }
    if (!renewable_account_session(session) ||
        (session.platform != "macos" && session.platform != "linux" &&
         session.platform != "windows")) {
        return std::unexpected(refresh_invalid_session());
    }
    // First of four rechecks here: before the scope is built, after the admission work, before
    // signing, and before the commit. Each one covers changes made during the stage before it.
    if (auto same = steps.recheck(); !same) {
        return std::unexpected(same.error());
    }
    auto scope = refresh_scope(session, enrollment.public_key());
    if (!scope) {
        return std::unexpected(scope.error());
    }
    auto digest = refresh_scope_digest(*scope);
    if (!digest) {
        return std::unexpected(digest.error());
    }
    auto work = device_native_desktop_admission_work(scope->device_scope());
    if (!work) {
        return std::unexpected(work.error());
    }
    if (auto same = steps.recheck(); !same) {
        return std::unexpected(same.error());
    }
    auto http = HttpClientBuilder(std::chrono::seconds(20)).trust_roots(enrollment.trust()).build();
    if (!http) {
        return std::unexpected(http.error());
    }
    // Both paths are resolved against the account service URL, not against the actor hub, which
    // only appears inside the scope and the answer.
    auto challenge_url = Url::parse(refresh_challenge_path, &vidudovu_url);
    if (!challenge_url) {
        return std::unexpected(refresh_invalid_session());
    }
    const json::Value challenge_request = {
        {"admissionWork", admission_work_value(*work)},
        {"contractFamily", "vidudovu-device-native-session-refresh-challenge-request"},
        {"contractVersion", "1"},
        {"scope", refresh_scope_value(*scope)}};
    auto challenge_answer = post_refresh(*http, std::move(*challenge_url), challenge_request);
    if (!challenge_answer) {
        return std::unexpected(challenge_answer.error());
    }
    auto challenge = read_device_native_challenge(*challenge_answer);
    if (!challenge) {
        return std::unexpected(refresh_invalid_session());
    }
    // The challenge request may have taken a while; nothing is signed for a session that changed
    // in the meantime.
    if (auto same = steps.recheck(); !same) {
        return std::unexpected(same.error());
    }
    // Takes the digest computed from our own scope, not one from the answer, so the challenge has
    // to match what was sent.
    auto proof = refresh_proof(*challenge, *digest);
    if (!proof) {
        return std::unexpected(proof.error());
    }
    auto complete_url = Url::parse(refresh_complete_path, &vidudovu_url);
    if (!complete_url) {
        return std::unexpected(refresh_invalid_session());
    }
    auto signature = enrollment.sign(*proof);
    if (!signature) {
        return std::unexpected(signature.error());
    }
    // The scope is not sent a second time. It is covered by the signature, since its digest is a
    // line of the signed text.
    auto answer =
        post_refresh(*http, std::move(*complete_url),
                     {{"appInstanceProofSignature", *signature},
                      {"challengeId", challenge->challenge_id},
                      {"contractFamily", "vidudovu-device-native-session-refresh-complete-request"},
                      {"contractVersion", "1"}});
    if (!answer) {
        return std::unexpected(answer.error());
    }
    // An answer that is not an object gets the end iterator and is refused by the next test.
    auto actor = answer->is_object() ? answer->find("actorBaseUrl") : answer->end();
    if (actor == answer->end() || !actor->is_string()) {
        return std::unexpected(refresh_invalid_session());
    }
    const auto answered_actor = Url::parse(actor->get_ref<const std::string&>());
    // The server must name exactly the hub this refresh was meant for: the present one, or the
    // target of a move.
    if (!answered_actor || answered_actor->href() != destination.href()) {
        return std::unexpected(refresh_invalid_session());
    }
    // The hub address has been dealt with, so the reader gets the answer without it. The iterator
    // is invalid after the erase.
    answer->erase(actor);
    auto bootstrap = read_device_native_session_bootstrap(*answer);
    // The reader has made its own copy by now, so the one in the JSON value is wiped. This comes
    // before the result is tested, so a failed read clears it as well.
    if (auto token = answer->find("accessToken"); token != answer->end() && token->is_string()) {
        crypto::wipe(token->get_ref<std::string&>());
    }
    if (!bootstrap) {
        return std::unexpected(refresh_invalid_session());
    }
    // Wipes the remaining copy of the token on every way out from here, early errors included. It
    // is declared after the bootstrap and so is destroyed before it, while the string still
    // exists.
    struct TokenWipe {
        std::string& token;
        ~TokenWipe() { crypto::wipe(token); }
    } token_wipe{bootstrap->access_token};
    const DeviceNativeSessionBootstrap& a = *bootstrap;
    // Read once and used for both the answer check and the final validation, so the two can't
    // disagree about whether the session has expired.
    const rfc3339::Instant now = current_instant();
    if (auto checked = check_answer(a, session, enrollment, target.has_value(), now); !checked) {
        return std::unexpected(checked.error());
    }
    auto actor_base = normalized_actor_base_url(destination.href());
    if (!actor_base) {
        return std::unexpected(actor_base.error());
    }
    // Starts from the old session and replaces six fields. The identity fields need no copying,
    // because check_answer() has just required them to be equal.
    DesktopLinkedSession refreshed = session;
    refreshed.account_space_id = a.account_space_id;
    refreshed.account_space_revision = a.account_space_revision;
    refreshed.actor_registration_id = a.actor_registration_id;
    refreshed.actor_base_url = std::move(*actor_base);
    refreshed.assurance_class = a.assurance_class;
    refreshed.expires_at = a.expires_at;
    // The merged session is validated as a whole, including its time limits, since the checks so
    // far looked at the answer and not at the result.
    if (auto valid = refreshed.validate_for(enrollment.application_id(),
                                            enrollment.app_instance_id(), identity, now);
        !valid) {
        return std::unexpected(valid.error());
    }
    // Only a view into the bootstrap, like the token passed below. A commit must copy whatever it
    // wants to keep, as the token is wiped on return.
    std::optional<std::string_view> attestation;
    if (a.routing_attestation) {
        attestation = *a.routing_attestation;
    }
    if (auto bearer = validate_native_bearer(a.access_token, attestation); !bearer) {
        return std::unexpected(bearer.error());
    }
    if (auto same = steps.recheck(); !same) {
        return std::unexpected(same.error());
    }
    // If storing fails, the caller gets the error and never sees the new session, although the
    // server has already completed the refresh.
    if (auto committed = steps.commit(a.access_token, attestation, refreshed); !committed) {
        return std::unexpected(committed.error());
    }
    return refreshed;
}

// Connects the exchange to a real store and account list. It records the stored bytes and the
// selected account at the start; recheck compares against these, and commit replaces the stored
// record under the same account.
std::expected<DesktopLinkedSession, DesktopCoreError>
refresh_from_store(const Url& vidudovu_url, const DesktopLinkedSession& session,
                   const DeviceAccountClient& accounts, const CredentialStore& store,
                   const std::optional<Url>& target, const TrustRoots& trust) {
    const std::string account = linked_session_account(session.app_instance_id);
    auto kept = store.get(session.application_id, account);
    if (!kept) {
        return std::unexpected(refresh_invalid_session());
    }
    auto credential = DesktopInstalledSessionCredential::decode(kept->view());
    if (!credential) {
        return std::unexpected(credential.error());
    }
    // The caller's session must equal the stored one, or a stale copy could be refreshed and
    // written over a newer record.
    if (credential->session() != session) {
        return std::unexpected(refresh_invalid_session());
    }
    auto enrollment = DesktopLantroveGatewayEnrollment::load_existing_in(
        store, session.application_id, session.app_instance_id, trust);
    if (!enrollment) {
        return std::unexpected(enrollment.error());
    }
    auto listed = accounts.list_accounts();
    if (!listed) {
        return std::unexpected(listed.error());
    }
    auto selected = native_host::account_selection(*listed, session);
    if (!selected) {
        return std::unexpected(selected.error());
    }
    // Refers to the buffer in kept, which therefore has to stay unchanged and uncleared until the
    // exchange is over.
    const crypto::SecureBuffer& start_text = *kept;
    const std::optional<DeviceAccountSummary> start_selection = std::move(*selected);
    SessionRefreshSteps steps;
    // Passes if the stored bytes are the same as at the start, the calling application still fits
    // the session, and the same account is selected. It captures locals by reference, which holds
    // because the steps are used only within this call. A full run executes it five times: four in
    // refresh_with_work() and once in commit.
    steps.recheck = [&]() -> std::expected<void, DesktopCoreError> {
        auto again = store.get(session.application_id, account);
        // Compares the whole serialized credential, so a change to the token counts even if the
        // session fields stayed equal. The contents are secret, hence the constant-time
        // comparison.
        if (!again || !crypto::constant_time_equal(*again, start_text)) {
            return std::unexpected(refresh_invalid_session());
        }
        auto caller = accounts.describe_caller();
        if (!caller) {
            return std::unexpected(caller.error());
        }
        if (auto bound = session.validate_binding_for(
                caller->application_id, caller->app_instance_id,
                {caller->platform, caller->application_id, caller->signer_identity});
            !bound) {
            return std::unexpected(bound.error());
        }
        auto now_listed = accounts.list_accounts();
        if (!now_listed) {
            return std::unexpected(now_listed.error());
        }
        auto now_selected = native_host::account_selection(*now_listed, session);
        if (!now_selected) {
            return std::unexpected(now_selected.error());
        }
        if (*now_selected != start_selection) {
            return std::unexpected(refresh_invalid_session());
        }
        return {};
    };
    // Builds the new credential from the token, attestation and session, and writes it over the
    // old one.
    steps.commit =
        [&](std::string_view token, std::optional<std::string_view> attestation,
            const DesktopLinkedSession& refreshed) -> std::expected<void, DesktopCoreError> {
        // Checks once more itself, directly before the write, so the rule doesn't depend on the
        // caller having done so.
        if (auto same = steps.recheck(); !same) {
            return same;
        }
        auto next =
            DesktopInstalledSessionCredential::new_with_routing(token, attestation, refreshed);
        if (!next) {
            return std::unexpected(next.error());
        }
        auto text = next->serialize();
        if (!text) {
            return std::unexpected(text.error());
        }
        // The reason for a failed write is not passed on; the caller sees the general session
        // error.
        if (!store.set_validated(session.application_id, account, std::move(*text))) {
            return std::unexpected(refresh_invalid_session());
        }
        return {};
    };
    return refresh_with_work(vidudovu_url, session, *enrollment, target, steps);
}

namespace session_refresh {

// The key under which the session is stored, the same one that the functions above compute for
// reading and writing.
std::string account(const DesktopLinkedSession& session) {
    return linked_session_account(session.app_instance_id);
}

std::expected<DesktopLinkedSession, DesktopCoreError>
refreshable_session(std::string_view application_id, std::string_view app_instance_id,
                    const VerifiedApplicationIdentity& identity) {
    return refreshable_session_from_store(CredentialStore::keychain(), application_id,
                                          app_instance_id, identity);
}

// Refreshes in place: with no target, the answer has to name the session's present hub and keep
// its registration id.
std::expected<DesktopLinkedSession, DesktopCoreError> refresh(const Url& vidudovu_url,
                                                              const DesktopLinkedSession& session,
                                                              const DeviceAccountClient& accounts,
                                                              const TrustRoots& trust) {
    return refresh_from_store(vidudovu_url, session, accounts, CredentialStore::keychain(),
                              std::nullopt, trust);
}

// Moves the session to the target hub. The session is still read from the local store, and the
// request goes to the account service, so the old hub is never contacted here.
std::expected<DesktopLinkedSession, DesktopCoreError>
refresh_source_absent(const Url& vidudovu_url, const Url& target,
                      const DesktopLinkedSession& session, const DeviceAccountClient& accounts,
                      const TrustRoots& trust) {
    auto current = Url::parse(session.actor_base_url);
    // refresh_with_work() makes the same comparison, but testing it here refuses a pointless move
    // before the keychain or the account list is read.
    if (!current || current->href() == target.href()) {
        return std::unexpected(refresh_invalid_session());
    }
    return refresh_from_store(vidudovu_url, session, accounts, CredentialStore::keychain(), target,
                              trust);
}

} // namespace session_refresh

} // namespace corvanthel
