/*
 * Replaces the app instance a device uses with a newly provisioned candidate, as a journaled run
 * that can be resumed. begin_fresh_identity checks the current host key, records random ids in the
 * journal and calls execute_fresh_identity, which the resume command enters directly. That
 * function loads the record and hands the coordinator six step objects: session lookup,
 * provisioning, custody, copying, closing the old access and switching. The journal and the
 * closure receipt are separate credential store entries, both read back after writing. Two further
 * commands fetch bounded inventories through the linked session's client.
 */
#include "commands/fresh_identity/fresh_identity_commands.hpp"

#include <array>
#include <cstdint>

#include "commands/fresh_identity/fresh_identity_answers.hpp"
#include "commands/shared/registered_client.hpp"
#include "corvanthel/credential_store/credential_store.hpp"
#include "corvanthel/device_account_records/actor_account_sync.hpp"
#include "corvanthel/device_account_records/device_account.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/fresh_identity/security_inventories.hpp"
#include "corvanthel/gateway_enrollment/device_native.hpp"
#include "corvanthel/gateway_enrollment/enrollment.hpp"
#include "corvanthel/linked_session/session_credential.hpp"
#include "corvanthel/presence_flows/presence_enrollment.hpp"
#include "corvanthel/signing_host/ceremony.hpp"
#include "corvanthel/signing_host/host_activation.hpp"

namespace corvanthel::app {

namespace {

using JournalKind = FreshIdentityJournalErrorKind;
using CoordinatorKind = FreshIdentityCoordinatorErrorKind;
using Checkpoint = FreshIdentitySeparationCheckpoint;

FreshIdentityJournalError fresh_journal_error(JournalKind kind) {
    return FreshIdentityJournalError{kind};
}

// Reads the clock at each call, so a step that runs late in a long run stamps its own time and not
// the time the run began.
std::string fresh_now_text(const FreshIdentitySources& sources) {
    return fresh_identity_timestamp(sources.now());
}

// Puts an error text into the coordinator's error type. T cannot be deduced from the argument, so
// callers must name the result type they return.
template <class T> FreshIdentityCoordinatorResult<T> fresh_owner_failure(std::string text) {
    return std::unexpected(fresh_identity_error(std::move(text)));
}

// The stored session of one app instance, bound to this installation.
std::expected<DesktopLinkedSession, DesktopCoreError>
fresh_stored_session(const SessionSources& sources, std::string_view app_instance_id,
                     const VerifiedApplicationIdentity& identity) {
    return load_linked_session_from_store(sources.store(), desktop_application_id, app_instance_id,
                                          identity);
}

// Finds the session a candidate already has. The answer is a session, an empty optional when there
// is neither a stored nor a refreshable one, or an error; the last two must stay distinct, since
// an unreadable store does not prove that the candidate has no session.
class FreshCandidateSessions final : public FreshIdentityCandidateSessionStore {
  public:
    FreshCandidateSessions(const FreshIdentitySources& sources,
                           VerifiedApplicationIdentity identity)
        : sources_(sources), identity_(std::move(identity)) {}

    FreshIdentityCoordinatorResult<std::optional<DesktopLinkedSession>>
    load_candidate(const std::string& candidate) override {
        const SessionSources& session = *sources_.session;
        auto stored = fresh_stored_session(session, candidate, identity_);
        if (stored) {
            return std::move(*stored);
        }
        // Only ActorAccountRequired leads on to the renewal below. Other kinds are returned as
        // errors, so that a failed read is not taken for a session that merely needs renewing.
        if (stored.error().kind() != DesktopCoreError::Kind::ActorAccountRequired) {
            return fresh_owner_failure<std::optional<DesktopLinkedSession>>(
                error_text(stored.error()));
        }
        auto refreshable = session.stored_refreshable_session(candidate, identity_);
        if (!refreshable) {
            // The same kind from the second lookup means there is nothing to renew either, which
            // is an ordinary answer and so an empty optional.
            if (refreshable.error().kind() == DesktopCoreError::Kind::ActorAccountRequired) {
                return std::nullopt;
            }
            return fresh_owner_failure<std::optional<DesktopLinkedSession>>(
                error_text(refreshable.error()));
        }
        auto service = negotiated_account_service(session);
        if (!service) {
            return fresh_owner_failure<std::optional<DesktopLinkedSession>>(service.error());
        }
        auto vidudovu = configured_url(session, vidudovu_selector);
        if (!vidudovu) {
            return fresh_owner_failure<std::optional<DesktopLinkedSession>>(vidudovu.error());
        }
        // Only the success of the renewal is looked at here; the session itself comes from the
        // store in the next step.
        if (auto renewed = session.renew_session(*vidudovu, *refreshable, *service); !renewed) {
            return fresh_owner_failure<std::optional<DesktopLinkedSession>>(
                error_text(renewed.error()));
        }
        // Reads through the same identity-bound lookup as the first attempt, so the caller gets
        // the session as it is now stored. If it is still not usable, that is an error and not a
        // reason to renew again.
        auto again = fresh_stored_session(session, candidate, identity_);
        if (!again) {
            return fresh_owner_failure<std::optional<DesktopLinkedSession>>(
                error_text(again.error()));
        }
        return std::move(*again);
    }

