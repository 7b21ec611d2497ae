/*
 * Carries out the host-side steps for the presence key, the protected credential and the account
 * alignment, and binds handlers for the dispatcher. Enrollment, credential and alignment calls all
 * start from the linked session and stop at the first error. Alignment runs in two halves: the
 * first signs a request with the gateway enrollment, posts it to the hub and stores the checked
 * answer as pending, and the second loads the enrollment again to complete it. The store is what
 * connects the halves, so the first must succeed before the second.
 */
#include "commands/session/presence_commands.hpp"

#include "commands/session/source_absent_command.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/gateway_enrollment/enrollment.hpp"
#include "corvanthel/presence_flows/presence_enrollment.hpp"
#include "corvanthel/signing_host/ceremony.hpp"

namespace corvanthel::app {

namespace {

using Kind = DesktopCoreError::Kind;

constexpr std::string_view alignment_create_path = "/actor/desktop/lantrove/alignment/v1/sessions";
// Goes into both the signed proof and the request body, so the two must keep using this one
// constant.
constexpr std::string_view alignment_audience = "corvanthel-rt-vidudovu";
constexpr auto alignment_request_lifetime = std::chrono::seconds(240);

// Gives the text for a refusal decided in this file, where there is no underlying error to pass
// on.
std::string refused(Kind kind) {
    return error_text(DesktopCoreError(kind));
}

// Removes every trailing slash, so "a//" gives "a" and "/" gives an empty view. The result points
// into the caller's text and must not outlive it.
std::string_view without_trailing_slashes(std::string_view text) {
    while (text.ends_with('/')) {
        text.remove_suffix(1);
    }
    return text;
}

CommandOutcome alignment_outcome(SessionResult<DesktopAlignmentStatus> status) {
    if (!status) {
        return std::unexpected(std::move(status.error()));
    }
    // Parsing into an OrderedValue matters because a json::Value would write the members in name
    // order. A body that does not parse yields a default OrderedValue, not an error.
    return json::parse_ordered(status->body()).value_or(json::OrderedValue());
}

// What both alignment steps start from: the linked session, its hub client and
// this app instance's gateway enrollment.
struct AlignmentParties {
    DesktopLinkedSession session;
    ActorBrokerClient hub;
    DesktopLantroveGatewayEnrollment enrollment;
};

SessionResult<AlignmentParties> alignment_parties(const SessionSources& sources) {
    auto session = linked_session(sources);
    if (!session) {
        return std::unexpected(session.error());
    }
    auto hub = client_for_session(sources, *session);
    if (!hub) {
        return std::unexpected(hub.error());
    }
    // The enrollment is looked up by application id and app instance id, so both alignment steps
    // reach the same one while the linked session keeps its instance id.
    auto enrollment = DesktopLantroveGatewayEnrollment::load_or_create_in(
        sources.store(), desktop_application_id, session->app_instance_id, sources.trust());
    if (!enrollment) {
        return std::unexpected(error_text(enrollment.error()));
    }
    // The moves come last because the hub client and the enrollment are both built from the
    // session above.
    return AlignmentParties{std::move(*session), std::move(*hub), std::move(*enrollment)};
}

} // namespace

SessionResult<void> enroll_lantrove_host_presence(const SessionSources& sources) {
    auto session = linked_session(sources);
    if (!session) {
        return std::unexpected(session.error());
    }
    // The policy is asked before any configuration is read, so a session it refuses gets no
    // further.
    if (auto allowed = signing_host::desktop_first_native_lantrove_host_policy(*session);
        !allowed) {
        return std::unexpected(allowed.error());
    }
    auto actor = configured_url(sources, actor_hub_selector);
    if (!actor) {
        return std::unexpected(actor.error());
    }
    // The session must belong to the hub that is configured now, otherwise the presence key would
    // be enrolled under a different authority. Trailing slashes are ignored because a parsed URL
    // can end in one where the stored text does not. The stripped views are used only inside this
    // condition, so even a temporary string from href() lives long enough.
    if (without_trailing_slashes(actor->href()) !=
        without_trailing_slashes(session->actor_base_url)) {
        return std::unexpected(std::string(enrollment_authority_changed));
    }
    auto realm = configured_actor_realm(sources);
    if (!realm) {
        return std::unexpected(realm.error());
    }
    auto vidudovu = configured_url(sources, vidudovu_selector);
    if (!vidudovu) {
        return std::unexpected(vidudovu.error());
    }
    auto service = negotiated_account_service(sources);
    if (!service) {
        return std::unexpected(service.error());
    }
    // The user is told only that nothing was enabled; the cause stays here.
    if (auto enrolled = presence_enrollment::enroll_from_store(
            sources.store(), {.base = *vidudovu, .trust = sources.trust()}, *realm, *session,
            *service);
        !enrolled) {
        return std::unexpected(std::string(presence_enrollment_unfinished));
    }
    return {};
}

SessionResult<ProtectedNativeCredentialStatus>
protected_native_credential(const SessionSources& sources, std::string_view action) {
    auto session = linked_session(sources);
    if (!session) {
        return std::unexpected(session.error());
    }
    auto hub = client_for_session(sources, *session);
    if (!hub) {
        return std::unexpected(hub.error());
    }
    auto answer = hub->send("POST", protected_credential_witnesses_path,
                            json::Value{{"action", std::string(action)}});
    if (!answer) {
        return std::unexpected(error_text(answer.error()));
    }
    // An answer that cannot be read is reported as a breach of the hub contract, with the reader's
    // own message kept inside.
    auto witness = read_protected_native_credential_status(*answer);
    if (!witness) {
        return std::unexpected(
            error_text(DesktopCoreError::invalid_actor_hub_contract(witness.error().message)));
    }
    // An "enroll" must end in "active" and a "revoke" in "revoked". Other actions, "status" among
    // them, expect no particular state. So a witness that says "revoked" is refused after "enroll"
    // but can be returned for "status".
    const bool reached = action == "enroll"   ? witness->status == "active"
                         : action == "revoke" ? witness->status == "revoked"
                                              : true;
    // Validity is required for every action. The hub has already answered by now, so a refusal
    // here does not undo what it did.
    if (!is_valid(*witness) || !reached) {
        return std::unexpected(refused(Kind::InvalidRuntimeContract));
    }
    return std::move(*witness);
}

SessionResult<DesktopAlignmentStatus> begin_lantrove_host_alignment(const SessionSources& sources) {
    auto parties = alignment_parties(sources);
    if (!parties) {
        return std::unexpected(parties.error());
    }
    // Both pointers look into parties, which must stay in scope and must not be moved from until
    // the function returns.
    const ActorBrokerClient* hub = &parties->hub;
    const DesktopLantroveGatewayEnrollment* enrollment = &parties->enrollment;
    // The same list is signed, sent and used to check the answer, so the three cannot disagree.
    const std::vector<std::string> families{"home"};
    // The clock is read once: the expiry and the later check of the answer both use this instant,
    // and time spent waiting for the hub does not shift it.
    const rfc3339::Instant now = current_instant();
    const ActorAppContext& context = hub->context();
    // The proof is made with the enrollment while the body names the hub context's ids. If they
    // differed, the request would tie one app instance's key to another's identity, so both must
    // agree and name this application.
    if (context.app_instance_id != enrollment->app_instance_id() ||
        context.application_id != enrollment->application_id() ||
        context.application_id != desktop_application_id || families.empty() ||
        !std::ranges::all_of(families, [](const std::string& f) { return is_identifier(f); })) {
        return std::unexpected(refused(Kind::InvalidAlignmentBootstrap));
    }
    // 18 bytes encode to exactly 24 base64 characters, so with the 11-character prefix the nonce
    // is 35 characters long.
    auto nonce_bytes = crypto::random_bytes(18);
    if (!nonce_bytes) {
        return std::unexpected(refused(Kind::InvalidAlignmentBootstrap));
    }
    const std::string nonce =
        "aln_client_" + encoding::base64_encode(nonce_bytes->span(),
                                                encoding::Base64Alphabet::UrlSafe,
                                                encoding::Padding::Unpadded);
    // Rounding down to whole seconds can only shorten the lifetime: a request made at 12:00:00.850
    // expires at 12:04:00, a little under 240 seconds later.
    const std::string expires_at = rfc3339::format_utc(
        std::chrono::floor<std::chrono::seconds>(now + alignment_request_lifetime), 0);
    // Each value signed here is repeated in the body below. Change one in both places, or the
    // proof no longer matches the request it is sent with.
    auto signature =
        sign_alignment_creation(*enrollment, {.client_nonce = nonce,
                                              .initiator_surface = "desktop_corvanthel",
                                              .approver_surface = "mobile_corvanthel",
                                              .platform = context.platform,
                                              .signer_identity = context.signer_identity,
                                              .audience = alignment_audience,
                                              .expires_at = expires_at,
                                              .runtime_families = families});
    if (!signature) {
        return std::unexpected(error_text(signature.error()));
    }
    // A json::Value writes its members in name order, as the hub expects them.
    const json::Value body = {{"contractFamily", "lantrove-identity-alignment-create"},
                              {"contractVersion", "1"},
                              {"clientNonce", nonce},
                              {"initiatorSurface", "desktop_corvanthel"},
                              {"approverSurface", "mobile_corvanthel"},
                              {"requestedOutcome", "align_account"},
                              {"targetAppInstanceId", context.app_instance_id},
                              {"targetApplicationIdentity",
                               {{"platform", context.platform},
                                {"applicationId", context.application_id},
                                {"signerIdentity", context.signer_identity}}},
                              {"targetPublicKey", enrollment->public_key()},
                              {"audience", alignment_audience},
                              {"runtimeFamilies", families},
                              {"expiresAt", expires_at},
                              {"creationProofSignature", *signature}};
    auto answer = hub->send("POST", alignment_create_path, body);
    if (!answer) {
        return std::unexpected(error_text(answer.error()));
    }
    // The answer is checked against this key, these families and this instant before anything is
    // stored, so a mismatch never reaches the pending record.
    auto pending =
        validate_created_desktop_alignment(*answer, *hub, enrollment->public_key(), families, now);
    if (!pending) {
        return std::unexpected(error_text(pending.error()));
    }
    // Storing comes before the status is returned, so "awaiting_approval" is reported only when
    // there is a record to complete. If storing fails, the caller gets an error although the hub
    // has already accepted the request.
    if (auto stored = store_pending_alignment(*enrollment, *pending); !stored) {
        return std::unexpected(error_text(stored.error()));
    }
    return desktop_alignment_status(*pending, "awaiting_approval");
}

SessionResult<DesktopAlignmentStatus>
complete_lantrove_host_alignment(const SessionSources& sources) {
    // Loads the parties again instead of receiving them from the first step, so completion can be
    // a separate, later command.
    auto parties = alignment_parties(sources);
    if (!parties) {
        return std::unexpected(parties.error());
    }
    auto authority = installed_session_authority(sources, parties->session);
    if (!authority) {
        return std::unexpected(authority.error());
    }
    auto status = complete_lantrove_alignment(parties->hub, parties->enrollment,
                                              authority->vidudovu_base_url);
    if (!status) {
        return std::unexpected(error_text(status.error()));
    }
    return std::move(*status);
}

// Each handler captures its own copy of the shared pointer, which keeps the sources alive for as
// long as the handler exists.
void bind_presence_commands(CommandBindings& bindings,
                            std::shared_ptr<const SessionSources> sources) {
    // The handler takes no lock itself: the native account ceremony must already be held when it
    // is dispatched.
    bindings.bind("enroll_lantrove_host_presence",
                  [sources](CommandContext&, const CommandArguments&) -> CommandOutcome {
                      if (auto enrolled = enroll_lantrove_host_presence(*sources); !enrolled) {
                          return std::unexpected(std::move(enrolled.error()));
                      }
                      // There is nothing to report on success, so the answer is JSON null;
                      // failures take the error branch above.
                      return json::Value(nullptr);
                  });
    bindings.bind("submit_source_absent_native_admission",
                  [sources](CommandContext&, const CommandArguments&) -> CommandOutcome {
                      auto admitted = submit_source_absent_native_admission(*sources);
                      if (!admitted) {
                          return std::unexpected(std::move(admitted.error()));
                      }
                      return json::Value(admitted->body());
                  });
    bindings.bind("begin_lantrove_host_alignment",
                  [sources](CommandContext&, const CommandArguments&) -> CommandOutcome {
                      return alignment_outcome(begin_lantrove_host_alignment(*sources));
                  });
    bindings.bind("complete_lantrove_host_alignment",
                  [sources](CommandContext&, const CommandArguments&) -> CommandOutcome {
                      return alignment_outcome(complete_lantrove_host_alignment(*sources));
                  });
}

} // namespace corvanthel::app
