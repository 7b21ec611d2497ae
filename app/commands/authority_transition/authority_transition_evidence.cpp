/*
 * Checks, stores and reads back the proof that a transition completed, one Keychain item per app
 * instance. Storing and reading both load the retained route first and then run the same check
 * over evidence, route and session, so the route has to be retained before any evidence can be. A
 * missing route, a route for another session or a missing item reads as absent, while an
 * unreadable or disagreeing item is an error. Writing goes through the write-once helper that the
 * route uses too.
 */
#include "commands/authority_transition/authority_transition_evidence.hpp"

#include <chrono>

#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/foundation/rfc3339.hpp"

namespace corvanthel::app {

namespace {

constexpr std::string_view evidence_invalid =
    "Authority transition completion evidence is invalid.";
constexpr std::string_view evidence_unavailable =
    "Authority transition evidence storage is unavailable.";

// Drops the fraction by flooring, so 10:00:07.900 and 10:00:07 give the same instant. Text that
// does not parse gives nullopt.
std::optional<rfc3339::Instant> evidence_whole_seconds(std::string_view text) {
    auto parsed = rfc3339::parse(text);
    if (!parsed) {
        return std::nullopt;
    }
    return rfc3339::Instant(std::chrono::floor<std::chrono::seconds>(parsed->instant));
}

} // namespace

bool evidence_identifier(std::string_view text) {
    if (text.empty() || text.size() > 128) {
        return false;
    }
    for (char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == ':' || c == '_')) {
            return false;
        }
    }
    return true;
}

bool completion_evidence_valid(const AuthorityTransitionCompletionEvidence& evidence,
                               const AuthorityTransitionRouteBinding& route,
                               const DesktopLinkedSession& session) {
    using authority_transition::hash;
    // matches_replacement also runs the route's own valid(), so the fields compared below come
    // from a well-formed route. A promotion term or log position of zero is refused.
    if (evidence.contract != authority_transition::evidence_contract ||
        !route.matches_replacement(session) || !evidence_identifier(evidence.transition_id) ||
        evidence.request_digest != route.request_digest || !hash(evidence.request_digest) ||
        !hash(evidence.configuration_digest) || !hash(evidence.evidence_digest) ||
        evidence.promotion_term == 0 || evidence.committed_log_position == 0) {
        return false;
    }
    // These are exact comparisons with no normalising: an actor URL that differs only by a
    // trailing slash is refused.
    if (evidence.new_actor_runtime_id != route.new_actor_runtime_id ||
        evidence.source_principal_id != route.principal_id ||
        evidence.new_actor_registration_id != route.new_actor_registration_id ||
        evidence.new_actor_base_url != route.new_actor_origin ||
        evidence.application_id != route.application_id ||
        evidence.app_instance_id != route.app_instance_id) {
        return false;
    }
    // Compared at full precision and strictly: evidence applied at the very instant the session
    // expires is refused.
    auto applied = rfc3339::parse(evidence.applied_at);
    auto expires = rfc3339::parse(evidence.session_expires_at);
    if (!applied || !expires || !(applied->instant < expires->instant)) {
        return false;
    }
    // The evidence expiry already parsed above, so only the session's needs a check before both
    // are dereferenced. Evidence of 10:00:07 matches a session expiry of 10:00:07.482, but not one
    // of 10:00:08.
    auto evidence_expiry = evidence_whole_seconds(evidence.session_expires_at);
    auto session_expiry = evidence_whole_seconds(session.expires_at);
    if (!session_expiry || *evidence_expiry != *session_expiry) {
        return false;
    }
    return routing_attestation_valid(evidence.routing_attestation, route.application_id);
}

std::expected<AuthorityTransitionRouteEntry, std::string>
authority_transition_evidence_entry(std::string_view app_instance_id,
                                    std::shared_ptr<platform::Keychain> keychain) {
    // Called only for its check of the scope; the route account name it returns is dropped, and
    // the evidence prefix is used below instead. For app instance "a1" the account becomes
    // "authority-transition-completion-evidence-v1:a1".
    if (auto scope = authority_transition_route_account(app_instance_id); !scope) {
        return std::unexpected(scope.error());
    }
    if (!keychain) {
        keychain = platform::default_keychain();
    }
    if (!keychain) {
        return std::unexpected(std::string(evidence_unavailable));
    }
    return AuthorityTransitionRouteEntry{.keychain = std::move(keychain),
                                         .account = std::string(evidence_account_prefix) + ":" +
                                                    std::string(app_instance_id)};
}

std::expected<void, std::string>
retain_authority_transition_evidence(const AuthorityTransitionCompletionEvidence& evidence,
                                     const DesktopLinkedSession& session,
                                     std::shared_ptr<platform::Keychain> keychain) {
    // The keychain is copied here and moved only in the later entry lookup, so route and evidence
    // come from the same store.
    auto route = load_authority_transition_route(session.app_instance_id, keychain);
    if (!route) {
        return std::unexpected(route.error());
    }
    if (!route->has_value()) {
        return std::unexpected(
            std::string("The completed authority transition route is unavailable."));
    }
    // Checked before writing because the item is write-once: a wrong record could not be replaced
    // here afterwards.
    if (!completion_evidence_valid(evidence, **route, session)) {
        return std::unexpected(std::string(evidence_invalid));
    }
    auto text = json::write_compact(authority_transition::evidence_record().write(evidence));
    if (!text) {
        return std::unexpected(std::string(evidence_invalid));
    }
    auto entry = authority_transition_evidence_entry(session.app_instance_id, std::move(keychain));
    if (!entry) {
        return std::unexpected(entry.error());
    }
    return retain_write_once(
        *entry, *text,
        {.unavailable = evidence_unavailable,
         .different = "Different authority transition evidence is already retained.",
         .not_written = "Authority transition evidence could not be retained.",
         .not_verified = "Authority transition evidence could not be verified."});
}

std::expected<std::optional<AuthorityTransitionCompletionEvidence>, std::string>
authority_transition_completion_evidence_for(const DesktopLinkedSession& session,
                                             std::shared_ptr<platform::Keychain> keychain) {
    using Answer = std::optional<AuthorityTransitionCompletionEvidence>;
    auto route = load_authority_transition_route(session.app_instance_id, keychain);
    if (!route) {
        return std::unexpected(route.error());
    }
    // Evidence belongs to the replacement session alone, so any other session gets "absent" and
    // not an error.
    if (!route->has_value() || !(*route)->matches_replacement(session)) {
        return Answer{};
    }
    auto entry = authority_transition_evidence_entry(session.app_instance_id, std::move(keychain));
    if (!entry) {
        return std::unexpected(entry.error());
    }
    auto stored = entry->keychain->get(desktop_application_id, entry->account);
    // Only Missing means no evidence. Other Keychain failures stay errors, so a store that cannot
    // be read is not taken for a transition that never completed.
    if (!stored) {
        if (stored.error().code == platform::KeychainError::Missing) {
            return Answer{};
        }
        return std::unexpected(std::string(evidence_unavailable));
    }
    // The stored item is checked again against the session passed in. If that session's expiry now
    // falls in another second, the answer is an error, not absence.
    auto evidence = authority_transition::evidence_record().read_text(stored->view());
    if (!evidence || !completion_evidence_valid(*evidence, **route, session)) {
        return std::unexpected(std::string(evidence_invalid));
    }
    return Answer(std::move(*evidence));
}

} // namespace corvanthel::app