  private:
    // Held by reference, as in the other step classes: the sources must outlive this object. The
    // identity below is its own copy.
    const FreshIdentitySources& sources_;
    VerifiedApplicationIdentity identity_;
};

// Gives the candidate its credentials in three steps: a slot at the account service, an enrollment
// in the local store, and a linked session bootstrapped from that enrollment.
class FreshProvisioner final : public FreshIdentityCandidateProvisioner {
  public:
    FreshProvisioner(const FreshIdentitySources& sources, std::string physical, std::string old,
                     std::string expires_at, VerifiedApplicationIdentity identity, Url vidudovu,
                     Url actor)
        : sources_(sources), physical_(std::move(physical)), old_(std::move(old)),
          expires_at_(std::move(expires_at)), identity_(std::move(identity)),
          vidudovu_(std::move(vidudovu)), actor_(std::move(actor)) {}

    FreshIdentityCoordinatorResult<DesktopLinkedSession>
    provision(const std::string& candidate) override {
        const SessionSources& session = *sources_.session;
        const std::string now = fresh_now_text(sources_);
        auto service = negotiated_account_service(session);
        if (!service) {
            return fresh_owner_failure<DesktopLinkedSession>(service.error());
        }
        // The slot comes first, so the account service has tied the candidate to the old instance
        // and the run's expiry before anything is enrolled under the candidate's id.
        auto slot =
            service->prepare_fresh_identity_credential_slot(old_, candidate, now, expires_at_);
        if (!slot) {
            return fresh_owner_failure<DesktopLinkedSession>(error_text(slot.error()));
        }
        // The slot must name the same device, the same old instance and this candidate. If the
        // run's old instance is A and the slot reports B as active, the run stops with
        // CandidateSubstituted before an enrollment is loaded or created.
        if (slot->physical_app_instance_id != physical_ || slot->active_app_instance_id != old_ ||
            slot->pending_candidate_app_instance_id != candidate) {
            return std::unexpected(
                FreshIdentityCoordinatorError::of(CoordinatorKind::CandidateSubstituted));
        }
        // Works under the candidate's id, not the old one. Loading before creating lets a repeated
        // attempt go on with an enrollment that an earlier one left behind.
        auto enrollment = DesktopLantroveGatewayEnrollment::load_or_create_in(
            session.store(), desktop_application_id, candidate, session.trust());
        if (!enrollment) {
            return fresh_owner_failure<DesktopLinkedSession>(error_text(enrollment.error()));
        }
        auto linked = bootstrap_device_native_session(
            *enrollment, DeviceNativeRoad{vidudovu_, actor_, identity_, {"home"}});
        if (!linked) {
            return fresh_owner_failure<DesktopLinkedSession>(error_text(linked.error()));
        }
        return std::move(*linked);
    }

  private:
    const FreshIdentitySources& sources_;
    // The old instance id and the expiry come from the journal record, while the physical id is
    // what the account service described at the start of this run.
    std::string physical_, old_, expires_at_;
    VerifiedApplicationIdentity identity_;
    Url vidudovu_, actor_;
};

// Sets up the candidate's signing key and then checks it. An error means a step could not be
// carried out; false means the steps worked but the key is not active or not ready.
class FreshCustody final : public FreshIdentityCandidateCustodyVerifier {
  public:
    FreshCustody(const FreshIdentitySources& sources, signing_host::ProtectedSignerReads& reads)
        : sources_(sources), reads_(reads) {}

    // The id parameter is unnamed because the session passed beside it already says which instance
    // is meant.
    FreshIdentityCoordinatorResult<bool>
    activate_and_verify(const std::string&, const DesktopLinkedSession& candidate) override {
        const SessionSources& session = *sources_.session;
        auto service = negotiated_account_service(session);
        if (!service) {
            return fresh_owner_failure<bool>(service.error());
        }
        auto vidudovu = configured_url(session, vidudovu_selector);
        if (!vidudovu) {
            return fresh_owner_failure<bool>(vidudovu.error());
        }
        auto realm = configured_actor_realm(session);
        if (!realm) {
            return fresh_owner_failure<bool>(realm.error());
        }
        // Presence enrollment has to succeed before the ceremony is captured; a failure here
        // leaves the activation untried.
        if (auto enrolled = presence_enrollment::enroll_from_store(
                session.store(), {.base = *vidudovu, .trust = session.trust()}, *realm, candidate,
                *service, true);
            !enrolled) {
            return fresh_owner_failure<bool>(error_text(enrolled.error()));
        }
        // Captured from the candidate session passed in, not from whatever linked_session would
        // return, because it is the candidate's key that has to be activated.
        auto ceremony = signing_host::Ceremony::capture_fresh_identity_candidate(
            ceremony_sources(sources_.session), candidate);
        if (!ceremony) {
            return fresh_owner_failure<bool>(ceremony.error());
        }
        auto status = activate_captured_ceremony(sources_.host, *ceremony, false, reads_);
        if (!status) {
            return fresh_owner_failure<bool>(status.error());
        }
        // Any state other than "active" ends the check here, before a client is made or the
        // candidate's key is read.
        if (status->state != "active") {
            return false;
        }
        auto client = client_for_session(session, candidate);
        if (!client) {
            return fresh_owner_failure<bool>(client.error());
        }
        // Uses the same reads object that was given to the activation above, so both share one
        // handle for the whole command.
        auto signer = reads_.read(candidate);
        if (!signer) {
            return fresh_owner_failure<bool>(signer.error());
        }
        auto host =
            signing_host::host_activation_state(*client, signer->public_key(), signer->key_ref());
        if (!host) {
            return fresh_owner_failure<bool>(host.error());
        }
        // The second condition: an activation reported as "active" still gives false unless the
        // state obtained through the candidate's client is "ready".
        return host->state == "ready";
    }

