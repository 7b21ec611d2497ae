/*
 * Builds the protected signer from an installation that has been checked step by step: the broker
 * evidence, the running program, the custody record, and the key scope for the session. The checks
 * stand apart from the building, so they can also be repeated against a signer that already
 * exists. The first failure ends the chain with its message, before the helper is opened.
 */
#include "corvanthel/signing_host/protected_signer.hpp"

#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/helper_wire/helper_wire.hpp"
#include "corvanthel/installation_integrity/broker_installation.hpp"
#include "corvanthel/installation_integrity/protected_installation.hpp"

namespace corvanthel::signing_host {

namespace hp = host_presence;

// Tells whether an existing signer may still be used after a new check. Path, digest and key scope
// must all agree: a helper replaced at the same path has another digest and so needs a new signer.
bool CheckedProtectedHelper::built(const ProtectedFirstNativeLantroveHostSigner& signer) const {
    return signer.helper_path() == path && signer.helper_digest() == sha256 &&
           signer.key_scope() == key_scope;
}

std::expected<CheckedProtectedHelper, std::string>
checked_protected_helper(const ProtectedSignerSources& sources,
                         const DesktopLinkedSession& session) {
    auto home = sources.installation.home();
    if (!home) {
        return std::unexpected(std::move(home.error()));
    }
    const auto evidence_path = broker_installation_evidence_path(*home);
    auto evidence = sources.installation.verified_installation(evidence_path);
    if (!evidence) {
        return std::unexpected(std::move(evidence.error()));
    }
    const auto running = sources.installation.running_executable();
    if (!running) {
        return std::unexpected(std::string(installed_application_unavailable));
    }
    // Evidence for an installed copy says nothing about a program started from elsewhere, so the
    // running one must be the foreground program it names.
    if (!same_path(running->string(), evidence->foreground.path)) {
        return std::unexpected(std::string(verified_application_required));
    }
    auto identity = sources.installation_identity();
    if (!identity) {
        return std::unexpected(std::move(identity.error()));
    }
    // The custody record lies in the same folder as the broker evidence and is verified with the
    // installation's own identity.
    auto custody = MacOSProtectedCustodyInstallation::load_verified(
        evidence_path.parent_path() / "protected-custody.json", *identity);
    if (!custody) {
        return std::unexpected(std::move(custody.error()));
    }
    // The record must describe this very installation and release, or a signer
    // would be built for a helper that belonged to another copy.
    if (custody->foreground.role != evidence->foreground.role ||
        !same_path(custody->foreground.path, running->string()) ||
        custody->foreground.sha256 != evidence->foreground.sha256 ||
        custody->release_sequence != evidence->release_sequence) {
        return std::unexpected(std::string(custody_policy_stale));
    }
    auto realm = sources.actor_realm();
    if (!realm) {
        return std::unexpected(std::move(realm.error()));
    }
    // The scope joins realm, principal and app instance, so the key belongs to this session's
    // identity and not to the Mac as a whole.
    auto scope = lantrove_host_key_scope(*realm, session.principal_id, session.app_instance_id);
    if (!scope) {
        return std::unexpected(std::move(scope.error()));
    }
    return CheckedProtectedHelper{custody->protected_helper.path,
                                  std::move(custody->protected_helper.sha256), std::move(*scope)};
}

// With initialize set, the helper may create the key, which can prompt the user; without it, an
// existing key is only described. The installation checks run first in both cases.
std::expected<ProtectedFirstNativeLantroveHostSigner, std::string>
protected_signer(const ProtectedSignerSources& sources, const DesktopLinkedSession& session,
                 bool initialize) {
    auto checked = checked_protected_helper(sources, session);
    if (!checked) {
        return std::unexpected(std::move(checked.error()));
    }
    // The helper's answer to "initialize" describes the key as "describe" would.
    auto signer =
        initialize ? ProtectedFirstNativeLantroveHostSigner::create_initialized(
                         checked->path, std::move(checked->sha256), std::string(host_platform_word),
                         std::move(checked->key_scope), sources.limits)
                   : ProtectedFirstNativeLantroveHostSigner::create(
                         checked->path, std::move(checked->sha256), std::string(host_platform_word),
                         std::move(checked->key_scope), sources.limits);
    // The digest and scope were moved out of checked above, so it must not be used from here on.
    if (!signer) {
        return std::unexpected(std::string(hp::message(signer.error())));
    }
    return std::move(*signer);
}

} // namespace corvanthel::signing_host
