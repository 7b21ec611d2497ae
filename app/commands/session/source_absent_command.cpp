/*
 * Recovers a session for an installation whose source is gone, in one straight run that stops at
 * the first failure. It first proves that the local identity, stored session and installed
 * authority binding agree, then looks for a recovery authority that offers a target, retains that
 * target, submits the admission, refreshes the session toward the replacement actor and
 * synchronises the device account. The order matters: local checks come before anything is
 * submitted, and each later step uses what the earlier one obtained. A failure late in the run
 * does not undo the steps already completed.
 */
#include "commands/session/source_absent_command.hpp"

#include "commands/shared/registered_client.hpp"
#include "corvanthel/actor_hub/device_account_operations.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/gateway_enrollment/enrollment.hpp"
#include "corvanthel/gateway_enrollment/source_absent_admission.hpp"
#include "corvanthel/session_flows/session_refresh.hpp"

namespace corvanthel::app {

namespace {

// Used for two different mismatches, a session that does not fit the binding and a configured
// realm that does not, so the text alone does not tell which check failed.
constexpr std::string_view authority_changed =
    "The installed account authority changed. Reconnect before recovery.";
constexpr std::string_view no_credential =
    "No source-absent recovery target is available for this installation.";
constexpr std::string_view no_authority =
    "No independently trusted recovery authority is installed.";
constexpr std::string_view authority_invalid = "The installed recovery authority is invalid.";
constexpr std::string_view none_accepted =
    "No independently trusted recovery authority accepted this installation.";
constexpr std::string_view not_retained = "The verified recovery target could not be retained.";
constexpr std::string_view invalid_answer =
    "Vidudovu returned an invalid source-absent admission response.";
constexpr std::string_view not_refreshed =
    "Recovery admission succeeded, but a fresh replacement session was not issued. Retry "
    "recovery with the same installation.";
constexpr std::string_view sync_unavailable =
    "Recovery session was issued, but account synchronization is unavailable. Retry with the "
    "same account.";

// Lets two base URLs compare equal when they differ only in closing slashes: "host/x//" and
// "host/x" both give "host/x". Text made only of slashes becomes empty. The result is a view into
// the argument, which must outlive it.
std::string_view trim_trailing_slashes(std::string_view text) {
    while (text.ends_with('/')) {
        text.remove_suffix(1);
    }
    return text;
}

std::unexpected<std::string> source_absent_fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

} // namespace

// The state can be a constant because a status is returned only at the very end, after the refresh
// and the account synchronisation have succeeded.
json::OrderedValue SourceAbsentNativeAdmissionStatus::body() const {
    return source_absent_admission_body({.contract = std::string(source_absent_admission_contract),
                                         .client_request_digest = client_request_digest,
                                         .state = "session_refreshed"});
}

SessionResult<SourceAbsentNativeAdmissionStatus>
submit_source_absent_native_admission(const SessionSources& sources) {
    // Only the success of this check matters here; the verified identity itself is not used
    // further down.
    LocalApplicationIdentity local;
    if (auto verified = verified_local_identity(sources, local); !verified) {
        return std::unexpected(verified.error());
    }
    auto session = refreshable_native_session(sources);
    if (!session) {
        return std::unexpected(session.error());
    }
    auto binding = sources.authority_binding();
    if (!binding) {
        return std::unexpected(binding.error());
    }
    // The stored session must belong to this application, name a principal, and point at the actor
    // in the installed binding. Otherwise recovery would be requested for a session the binding
    // does not cover.
    if (session->application_id != desktop_application_id || session->principal_id.empty() ||
        trim_trailing_slashes(session->actor_base_url) !=
            trim_trailing_slashes(binding->actor.base_url)) {
        return source_absent_fail(authority_changed);
    }
    auto realm = configured_actor_realm(sources);
    if (!realm) {
        return std::unexpected(realm.error());
    }
    // The realm in the configuration is compared with the one in the binding, since the binding's
    // realm is used below to choose authorities and to name the source.
    if (*realm != binding->actor.realm_id) {
        return source_absent_fail(authority_changed);
    }
    // Loads an enrollment that already exists for this app instance; its key and credential are
    // what the recovery target is checked against.
    auto enrollment = DesktopLantroveGatewayEnrollment::load_existing_in(
        sources.store(), desktop_application_id, session->app_instance_id, sources.trust());
    if (!enrollment) {
        return std::unexpected(error_text(enrollment.error()));
    }
    auto credential_id = enrollment->source_absent_credential_id();
    if (!credential_id) {
        return source_absent_fail(no_credential);
    }
    // One instant is taken and reused for the nonce, the fetch and the admission, so the three
    // cannot disagree about the time.
    const rfc3339::Instant now = current_instant();
    const std::string device = stable_device_id(session->app_instance_id);
    // Fractions of a second are dropped: with device "d1" and 1000.9 seconds since the epoch, the
    // nonce ends in "d1-1000". Two runs by one device within the same second therefore share a
    // nonce.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
    const std::string target_nonce = "native-source-absent-target-" + device + "-" +
                                     std::to_string(static_cast<long long>(seconds));

    const auto authorities = binding->recovery_authorities_for_source(binding->actor.realm_id);
    if (authorities.empty()) {
        return source_absent_fail(no_authority);
    }
    std::optional<SourceAbsentAdmissionTarget> target;
    std::optional<Url> replacement_actor;
    // Authorities are tried in the order the binding lists them and the first to answer wins. If
    // the first of three refuses and the second accepts, the third is not asked.
    for (const VerifiedRecoveryAuthority* authority : authorities) {
        auto vidudovu_origin = Url::parse(authority->vidudovu.base_url);
        auto actor_origin = Url::parse(authority->actor.base_url);
        // An unparsable URL ends the whole command, even if later authorities are sound, because
        // it means the installed binding is bad and not that an authority refused.
        if (!vidudovu_origin || !actor_origin) {
            return source_absent_fail(authority_invalid);
        }
        const SourceAbsentRecoveryTargetExpectation expectation{
            .replacement_vidudovu_origin = *vidudovu_origin,
            .replacement_actor_origin = *actor_origin,
            .issuer_realm_id = authority->vidudovu.realm_id,
            .issuer_runtime_id = authority->vidudovu.runtime_id,
            .source_vidudovu_realm_id = binding->actor.realm_id,
            .principal_id = session->principal_id,
            .credential_id = *credential_id,
            .application_id = std::string(desktop_application_id),
            .app_instance_id = session->app_instance_id,
            .app_public_key = enrollment->public_key(),
            .device_id = session->device_id,
            .platform = session->platform,
            .signer_identity = session->signer_identity,
            .replacement_actor_runtime_id = authority->actor.runtime_id,
            .replacement_actor_trust_key_ref =
                "ed25519:" + encoding::base64_encode(authority->actor_key)};
        // A refusing authority is passed over; only the summary is told.
        auto fetched = enrollment->fetch_source_absent_target(
            expectation, authority->vidudovu.receipt_key_id, authority->vidudovu_receipt_key,
            target_nonce, now);
        // The target and the replacement actor are set together, so both come from the same
        // authority when the refresh uses them.
        if (fetched) {
            target = std::move(*fetched);
            replacement_actor = std::move(*actor_origin);
            break;
        }
    }
    if (!target) {
        return source_absent_fail(none_accepted);
    }
    // Retained before anything is submitted, so if it cannot be kept the command ends without an
    // admission having been sent.
    if (auto retained = enrollment->retain_source_absent_target(*target); !retained) {
        return source_absent_fail(not_retained);
    }
    // This request name has no time in it, so a retry from the same installation sends the same
    // name, unlike the nonce above.
    auto admitted =
        enrollment->submit_source_absent_admission("native-source-absent-" + device, now);
    if (!admitted) {
        return std::unexpected(error_text(admitted.error()));
    }
    // Checked before the refresh, so a malformed answer leaves the session as it was. The pointer
    // refers into the admitted answer, which must stay alive and unchanged until the digest is
    // copied out at the end.
    const json::Value* digest = json::member(*admitted, "clientRequestDigest");
    if (digest == nullptr || !digest->is_string()) {
        return source_absent_fail(invalid_answer);
    }
    auto service = account_service(sources);
    if (!service) {
        return std::unexpected(service.error());
    }
    // Goes to the origin of the accepted target and to the replacement actor, not to the actor
    // address of the old session. From here on the admission has already succeeded, which is why
    // the failure text asks for a retry with the same installation.
    auto refreshed = refresh_from_store(target->vidudovu_origin, *session, *service,
                                        sources.store(), replacement_actor, sources.trust());
    if (!refreshed) {
        return source_absent_fail(not_refreshed);
    }
    auto hub = client_for_session(sources, *refreshed);
    if (!hub) {
        return std::unexpected(hub.error());
    }
    // The record is read with the refreshed session, so it comes from the replacement actor's hub.
    // A failure here is reported even though the new session has been issued.
    auto record = device_account_registry_record(*hub);
    if (!record) {
        return source_absent_fail(sync_unavailable);
    }
    if (auto synced = synchronize_shared_device_account(sources, *record, hub->context());
        !synced) {
        return std::unexpected(synced.error());
    }
    return SourceAbsentNativeAdmissionStatus{digest->get<std::string>()};
}

} // namespace corvanthel::app