  private:
    const FreshIdentitySources& sources_;
    // Owned by the caller of execute_fresh_identity and must outlive this object.
    signing_host::ProtectedSignerReads& reads_;
};

// Fills the coordinator's copy step with a refusal. If the step is ever reached, it returns a
// fixed error whatever the ids or the scope, so no data is carried over from the old instance
// here.
class FreshNoCopy final : public FreshIdentitySelectedDataCopier {
  public:
    FreshIdentityCoordinatorResult<FreshIdentityCopyReceipt>
    copy(const std::string&, const std::string&, const FreshIdentityCopyScope&) override {
        return fresh_owner_failure<FreshIdentityCopyReceipt>(std::string(fresh_identity_no_copy));
    }
};

// Ends the old instance's access in two places, first at the hub and then at the account service.
// The hub's answer is stored between the two, so a run interrupted there can continue without
// asking the hub again.
class FreshOldAccessCloser final : public FreshIdentityOldAccessCloser {
  public:
    FreshOldAccessCloser(const FreshIdentitySources& sources, std::string candidate,
                         std::optional<DesktopLinkedSession> old)
        : sources_(sources), candidate_(std::move(candidate)), old_(std::move(old)) {}

    FreshIdentityCoordinatorResult<void> close(const std::string& closure) override {
        // The old session is needed to match the receipt and to call the hub.
        // execute_fresh_identity lets it be absent only from the OldAccessClosed checkpoint on.
        if (!old_) {
            return fresh_owner_failure<void>(
                std::string(fresh_identity_old_credential_unavailable));
        }
        const SessionSources& session = *sources_.session;
        const CredentialStore store = session.store();
        // Stays empty only when the store holds no receipt, and that alone sends the run to the
        // hub.
        std::optional<ActorLifecycleReceipt> kept;
        auto stored = store.get(credential_service, fresh_identity_closure_receipt_entry);
        if (stored) {
            // A receipt that is too large or cannot be read stops the run. Treating it as absent
            // would send a second revocation to the hub.
            if (stored->view().size() > fresh_identity_closure_receipt_max_bytes) {
                return fresh_owner_failure<void>(std::string(closure_receipt_invalid));
            }
            auto receipt = read_closure_receipt_text(stored->view());
            if (!receipt) {
                return fresh_owner_failure<void>(std::string(closure_receipt_invalid));
            }
            // Contract, closure id, old id and candidate id must all match this run. A receipt
            // saved for closure X is refused when the run's closure is Y, even if both concern the
            // same two instances.
            if (receipt->contract != fresh_identity_closure_receipt_contract ||
                receipt->closure_operation_id != closure ||
                receipt->old_app_instance_id != old_->app_instance_id ||
                receipt->candidate_app_instance_id != candidate_) {
                return fresh_owner_failure<void>(std::string(closure_receipt_substituted));
            }
            kept = std::move(receipt->lifecycle_receipt);
        } else if (stored.error() != CredentialReadError::Missing) {
            // Only Missing means that no receipt was kept. After any other read error it is
            // unknown whether the hub has answered, so the hub must not be called.
            return fresh_owner_failure<void>(std::string(closure_receipt_unavailable));
        }
        if (!kept) {
            // The hub's closure happens once: its answer is kept before anything else.
            auto client = client_for_session(session, *old_);
            if (!client) {
                return fresh_owner_failure<void>(client.error());
            }
            // The hub knows the old access by an enrollment id, which is derived from the old
            // session's registration and device ids.
            auto enrollment =
                desktop_device_account_enrollment_id(old_->actor_registration_id, old_->device_id);
            if (!enrollment) {
                return fresh_owner_failure<void>(error_text(enrollment.error()));
            }
            auto revoked = revoke_device_account_enrollment_with_disposition(*client, *enrollment);
            if (!revoked) {
                return fresh_owner_failure<void>(error_text(revoked.error()));
            }
            // Any disposition but "delivered" is reported as pending. Nothing has been saved at
            // this point, so the next attempt finds no receipt and asks the hub again.
            if (revoked->vidudovu_revocation_disposition != "delivered") {
                return fresh_owner_failure<void>(std::string(fresh_identity_revocation_pending));
            }
            // Must come before the account service call. If that call fails, a resumed run finds
            // this receipt, skips the hub and goes straight to the account service with the same
            // lifecycle receipt.
            if (auto saved = save_fresh_identity_closure_receipt(
                    store, closure, old_->app_instance_id, candidate_, *revoked);
                !saved) {
                return fresh_owner_failure<void>(saved.error());
            }
            kept = revoked->lifecycle_receipt;
        }
        auto service = account_service(session);
        if (!service) {
            return fresh_owner_failure<void>(service.error());
        }
        auto slot = service->close_fresh_identity_old_access(
            old_->app_instance_id, candidate_, closure, *kept, fresh_now_text(sources_));
        if (!slot) {
            return fresh_owner_failure<void>(error_text(slot.error()));
        }
        // A successful call is not enough: the returned slot must name this very closure as
        // completed, otherwise the step fails and is not taken as done.
        if (slot->completed_closure_operation_id != closure) {
            return fresh_owner_failure<void>(std::string(closure_not_persisted));
        }
        return {};
    }

