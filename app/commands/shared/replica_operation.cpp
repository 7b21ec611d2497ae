/*
 * Captures one consistent view of session, selected account, authority, host key and hub host
 * record, then rechecks it around later work. The capture step compares configuration first, reads
 * the key and the host record next, and hands back an operation only after that operation's own
 * local check passes. The captured members are not refreshed afterwards: later reads are compared
 * with them, and a mismatch is returned as an error. Methods that contact the hub for the host
 * record put a local check on each side of that call, so a change during the request is noticed.
 * The free functions at the end hold the comparison rules and the carrier scope digest that the
 * methods share.
 */
#include "commands/shared/replica_operation.hpp"

#include <utility>

#include "commands/shared/host_commands.hpp"
#include "corvanthel/actor_hub/replica_exchange.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/linked_session/session_credential.hpp"
#include "corvanthel/platform/keychain.hpp"
#include "corvanthel/replica_enrollment/replica_expectation.hpp"
#include "corvanthel/replica_enrollment/replica_model.hpp"

namespace corvanthel::app {

namespace {

SessionResult<void> replica_intent_mismatch() {
    return std::unexpected(
        error_text(DesktopCoreError(DesktopCoreError::Kind::InvalidSigningIntent)));
}

// Compares eight fields one by one, state included, so a record that differs only in state counts
// as changed. A field added to the host record takes no part in change detection until it is
// listed here.
bool same_host_record(const NativeHostState& a, const NativeHostState& b) {
    return a.contract == b.contract && a.principal_id == b.principal_id &&
           a.actor_registration_id == b.actor_registration_id &&
           a.app_instance_id == b.app_instance_id && a.device_id == b.device_id &&
           a.public_key == b.public_key && a.key_ref == b.key_ref && a.state == b.state;
}

// Strips every trailing slash, not just one: "a//" becomes "a" and "//" becomes empty. The result
// is a view into the caller's text and must not outlive it.
std::string_view without_trailing_slashes(std::string_view text) {
    while (text.ends_with('/')) {
        text.remove_suffix(1);
    }
    return text;
}

bool is_lower_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

SessionResult<ProtectedFirstNativeLantroveHostSigner>
read_protected_signer(const ReplicaOperationSources& sources, const DesktopLinkedSession& session) {
    // A supplied reader replaces the helper-backed signer completely. Both capture and the later
    // key rechecks come through here, so they use the same route.
    if (sources.read_signer) {
        return sources.read_signer(session);
    }
    return signing_host::protected_signer(sources.signer, session, false);
}

std::shared_ptr<platform::Keychain> key_keychain(const ReplicaOperationSources& sources) {
    return sources.keychain ? sources.keychain() : platform::default_keychain();
}

} // namespace

signing_host::CeremonySources
command_ceremony_sources(std::shared_ptr<const SessionSources> session) {
    auto made = ceremony_sources(session);
    // The identity sits behind a shared pointer because the sources hold the lambda in a copyable
    // function object: copies share one cached identity. The pointer also lets the lambda fill the
    // cache without being mutable.
    auto caller = std::make_shared<std::optional<LocalApplicationIdentity>>();
    made.linked_session = [session, caller]() -> SessionResult<DesktopLinkedSession> {
        if (!*caller) {
            // A failed lookup returns before the cache is written, so the next call asks again and
            // does not remember the failure.
            auto identity = local_application_identity(*session);
            if (!identity) {
                return std::unexpected(std::move(identity.error()));
            }
            *caller = std::move(*identity);
        }
        // Only the raw identity is cached. It is converted again on each call, and the result is
        // what the stored session is loaded against.
        auto verified = verified_identity(**caller);
        if (!verified) {
            return std::unexpected(std::move(verified.error()));
        }
        auto loaded = load_linked_session_from_store(session->store(), desktop_application_id,
                                                     (*caller)->app_instance_id, *verified);
        if (!loaded) {
            return std::unexpected(error_text(loaded.error()));
        }
        return std::move(*loaded);
    };
    return made;
}

ReplicaOperationSources
installed_replica_operation_sources(std::shared_ptr<const SessionSources> session) {
    auto host = installed_host_command_sources(session);
    // Copied out before host.signer is moved into the result below; the authority callback keeps
    // this copy for as long as the sources live.
    auto trust = host.signer.installation;
    // Both ceremony entries are filled, but capture prefers the command_ceremony callback. Since
    // that callback builds new sources each time, the cached caller identity starts empty for each
    // command and is not carried over from an earlier one.
    return {
        .session = session,
        .ceremony = ceremony_sources(session),
        .signer = std::move(host.signer),
        .authority = [trust] { return signing_host::installed_authority_binding(trust); },
        .command_ceremony = [session] { return command_ceremony_sources(session); },
    };
}

ReplicaOperation::ReplicaOperation(
    ReplicaOperationSources sources, signing_host::Ceremony ceremony,
    VerifiedAuthorityBinding authority, ActorBrokerClient client, Url actor_url,
    ProtectedFirstNativeLantroveHostSigner signer, NativeHostState host,
    std::shared_ptr<VidudovuDesktopLantroveGatewayProofProvider> proof_provider,
    signing_host::ProtectedKeyWitness key_item)
    : sources_(std::move(sources)), ceremony_(std::move(ceremony)),
      authority_(std::move(authority)), client_(std::move(client)),
      actor_url_(std::move(actor_url)), signer_(std::move(signer)), host_(std::move(host)),
      proof_provider_(std::move(proof_provider)), key_item_(std::move(key_item)) {}

// The order runs from local comparisons to costlier steps: account, authority, URLs and realm are
// settled before the key is read, and the key before the hub is asked. A wrong configuration
// therefore ends the command without a key read or a host record request.
SessionResult<ReplicaOperation> ReplicaOperation::capture(ReplicaOperationSources sources) {
    auto ceremony = signing_host::Ceremony::capture(
        sources.command_ceremony ? sources.command_ceremony() : sources.ceremony);
    if (!ceremony) {
        return std::unexpected(std::move(ceremony.error()));
    }
    // This reference and the session one below point into the ceremony, which is moved into the
    // operation near the end. Neither may be used after that move.
    const auto& account = ceremony->account();
    if (!account) {
        return std::unexpected(std::string(replica_no_selected_account));
    }
    const DesktopLinkedSession& session = ceremony->session();
    ActorAppContext context = session.actor_context();
    // Both the space id and its revision must agree. With the same id but account revision 4
    // against session revision 3, the command stops and asks for a refresh.
    if (account->actor_account_space_id != context.account_space_id ||
        account->actor_account_space_revision != context.account_space_revision) {
        return std::unexpected(std::string(replica_account_session_stale));
    }
    auto authority = sources.authority();
    if (!authority) {
        return std::unexpected(std::move(authority.error()));
    }
    const SessionSources& installed = *sources.session;
    auto actor_url = configured_url(installed, actor_hub_selector);
    if (!actor_url) {
        return std::unexpected(std::move(actor_url.error()));
    }
    auto vidudovu_url = configured_url(installed, vidudovu_selector);
    if (!vidudovu_url) {
        return std::unexpected(std::move(vidudovu_url.error()));
    }
    // The configured URLs are held against the verified authority before a client is built from
    // them, so no client is made for a service the authority does not name.
    if (auto same = require_replica_service_url(*actor_url, authority->actor.base_url); !same) {
        return std::unexpected(std::move(same.error()));
    }
    if (auto same = require_replica_service_url(*vidudovu_url, authority->vidudovu.base_url);
        !same) {
        return std::unexpected(std::move(same.error()));
    }
    // This is a plain text comparison, unlike the parsed one above, and only the session's side
    // loses its trailing slashes. The authority's base URL must therefore be stored without one to
    // match.
    if (without_trailing_slashes(session.actor_base_url) != authority->actor.base_url) {
        return std::unexpected(std::string(replica_authority_selection));
    }
    auto realm = configured_actor_realm(installed);
    if (!realm) {
        return std::unexpected(std::move(realm.error()));
    }
    if (*realm != authority->actor.realm_id) {
        return std::unexpected(std::string(replica_authority_selection));
    }
    auto proofs = shared_proof_provider(installed, *vidudovu_url, context.app_instance_id);
    if (!proofs) {
        return std::unexpected(std::move(proofs.error()));
    }
    ActorBrokerClient client(*actor_url, context, *proofs, installed.trust());
    // The command's one read of the key through the helper; the item it read
    // is watched from here on.
    auto scope = lantrove_host_key_scope(*realm, session.principal_id, session.app_instance_id);
    // The witness is built before the key is read so that it can span the read. If no scope could
    // be formed it gets no keychain and an empty scope; that alone does not end the capture.
    signing_host::ProtectedKeyWitness key_item(scope ? key_keychain(sources) : nullptr,
                                               scope.value_or(std::string{}));
    // Starts empty and is filled inside the callback, because the witness has to surround the
    // read. The dereference after the call relies on the callback having run.
    std::optional<SessionResult<ProtectedFirstNativeLantroveHostSigner>> signer;
    key_item.vouch_across([&] {
        signer = read_protected_signer(sources, session);
        // The witness is told true only when the read succeeded and the signer's own scope equals
        // the scope being watched. Otherwise the watched item might not be the one the key came
        // from.
        return signer->has_value() && scope && (*signer)->key_scope() == *scope;
    });
    if (!*signer) {
        return std::unexpected(std::move(signer->error()));
    }
    // The key read may take time, so the ceremony is checked again before the hub is asked, and
    // once more after the hub answers.
    if (auto checked = ceremony->check(); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    auto host = client.native_host_state();
    if (!host) {
        return std::unexpected(error_text(host.error()));
    }
    if (auto checked = ceremony->check(); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    // From here the locals are moved from, and any further check has to go through the operation.
    // The client was given the proof provider earlier, so it and the operation use the same one.
    ReplicaOperation operation(std::move(sources), std::move(*ceremony), std::move(*authority),
                               std::move(client), std::move(*actor_url), std::move(**signer),
                               std::move(*host), std::move(*proofs), std::move(key_item));
    // Besides repeating the ceremony, key and authority checks, this is where a host record that
    // is not ready, or does not hold the protected key, is refused. Capture has not looked at
    // either until now.
    if (auto checked = operation.check_local(); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return operation;
}

SessionResult<ReplicaOperation::HostKey> ReplicaOperation::key_now() const {
    // The installation's checks run every time, as a fresh signer would make
    // them; an unchanged key item only spares the helper's describe.
    auto checked = signing_host::checked_protected_helper(sources_.signer, ceremony_.session());
    if (!checked) {
        return std::unexpected(std::move(checked.error()));
    }
    // Both conditions are needed: the witness speaks for the keychain item, while the checked
    // helper must also recognise the captured signer as one it built. If either fails, the key is
    // read again.
    if (key_item_.unchanged() && checked->built(signer_)) {
        return HostKey{signer_.public_key(), signer_.key_ref()};
    }
    auto fresh = read_protected_signer(sources_, ceremony_.session());
    if (!fresh) {
        return std::unexpected(std::move(fresh.error()));
    }
    // The fresh key is returned for comparison and does not replace the captured signer. A changed
    // key thus shows up as a difference in check_local and is not quietly adopted.
    return HostKey{fresh->public_key(), fresh->key_ref()};
}

// Runs the ceremony check at both ends, with the key and authority reads between them, so a
// session or selection that moves during those reads is still caught.
SessionResult<void> ReplicaOperation::check_local() const {
    if (auto checked = ceremony_.check(); !checked) {
        return checked;
    }
    auto key = key_now();
    if (!key) {
        return std::unexpected(std::move(key.error()));
    }
    auto fresh_authority = sources_.authority();
    if (!fresh_authority) {
        return std::unexpected(std::move(fresh_authority.error()));
    }
    // The captured host is passed as both records because the network is not asked here. The
    // record comparison then holds trivially, and what remains is that the authority and key
    // match, the state is "ready" and the record accepts the current key.
    if (auto same = require_replica_discovery_unchanged(
            *fresh_authority == authority_, signer_.public_key(), signer_.key_ref(),
            key->public_key, key->key_ref, host_, host_);
        !same) {
        return same;
    }
    return ceremony_.check();
}

// Fetches the record between two local checks but does not compare it with host_. Each caller must
// do that with require_replica_discovery_unchanged before relying on the result.
SessionResult<NativeHostState> ReplicaOperation::fresh_host() const {
    if (auto checked = check_local(); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    auto fresh = client_.native_host_state();
    if (!fresh) {
        return std::unexpected(error_text(fresh.error()));
    }
    if (auto checked = check_local(); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return std::move(*fresh);
}

SessionResult<ReplicaEnrollmentBinding>
ReplicaOperation::binding(std::string_view role, std::string_view runtime_family_id,
                          std::string_view runtime_network_lane_id) const {
    // The role is tested before the local check, so a misspelt role costs no key or authority
    // read.
    if (role != "source" && role != "target") {
        return std::unexpected(std::string(replica_role_invalid));
    }
    if (auto checked = check_local(); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return binding_after_check(role, runtime_family_id, runtime_network_lane_id);
}

SessionResult<ReplicaEnrollmentBinding> ReplicaOperation::binding_for_account(
    std::string_view device_account_id, std::string_view role, std::string_view runtime_family_id,
    std::string_view runtime_network_lane_id, LocalCheck first) const {
    // JustMade skips the first check, so a caller may pass it only when a local check has passed
    // and nothing has happened since. The check made after the hub exchange still runs either way.
    if (first == LocalCheck::Run) {
        if (auto checked = check_local(); !checked) {
            return std::unexpected(std::move(checked.error()));
        }
    }
    // The account is tested before the role, so a call with both wrong reports the changed
    // account.
    if (!selected_account_is(device_account_id)) {
        return std::unexpected(std::string(replica_selected_account_changed));
    }
    if (role != "source" && role != "target") {
        return std::unexpected(std::string(replica_role_invalid));
    }
    auto binding = binding_after_check(role, runtime_family_id, runtime_network_lane_id);
    if (!binding) {
        return binding;
    }
    // The binding ended on a local check, which is the account check's too.
    if (!selected_account_is(device_account_id)) {
        return std::unexpected(std::string(replica_selected_account_changed));
    }
    return binding;
}

SessionResult<ReplicaEnrollmentBinding>
ReplicaOperation::binding_after_check(std::string_view role, std::string_view runtime_family_id,
                                      std::string_view runtime_network_lane_id) const {
    // The expectation is built entirely from captured values, so the hub's answer is judged
    // against what the command started with and not against anything read later.
    auto expectation =
        replica_binding_expectation(authority_, context(), host_, signer_.public_key(),
                                    signer_.key_ref(), runtime_family_id, runtime_network_lane_id);
    if (!expectation) {
        return std::unexpected(error_text(expectation.error()));
    }
    // The clock is read once and this instant is handed to the exchange as the request time.
    const rfc3339::Instant requested = sources_.clock();
    if (auto valid = expectation->validate(); !valid) {
        return std::unexpected(error_text(valid.error()));
    }
    // The exchange makes the request checks, the challenge and the answer's
    // verification at the request time moved on by the monotonic clock.
    const StrictReplicaEnrollmentModel model;
    auto binding = client_.exchange_replica_binding(model, role, *expectation, requested);
    if (!binding) {
        return std::unexpected(error_text(binding.error()));
    }
    // The fresh host record comes between two local checks; the second is
    // the binding's last, since only a comparison in memory follows it.
    auto fresh = fresh_host();
    if (!fresh) {
        return std::unexpected(std::move(fresh.error()));
    }
    // Authority and key are passed as unchanged because the local check that ended fresh_host has
    // just compared them. Only the host record comparison, its ready state and its key binding do
    // real work here.
    if (auto same = require_replica_discovery_unchanged(true, signer_.public_key(),
                                                        signer_.key_ref(), signer_.public_key(),
                                                        signer_.key_ref(), host_, *fresh);
        !same) {
        return std::unexpected(std::move(same.error()));
    }
    return std::move(*binding);
}

// The context is built from the newly read host record and authority, not the captured copies, but
// only after both have been found equal to those copies. The key arguments are the captured ones
// on both sides, as fresh_host has already rechecked the key.
SessionResult<ReplicaSigningContext>
ReplicaOperation::replica_signing_context(const ReplicaEnrollmentBinding& binding) const {
    auto fresh = fresh_host();
    if (!fresh) {
        return std::unexpected(std::move(fresh.error()));
    }
    auto fresh_authority = sources_.authority();
    if (!fresh_authority) {
        return std::unexpected(std::move(fresh_authority.error()));
    }
    if (auto same = require_replica_discovery_unchanged(
            *fresh_authority == authority_, signer_.public_key(), signer_.key_ref(),
            signer_.public_key(), signer_.key_ref(), host_, *fresh);
        !same) {
        return std::unexpected(std::move(same.error()));
    }
    auto built = ReplicaSigningContext::from_verified_authority(*fresh_authority, context(), *fresh,
                                                                signer_, binding);
    if (!built) {
        return std::unexpected(error_text(built.error()));
    }
    return std::move(*built);
}

// Follows the same steps as fresh_host, written out here so that a failed host request gives the
// fixed contact sentence in place of the hub's error text. The authority is then read once more
// after the last local check.
SessionResult<void> ReplicaOperation::check_contact_host() const {
    if (auto checked = check_local(); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    auto fresh = client_.native_host_state();
    if (!fresh) {
        return std::unexpected(std::string(contact_host_unreadable));
    }
    if (auto checked = check_local(); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    auto fresh_authority = sources_.authority();
    if (!fresh_authority) {
        return std::unexpected(std::move(fresh_authority.error()));
    }
    const std::string key_ref = signer_.key_ref();
    return require_replica_discovery_unchanged(*fresh_authority == authority_, signer_.public_key(),
                                               key_ref, signer_.public_key(), key_ref, host_,
                                               *fresh);
}

std::string ReplicaOperation::carrier_scope() const {
    return replica_carrier_scope(authority_.actor.realm_id, authority_.actor.runtime_id,
                                 authority_.actor.base_url, context());
}

SessionResult<void>
ReplicaOperation::require_selected_account(std::string_view device_account_id) const {
    // The local check comes first because the comparison below reads only the captured selection,
    // which says nothing about the present until the ceremony has been rechecked.
    if (auto checked = check_local(); !checked) {
        return checked;
    }
    if (!selected_account_is(device_account_id)) {
        return std::unexpected(std::string(replica_selected_account_changed));
    }
    return {};
}

// An empty id matches nothing, even if the account's own id were empty, and an id over 256 bytes
// is refused. Without a selected account the answer is false.
bool ReplicaOperation::selected_account_is(std::string_view device_account_id) const {
    const auto& account = ceremony_.account();
    return account && !device_account_id.empty() && device_account_id.size() <= 256 &&
           device_account_id == account->device_account_id;
}

VerifiedApplicationIdentity ReplicaOperation::verified_identity() const {
    const DesktopLinkedSession& session = ceremony_.session();
    // Filled by position, so the order platform, application id, signer identity must stay in step
    // with the type's fields. The values come from the captured session; nothing is verified again
    // here.
    return {session.platform, session.application_id, session.signer_identity};
}

// The realm is the caller's argument and is not compared with the captured authority here. The
// other four values come from the captured context, host record and signer.
recovery_promotion::RecoveryPromotionExpectation
ReplicaOperation::recovery_expectation(std::string_view authority_realm_id) const {
    return {
        .authority_realm_id = std::string(authority_realm_id),
        .owner_principal_id = context().principal_id,
        .actor_registration_id = context().actor_registration_id,
        .recovery_authority_id = host_.device_id,
        .recovery_key_ref = signer_.key_ref(),
    };
}

// The expected text is parsed first so that both sides are compared in the same serialised form.
// An expected URL that does not parse gives the parser's message, not the mismatch sentence.
SessionResult<void> require_replica_service_url(const Url& configured, std::string_view expected) {
    auto parsed = Url::parse(expected);
    if (!parsed) {
        return std::unexpected(std::string(message(parsed.error())));
    }
    if (parsed->href() != configured.href()) {
        return std::unexpected(std::string(replica_service_url_mismatch));
    }
    return {};
}

SessionResult<void> validate_preparation_selector(std::string_view selector) {
    constexpr std::string_view prefix = "sha256:";
    // The full length is 7 + 64 = 71 characters. Testing it first means the loop below sees
    // exactly 64 characters, and an upper-case "A" among them is refused.
    if (selector.size() != prefix.size() + 64 || !selector.starts_with(prefix)) {
        return std::unexpected(std::string(replica_selector_invalid));
    }
    for (const char c : selector.substr(prefix.size())) {
        if (!is_lower_hex_digit(c)) {
            return std::unexpected(std::string(replica_selector_invalid));
        }
    }
    return {};
}

SessionResult<void>
require_replica_discovery_unchanged(bool authority_unchanged, std::string_view before_key,
                                    std::string_view before_key_ref, std::string_view after_key,
                                    std::string_view after_key_ref, const NativeHostState& before,
                                    const NativeHostState& after) {
    // Equality alone is not enough: two identical records whose state is not "ready" still fail.
    // All of these cases give the same sentence, so the caller cannot tell which part moved.
    if (!authority_unchanged || before_key != after_key || before_key_ref != after_key_ref ||
        !same_host_record(before, after) || after.state != "ready") {
        return std::unexpected(std::string(replica_discovery_changed));
    }
    // Reached only when nothing changed, so a failure here means the record and the key never
    // agreed. It is reported as a signing intent error and not as a change.
    if (!after.require_key(after_key, after_key_ref)) {
        return replica_intent_mismatch();
    }
    return {};
}

std::string replica_carrier_scope(std::string_view actor_realm_id,
                                  std::string_view actor_runtime_id,
                                  std::string_view actor_base_url, const ActorAppContext& context) {
    // A JSON array keeps the boundaries between values: "ab","c" and "a","bc" would run together
    // as the same text if simply joined, but differ once quoted. The order is part of the digest,
    // so reordering the list would rename existing carrier folders.
    json::Value values = json::Value::array();
    for (const std::string_view value :
         {actor_realm_id, actor_runtime_id, actor_base_url, std::string_view(context.principal_id),
          std::string_view(context.app_instance_id),
          std::string_view(context.actor_registration_id)}) {
        values.push_back(std::string(value));
    }
    // The values come from the verified authority and session, which hold
    // valid UTF-8; a text that still failed to write names no folder.
    auto written = json::write_compact(values);
    // The failure comes back as an empty string and not as an error, so a caller must not treat an
    // empty scope as a folder name.
    if (!written) {
        return {};
    }
    // The tag and a newline precede the JSON, which keeps this digest apart from other hashes over
    // the same values. Changing the tag changes every scope.
    return sha256_hex(std::string(replica_carrier_scope_tag) + "\n" + *written);
}

} // namespace corvanthel::app