  private:
    const FreshIdentitySources& sources_;
    std::string candidate_;
    std::optional<DesktopLinkedSession> old_;
};

// Makes the candidate the instance in use and removes what is left of the old one. The order
// matters: activate the slot, confirm the session, synchronize the account, and only then delete
// the old credential and the receipt.
class FreshLocalSwitcher final : public FreshIdentityLocalSwitcher {
  public:
    FreshLocalSwitcher(const FreshIdentitySources& sources, std::string old, std::string closure)
        : sources_(sources), old_(std::move(old)), closure_(std::move(closure)) {}

    FreshIdentityCoordinatorResult<void>
    switch_to_candidate(const std::string& candidate) override {
        const SessionSources& session = *sources_.session;
        auto service = account_service(session);
        if (!service) {
            return fresh_owner_failure<void>(service.error());
        }
        // The closure id goes along with both instance ids, so the request to activate the
        // candidate names the closure that ended the old access.
        auto slot = service->activate_fresh_identity_credential_slot(old_, candidate, closure_,
                                                                     fresh_now_text(sources_));
        if (!slot) {
            return fresh_owner_failure<void>(error_text(slot.error()));
        }
        // Both conditions are needed: the candidate must be active and no candidate may be pending
        // any more. A slot that lists it as active and still pending counts as not selected.
        if (slot->active_app_instance_id != candidate ||
            !slot->pending_candidate_app_instance_id.empty()) {
            return fresh_owner_failure<void>(std::string(fresh_credential_not_selected));
        }
        // Checks the switch from the reader's side as well. The slot may look right, but what
        // counts for later commands is the session that linked_session now yields.
        auto current = linked_session(session);
        if (!current) {
            return fresh_owner_failure<void>(current.error());
        }
        if (current->app_instance_id != candidate) {
            return std::unexpected(
                FreshIdentityCoordinatorError::of(CoordinatorKind::CandidateSubstituted));
        }
        auto client = client_for_session(session, *current);
        if (!client) {
            return fresh_owner_failure<void>(client.error());
        }
        // Asked for with the candidate's client, so the record that is synchronized below
        // describes the account as the new instance sees it.
        auto assertion = device_account_registry_record(*client);
        if (!assertion) {
            return fresh_owner_failure<void>(error_text(assertion.error()));
        }
        if (auto synced = synchronize_shared_device_account(session, *assertion, client->context());
            !synced) {
            return fresh_owner_failure<void>(synced.error());
        }
        // Left until the candidate is confirmed and synchronized, so a failure in an earlier step
        // leaves the old credential in the local store.
        if (auto deleted =
                delete_desktop_local_credential(session.store(), credential_service, old_);
            !deleted) {
            return fresh_owner_failure<void>(error_text(deleted.error()));
        }
        // Last, because the receipt is what keeps a repeated closing step from calling the hub
        // again. If this fails, the old credential is already gone, which execute_fresh_identity
        // accepts from the OldAccessClosed checkpoint on.
        if (auto cleared = clear_fresh_identity_closure_receipt(session.store()); !cleared) {
            return fresh_owner_failure<void>(cleared.error());
        }
        return {};
    }

  private:
    const FreshIdentitySources& sources_;
    std::string old_, closure_;
};

// Answers keep their record's member order; text the bridge cannot write is
// refused by the dispatcher.
json::OrderedValue fresh_ordered_to_value(const json::OrderedValue& ordered) {
    return ordered;
}

} // namespace

FreshIdentitySources
installed_fresh_identity_sources(std::shared_ptr<const SessionSources> sources) {
    // Has to run before the move in the return statement, which leaves sources null. one_run later
    // compares the session pointers of the two parts.
    auto host = installed_host_command_sources(sources);
    return {.session = std::move(sources), .host = std::move(host), .now = [] {
                return current_instant();
            }};
}

// A missing entry is an empty optional, meaning no run is recorded. Any other read error becomes
// Persistence, so an unreadable store is not mistaken for an empty journal.
FreshIdentityJournalResult<std::optional<std::string>> DesktopFreshIdentityJournalStorage::read() {
    auto stored = store_.get(credential_service, fresh_identity_journal_entry);
    if (!stored) {
        if (stored.error() == CredentialReadError::Missing) {
            return std::nullopt;
        }
        return std::unexpected(fresh_journal_error(JournalKind::Persistence));
    }
    // Copies the text, because the view refers to the credential buffer, which is destroyed on
    // return.
    return std::string(stored->view());
}

// Refuses bytes that are not valid UTF-8 before touching the store, so an earlier journal entry
// survives a bad write request.
FreshIdentityJournalResult<void>
DesktopFreshIdentityJournalStorage::write(const std::string& bytes) {
    if (!is_valid_utf8(bytes)) {
        return std::unexpected(fresh_journal_error(JournalKind::Invalid));
    }
    if (!store_.set_validated(credential_service, fresh_identity_journal_entry,
                              crypto::SecureBuffer(std::string_view(bytes)))) {
        return std::unexpected(fresh_journal_error(JournalKind::Persistence));
    }
    // The write counts only once the same bytes come back. A failed read or a single differing
    // byte is reported as Persistence.
    auto back = store_.get(credential_service, fresh_identity_journal_entry);
    if (!back || back->view() != bytes) {
        return std::unexpected(fresh_journal_error(JournalKind::Persistence));
    }
    return {};
}

FreshIdentityJournalResult<void> DesktopFreshIdentityJournalStorage::remove() {
    // A removal the store does not confirm is an error, so the journal does not treat the record
    // as gone.
    if (!store_.remove(credential_service, fresh_identity_journal_entry)) {
        return std::unexpected(fresh_journal_error(JournalKind::Persistence));
    }
    return {};
}

// Writes the receipt as an object of five members. read_closure_receipt_text insists on exactly
// these, so a member added or renamed here must change there too.
std::optional<std::string>
write_closure_receipt_text(const PendingFreshIdentityClosureReceipt& receipt) {
    json::OrderedValue object = json::OrderedValue::object();
    object["contract"] = receipt.contract;
    object["closureOperationId"] = receipt.closure_operation_id;
    object["oldAppInstanceId"] = receipt.old_app_instance_id;
    object["candidateAppInstanceId"] = receipt.candidate_app_instance_id;
    object["lifecycleReceipt"] = write_actor_lifecycle_receipt(receipt.lifecycle_receipt);
    // Text the JSON writer cannot produce gives an empty optional, which the saving function
    // reports as an invalid receipt.
    auto text = json::write_compact(object);
    if (!text) {
        return std::nullopt;
    }
    return std::move(*text);
}

// Reads strictly: a wrong size, a missing key, a wrong type or an unreadable nested receipt gives
// an empty optional, and no partly filled receipt gets out.
std::optional<PendingFreshIdentityClosureReceipt> read_closure_receipt_text(std::string_view text) {
    if (text.size() > fresh_identity_closure_receipt_max_bytes) {
        return std::nullopt;
    }
    auto value = json::parse(text, {.duplicates = json::Duplicates::Refuse});
    // Five is the four texts below plus lifecycleReceipt. As duplicates are refused and the five
    // keys are each looked up, the count also shuts out unknown keys: a valid receipt with one
    // extra member has size 6 and is refused.
    if (!value || !value->is_object() || value->size() != 5) {
        return std::nullopt;
    }
    PendingFreshIdentityClosureReceipt out;
    // Pairs each key with the member it fills, so one loop can apply the same presence and type
    // checks to the four texts.
    const std::pair<std::string_view, std::string*> texts[] = {
        {"contract", &out.contract},
        {"closureOperationId", &out.closure_operation_id},
        {"oldAppInstanceId", &out.old_app_instance_id},
        {"candidateAppInstanceId", &out.candidate_app_instance_id},
    };
    for (const auto& [key, member] : texts) {
        const auto found = value->find(key);
        if (found == value->end() || !found->is_string()) {
            return std::nullopt;
        }
        *member = found->get<std::string>();
    }
    const auto nested = value->find("lifecycleReceipt");
    if (nested == value->end() || !nested->is_object()) {
        return std::nullopt;
    }
    auto receipt = read_actor_lifecycle_receipt(*nested);
    if (!receipt) {
        return std::nullopt;
    }
    out.lifecycle_receipt = std::move(*receipt);
    return out;
}

// Stores the hub's answer with the ids that a later run will compare. The contract is not set
// here, so it keeps the default given in the struct, and closing checks it against the expected
// contract.
SessionResult<void> save_fresh_identity_closure_receipt(
    const CredentialStore& store, std::string_view closure_operation_id,
    std::string_view old_app_instance_id, std::string_view candidate_app_instance_id,
    const DeviceAccountEnrollmentRevocation& revocation) {
    const PendingFreshIdentityClosureReceipt receipt{
        .closure_operation_id = std::string(closure_operation_id),
        .old_app_instance_id = std::string(old_app_instance_id),
        .candidate_app_instance_id = std::string(candidate_app_instance_id),
        .lifecycle_receipt = revocation.lifecycle_receipt,
    };
    auto text = write_closure_receipt_text(receipt);
    // Uses the reader's own limit, so a receipt that could not be read back later is refused
    // before it replaces anything in the store.
    if (!text || text->size() > fresh_identity_closure_receipt_max_bytes) {
        return std::unexpected(std::string(closure_receipt_invalid));
    }
    if (!store.set_validated(credential_service, fresh_identity_closure_receipt_entry,
                             crypto::SecureBuffer(std::string_view(*text)))) {
        return std::unexpected(std::string(closure_receipt_unavailable));
    }
    // Compares the stored text with what was written, because a resumed run depends on this entry
    // alone to know that the hub has answered.
    auto back = store.get(credential_service, fresh_identity_closure_receipt_entry);
    if (!back || back->view() != *text) {
        return std::unexpected(std::string(closure_receipt_not_durable));
    }
    return {};
}

// Called at two points only: at the end of the switch, and in begin_fresh_identity once the
// journal is known to be empty.
SessionResult<void> clear_fresh_identity_closure_receipt(const CredentialStore& store) {
    if (!store.remove(credential_service, fresh_identity_closure_receipt_entry)) {
        return std::unexpected(std::string(closure_receipt_cleanup_failed));
    }
    return {};
}

FreshIdentityCoordinatorError fresh_identity_error(std::string text) {
    return FreshIdentityCoordinatorError::owner(std::move(text));
}

// Eighteen random bytes become 36 hex digits, so the prefix "fresh_" gives an id of 42 characters
// and "freshapp_" one of 45. If the random source fails, an error is returned and the zeroed array
// is not used.
SessionResult<std::string> random_fresh_identity_id(std::string_view prefix) {
    std::array<std::uint8_t, 18> bytes{};
    if (!crypto::fill_random(bytes)) {
        return std::unexpected(std::string(fresh_identity_randomness_unavailable));
    }
    return std::string(prefix) + encoding::hex_encode_lower(bytes);
}

// Passes on only what the page shows. The operation id, the principal and the instance ids in the
// record are left out on purpose of the answer, so add none here without weighing that.
json::OrderedValue fresh_identity_presentation(const FreshIdentitySeparationRecord& record) {
    return fresh_ordered_to_value(fresh_identity_presentation_body({
        .contract = std::string(fresh_identity_presentation_contract),
        .status = std::string(status_text(record.status)),
        .checkpoint = std::string(checkpoint_text(record.checkpoint)),
        .attention_reason = record.attention_reason,
        .started_at = record.started_at,
        .updated_at = record.updated_at,
        .expires_at = record.expires_at,
    }));
}

SessionResult<FreshIdentitySeparationRecord>
execute_fresh_identity(const FreshIdentitySources& sources, FreshIdentityJournalStorage& storage,
                       bool resume) {
    // The temporary holder of the signer reads lives until this whole expression ends, so the
    // reference stays valid throughout the run.
    return execute_fresh_identity(sources, storage, resume, *command_signer_reads(sources.host));
}

// Drives one recorded run as far as it will go. It loads the journal, settles an expired run,
// gathers the old session, device id and addresses, then lets the coordinator work through the
// steps.
SessionResult<FreshIdentitySeparationRecord>
execute_fresh_identity(const FreshIdentitySources& sources, FreshIdentityJournalStorage& storage,
                       bool resume, signing_host::ProtectedSignerReads& reads) {
    const SessionSources& session = *sources.session;
    FreshIdentitySeparationJournal journal(storage);
    auto loaded = journal.load();
    if (!loaded) {
        return std::unexpected(std::string(loaded.error().message()));
    }
    // A run must already be in the journal. begin_fresh_identity prepares the record just before
    // calling this, so an empty journal is met when there is nothing to resume.
    if (!*loaded) {
        return std::unexpected(std::string(fresh_identity_nothing_pending));
    }
    const FreshIdentitySeparationRecord record = std::move(**loaded);
    const rfc3339::Instant now = sources.now();

    // Past its expiry no journal call can succeed: before the closure the old access is
    // untouched and the candidate is dropped; afterwards nothing may change.
    if (resume) {
        // Asked only on resume, since a run that is just beginning had its record prepared moments
        // before.
        switch (expired_separation(record, now)) {
        case ExpiredSeparation::NotExpired:
            break;
        case ExpiredSeparation::ClearBeforeClosure:
            // The credential goes first because the journal record is what holds the candidate's
            // id. If this deletion fails, the record is still there and a later resume can try
            // again.
            if (auto deleted = delete_desktop_local_credential(session.store(), credential_service,
                                                               record.candidate_app_instance_id);
                !deleted) {
                return std::unexpected(error_text(deleted.error()));
            }
            if (auto removed = storage.remove(); !removed) {
                return std::unexpected(std::string(removed.error().message()));
            }
            // Returned as an error although the cleanup worked, because the run the caller wanted
            // to resume no longer exists.
            return std::unexpected(std::string(expired_separation_cleared_text));
        case ExpiredSeparation::KeepAfterClosureBegan:
            return std::unexpected(std::string(expired_separation_kept_text));
        }
    }

    LocalApplicationIdentity local;
    auto verified = verified_local_identity(session, local);
    if (!verified) {
        return std::unexpected(std::move(verified.error()));
    }
    std::optional<DesktopLinkedSession> old;
    // The switcher deletes the old credential, so a run resumed late may not find it. Before
    // OldAccessClosed its absence is fatal. The comparison relies on the enum listing its
    // checkpoints in the order they are reached.
    if (auto stored = fresh_stored_session(session, record.old_app_instance_id, *verified)) {
        old = std::move(*stored);
    } else if (record.checkpoint < Checkpoint::OldAccessClosed) {
        return std::unexpected(std::string(fresh_identity_old_credential_unavailable));
    }

    std::string physical;
    {
        // The inner scope releases the service and the slot before the steps run. Only the
        // physical id is kept, for the provisioner to compare with the slot it prepares.
        auto service = account_service(session);
        if (!service) {
            return std::unexpected(std::move(service.error()));
        }
        auto slot = service->describe_fresh_identity_credential_slot(fresh_now_text(sources));
        if (!slot) {
            return std::unexpected(error_text(slot.error()));
        }
        physical = std::move(slot->physical_app_instance_id);
    }
    auto vidudovu = configured_url(session, vidudovu_selector);
    if (!vidudovu) {
        return std::unexpected(std::move(vidudovu.error()));
    }
    auto actor = configured_url(session, actor_hub_selector);
    if (!actor) {
        return std::unexpected(std::move(actor.error()));
    }
    // Derived from the recorded operation id and not drawn anew, because a resumed run has to
    // arrive at the closure id that its stored receipt carries.
    const std::string closure = fresh_identity_closure_operation_id(record.operation_id);

    // The step objects are locals declared before the coordinator, so they are destroyed after it.
    // The device id, both addresses and the old session are moved into them and must not be used
    // below.
    FreshCandidateSessions sessions(sources, *verified);
    FreshProvisioner provisioner(sources, std::move(physical), record.old_app_instance_id,
                                 record.expires_at, *verified, std::move(*vidudovu),
                                 std::move(*actor));
    FreshCustody custody(sources, reads);
    FreshNoCopy copier;
    FreshOldAccessCloser closer(sources, record.candidate_app_instance_id, std::move(old));
    FreshLocalSwitcher switcher(sources, record.old_app_instance_id, closure);
    FreshIdentitySeparationCoordinator coordinator(
        journal, {sessions, provisioner, custody, copier, closer, switcher});
    // Both calls get the time read when this function began, while the steps take the current time
    // for their own requests to the account service.
    auto finished = resume ? coordinator.resume_and_run(record.candidate_app_instance_id, now)
                           : coordinator.run(record.candidate_app_instance_id, now);
    if (!finished) {
        return std::unexpected(finished.error().message());
    }
    // Only a completed run leaves the journal. With any other status the record stays, so it can
    // still be shown or resumed.
    if (finished->status == FreshIdentitySeparationStatus::Completed) {
        if (auto cleared = journal.clear_completed(); !cleared) {
            return std::unexpected(std::string(cleared.error().message()));
        }
    }
    return std::move(*finished);
}

// Carries out its checks before it writes anything: a linked session, a ready host key and an
// empty journal are required, and a failure of any of them leaves the journal and the receipt
// untouched.
SessionResult<FreshIdentitySeparationRecord>
begin_fresh_identity(const FreshIdentitySources& sources) {
    const SessionSources& session = *sources.session;
    auto current = linked_session(session);
    if (!current) {
        return std::unexpected(std::move(current.error()));
    }
    auto client = client_for_session(session, *current);
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    // The command's reads of host keys: the old one here, the candidate's in its custody.
    const auto reads = command_signer_reads(sources.host);
    auto signer = reads->read(*current);
    if (!signer) {
        return std::unexpected(std::move(signer.error()));
    }
    auto host =
        signing_host::host_activation_state(*client, signer->public_key(), signer->key_ref());
    if (!host) {
        return std::unexpected(std::move(host.error()));
    }
    // The old instance's own signing key must be in order first; a state other than "ready" means
    // the run is not started at all.
    if (host->state != "ready") {
        return std::unexpected(std::string(fresh_identity_custody_not_ready));
    }
    DesktopFreshIdentityJournalStorage storage(session.store());
    FreshIdentitySeparationJournal journal(storage);
    auto loaded = journal.load();
    if (!loaded) {
        return std::unexpected(std::string(loaded.error().message()));
    }
    // One run at a time: any record still in the journal blocks a new one, whatever its status.
    if (*loaded) {
        return std::unexpected(std::string(fresh_identity_existing_operation));
    }
    // Allowed only now that the journal is known to be empty, since a pending run might still need
    // its receipt. A leftover from another run would otherwise make the closing step fail as
    // substituted.
    if (auto cleared = clear_fresh_identity_closure_receipt(session.store()); !cleared) {
        return std::unexpected(std::move(cleared.error()));
    }
    auto operation = random_fresh_identity_id("fresh_");
    if (!operation) {
        return std::unexpected(std::move(operation.error()));
    }
    auto candidate = random_fresh_identity_id("freshapp_");
    if (!candidate) {
        return std::unexpected(std::move(candidate.error()));
    }
    // The record is written before the candidate is provisioned anywhere, so a run interrupted
    // later can be found again with its ids. execute_fresh_identity then loads it from the same
    // storage.
    if (auto prepared = journal.prepare(*operation, current->principal_id, current->app_instance_id,
                                        *candidate, {}, sources.now());
        !prepared) {
        return std::unexpected(std::string(prepared.error().message()));
    }
    // Passes false because this is a first run, and hands over the reads already used for the old
    // key, so the whole command shares them.
    return execute_fresh_identity(sources, storage, false, *reads);
}

// Only loads the journal and changes nothing. An empty optional means that no run is recorded,
// which is not an error.
SessionResult<std::optional<FreshIdentitySeparationRecord>>
fresh_identity_status(const FreshIdentitySources& sources) {
    DesktopFreshIdentityJournalStorage storage(sources.session->store());
    auto loaded = FreshIdentitySeparationJournal(storage).load();
    if (!loaded) {
        return std::unexpected(std::string(loaded.error().message()));
    }
    return std::move(*loaded);
}

SessionResult<json::OrderedValue> device_access_closure_operations(const SessionSources& sources) {
    auto session = linked_session(sources);
    if (!session) {
        return std::unexpected(std::move(session.error()));
    }
    auto client = client_for_session(sources, *session);
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    // The byte limit is passed with the request, so the size of the answer is bounded before it is
    // parsed.
    auto body = client->get_bounded_text(device_access_closure_operations_path,
                                         device_access_closure_inventory_max_bytes);
    if (!body) {
        return std::unexpected(error_text(body.error()));
    }
    auto inventory = read_device_access_closure_inventory(*body);
    if (!inventory) {
        return std::unexpected(error_text(inventory.error()));
    }
    // Starts as an array, so an inventory without items gives [] and not null. Only the items are
    // returned, not the object around them.
    json::OrderedValue items = json::OrderedValue::array();
    for (const auto& item : inventory->items) {
        items.push_back(encode_json(item));
    }
    return fresh_ordered_to_value(items);
}

SessionResult<json::OrderedValue> security_dependency_inventory(const SessionSources& sources) {
    auto session = linked_session(sources);
    if (!session) {
        return std::unexpected(std::move(session.error()));
    }
    auto client = client_for_session(sources, *session);
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    // The principal comes from the client's own context and not from the page, so a caller cannot
    // ask for another principal's inventory by argument.
    const std::string path = "/actor/principals/" + client->context().principal_id +
                             "/account-space/security-dependency-inventory";
    auto body = client->get_bounded_text(path, security_dependency_inventory_max_bytes);
    if (!body) {
        return std::unexpected(error_text(body.error()));
    }
    // The body is read into the typed inventory and encoded again, so the page receives what the
    // reader understood and not the raw answer.
    auto inventory = read_security_dependency_inventory(*body);
    if (!inventory) {
        return std::unexpected(error_text(inventory.error()));
    }
    return fresh_ordered_to_value(encode_json(*inventory));
}

namespace {

// A run's sources: the caller is read once, and again after the run's own
// changes at the account service (the switch to the candidate names another one).
FreshIdentitySources one_run(const FreshIdentitySources& sources) {
    FreshIdentitySources run = sources;
    run.session = one_command_sources(sources.session);
    // When both parts shared one session, they must share the run's new one too, or the host would
    // keep using the long-lived sources. A host with a different session is left as it is.
    if (sources.host.session == sources.session) {
        run.host.session = run.session;
    }
    return run;
}

} // namespace

void bind_fresh_identity_commands(CommandBindings& bindings, FreshIdentitySources sources) {
    // The command bodies below each hold this pointer, so the sources live as long as any of them
    // does.
    auto shared = std::make_shared<const FreshIdentitySources>(std::move(sources));
    // The phrase is judged before the lock is tried, so a mistyped phrase is
    // answered even while another native operation runs.
    bindings.bind(
        "begin_fresh_identity",
        [shared](CommandContext& context, const CommandArguments& arguments) -> CommandOutcome {
            if (arguments.text("confirmation") != fresh_identity_confirmation) {
                return std::unexpected(std::string(fresh_identity_wrong_confirmation));
            }
            // Carries the result out of the step, whose own return type has no room for a record.
            // It starts as the task failure, so it never reads as a success before
            // begin_fresh_identity has answered.
            SessionResult<FreshIdentitySeparationRecord> outcome =
                std::unexpected(std::string(fresh_identity_task_failed));
            auto ran = run_guarded_step(
                context,
                [&]() -> std::expected<void, std::string> {
                    // The step itself reports success even if the run failed. A failure of the
                    // guard and a failure of the run are therefore told apart by the two checks
                    // that follow.
                    outcome = begin_fresh_identity(one_run(*shared));
                    return {};
                },
                fresh_identity_task_failed);
            if (!ran) {
                return std::unexpected(std::move(ran.error()));
            }
            if (!outcome) {
                return std::unexpected(std::move(outcome.error()));
            }
            return fresh_identity_presentation(*outcome);
        });
    bindings.bind("resume_fresh_identity",
                  [shared](CommandContext&, const CommandArguments&) -> CommandOutcome {
                      // Opened on the shared sources' store, while the run gets its own session
                      // sources from one_run. The storage must outlive the call, since the run's
                      // journal works through it.
                      DesktopFreshIdentityJournalStorage storage(shared->session->store());
                      auto outcome = execute_fresh_identity(one_run(*shared), storage, true);
                      if (!outcome) {
                          return std::unexpected(std::move(outcome.error()));
                      }
                      return fresh_identity_presentation(*outcome);
                  });
    bindings.bind("fresh_identity_status",
                  [shared](CommandContext&, const CommandArguments&) -> CommandOutcome {
                      auto stored = fresh_identity_status(*shared);
                      if (!stored) {
                          return std::unexpected(std::move(stored.error()));
                      }
                      // No recorded run is answered with JSON null, so the page can tell it from a
                      // failure, which comes back as an error text.
                      if (!*stored) {
                          return json::Value(nullptr);
                      }
                      return fresh_identity_presentation(**stored);
                  });
    bindings.bind("device_access_closure_operations",
                  [shared](CommandContext&, const CommandArguments&) -> CommandOutcome {
                      // Needs only the session sources; neither the journal nor the host sources
                      // play a part in the two inventory commands.
                      return device_access_closure_operations(*shared->session);
                  });
    bindings.bind("security_dependency_inventory",
                  [shared](CommandContext&, const CommandArguments&) -> CommandOutcome {
                      return security_dependency_inventory(*shared->session);
                  });
}

} // namespace corvanthel::app
