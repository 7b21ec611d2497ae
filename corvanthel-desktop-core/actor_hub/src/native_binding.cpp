/*
 * Takes a signed approval of a device key to the hub in such a way that an interrupted exchange
 * can be taken up again. consume_native_binding puts host state, intent and result into one
 * journal, validates it, stores its text and only then asks the hub to consume the result; the
 * stored text goes once the hub's answer matches. resume_native_binding reads that text back,
 * validates it again, asks the hub how the intent stands, and either drops the record or runs the
 * same finishing step. Both work on the one storage slot named by native_binding_account, so the
 * write has to come before the hub call and the removal after it.
 */
#include "corvanthel/actor_hub/native_binding.hpp"

#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/actor_hub/hub_signing_intents.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/signing_intents/signing_text.hpp"
#include "corvanthel/signing_intents/strict_record.hpp"

#include <chrono>
#include <cstdlib>

namespace corvanthel {

// Writers the journal's record needs for its nested records; the journal's
// own text is assembled from their canonical writers instead.
static json::OrderedValue encode_json(const LantroveSigningIntent& in) {
    // The intent writer yields text, so it is parsed back into an ordered value to suit the
    // record.
    return json::OrderedValue::parse(write_signing_intent(in));
}
static json::OrderedValue encode_json(const LantroveSigningResult& in) {
    return signing_result_value(in);
}

namespace {

using Kind = DesktopCoreError::Kind;

constexpr std::string_view default_device_label = "Corvanthel desktop";
constexpr std::string_view default_chain_network = "chain-testnet";
constexpr std::string_view binding_key_class = "device_manager";
constexpr std::string_view binding_algorithm = "ECDSA_P256_SHA256_X963";

// Shared by the journal checks: the caller sees InvalidSigningIntent and not which comparison
// failed.
std::unexpected<DesktopCoreError> binding_mismatched() {
    return std::unexpected(DesktopCoreError(Kind::InvalidSigningIntent));
}

// A variable that is set but empty counts as unset. The value is copied at once, because the
// buffer getenv returns may change when the environment does.
std::string setting_or(const char* name, std::string_view fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : std::string(fallback);
}

// A nested record read by its own strict reader.
template <auto Read, class T> json::DecodeResult read_member(const json::Value& value, T& out) {
    // The strict reader's error is passed on as it is, and `out` keeps its old value when reading
    // fails.
    auto read = Read(value);
    if (!read) {
        return std::unexpected(read.error());
    }
    out = std::move(*read);
    return {};
}

const json::Record<NativeBindingJournal>& journal_record() {
    // Built on first use and shared from then on; C++ makes the initialisation of a local static
    // thread safe, and callers only get it as const.
    static const auto record = [] {
        using J = NativeBindingJournal;
        json::Record<J> r("NativeBindingJournal");
        // These names must stay the same as the ones write_native_binding_journal writes by hand,
        // or a stored journal could no longer be read back.
        r.field("contract", &J::contract)
            .field("host", &J::host)
            .field_with("intent", &J::intent,
                        read_member<read_signing_intent, LantroveSigningIntent>)
            .field_with("result", &J::result,
                        read_member<read_signing_result, LantroveSigningResult>);
        return r;
    }();
    return record;
}

// The decided time, then the rest of the result: an approval of this intent
// by `public_key`, signed (DER, standard Base64) over its signing text.
bool result_signed_by(const LantroveSigningResult& result, const LantroveSigningIntent& intent,
                      std::string_view public_key, std::string_view key_ref) {
    // intent_hash is computed afresh, so the result is tied to the intent's content and not just
    // to its id. The key's form must be accepted before the prefix is cut off below, since substr
    // throws when its start lies past the end of the text.
    if (result.contract != signing_result_contract || result.outcome != "approved" ||
        result.intent_id != intent.intent_id || result.intent_hash != intent_hash(intent) ||
        result.public_key != public_key || result.key_ref != key_ref ||
        !is_p256_public_key_text(public_key)) {
        return false;
    }
    // The prefix has ten characters, so decoding starts at index 10. A failed decode is turned
    // into InvalidKey, which lets one test below catch both kinds of failure.
    auto point = encoding::base64_decode(public_key.substr(std::string_view("p256:x963:").size()));
    auto key = point ? crypto::p256_public_key_from_sec1(*point)
                     : std::expected<crypto::P256PublicKey, crypto::CryptoError>(
                           std::unexpected(crypto::CryptoError::InvalidKey));
    auto der = encoding::base64_decode(result.signature);
    if (!key || !der || !crypto::p256_signature_from_der(*der)) {
        return false;
    }
    // The message is rebuilt from the intent at hand, so a signature made over any other signing
    // text does not verify.
    return crypto::p256_verify_message_der(*key, crypto::bytes_of(canonical_signing_data(intent)),
                                           *der);
}

} // namespace

// Takes the device id from the host state and uses the fixed device label; only the chain network
// can be set through the environment.
PublicKeyBindingRequest host_key_binding_request(const NativeHostState& host,
                                                 std::string_view key_ref,
                                                 std::string_view public_key) {
    return {.key_ref = std::string(key_ref),
            .key_class = std::string(binding_key_class),
            .algorithm = std::string(binding_algorithm),
            .public_key = std::string(public_key),
            .device_id = host.device_id,
            .device_label = std::string(default_device_label),
            .security_level = "first_native_user_presence",
            .chain_network_id =
                setting_or("CORVANTHEL_DESKTOP_CHAIN_NETWORK_ID", default_chain_network)};
}

// Differs from host_key_binding_request in three ways: the caller passes the device id, the
// environment may override the device label, and the security level names a software store.
PublicKeyBindingRequest software_key_binding_request(std::string_view device_id,
                                                     std::string_view key_ref,
                                                     std::string_view public_key) {
    return {.key_ref = std::string(key_ref),
            .key_class = std::string(binding_key_class),
            .algorithm = std::string(binding_algorithm),
            .public_key = std::string(public_key),
            .device_id = std::string(device_id),
            .device_label = setting_or("CORVANTHEL_DESKTOP_DEVICE_LABEL", default_device_label),
            .security_level = "os_credential_store_software",
            .chain_network_id =
                setting_or("CORVANTHEL_DESKTOP_CHAIN_NETWORK_ID", default_chain_network)};
}

json::Value public_key_binding_body(const PublicKeyBindingRequest& request) {
    return json::Value{
        {"keyRef", request.key_ref},
        {"keyClass", request.key_class},
        {"algorithm", request.algorithm},
        {"publicKey", request.public_key},
        {"deviceId", request.device_id},
        {"deviceLabel", request.device_label},
        {"securityLevel", request.security_level},
        {"chainNetworkId", request.chain_network_id},
    };
}

// Only reads the text. Whether the journal belongs to this app, key and moment is for validate,
// which has to be called before the journal is used.
std::expected<NativeBindingJournal, DesktopCoreError>
NativeBindingJournal::decode(std::string_view text) {
    // Checked before parsing, so the work done on stored text is bounded.
    if (text.size() > native_binding_journal_limit) {
        return binding_mismatched();
    }
    auto journal = journal_record().read_text(text);
    if (!journal) {
        return binding_mismatched();
    }
    return std::move(*journal);
}

// Joins the parts in a fixed order: contract, host, intent, result.
// consume_native_binding_with_storage compares stored and new text byte for byte, so a changed
// order or spacing would make a retry of the same binding look like a different one.
std::expected<std::string, DesktopCoreError>
write_native_binding_journal(const NativeBindingJournal& journal) {
    auto host = json::write_compact(native_host_state_value(journal.host));
    if (!host) {
        return std::unexpected(DesktopCoreError::invalid_actor_hub_contract(host.error().message));
    }
    std::string text = "{\"contract\":";
    // The contract is a plain string and must be quoted and escaped; host, intent and result
    // arrive as finished JSON text and are joined as they are.
    signing_intents::append_json_string(text, journal.contract);
    text += ",\"host\":" + *host;
    text += ",\"intent\":" + write_signing_intent(journal.intent);
    text += ",\"result\":" + write_signing_result(journal.result);
    text += '}';
    return text;
}

// Goes from the outside in: the host belongs to this context, the key to that host, the intent
// binds that key, the intent was valid when decided, and the result signs it. The order settles
// which error the caller sees. It runs both before a journal is stored and after one is read back.
std::expected<void, DesktopCoreError>
NativeBindingJournal::validate(const ActorAppContext& context, std::string_view public_key,
                               std::string_view key_ref, const TrustedActorKeys& trusted_keys,
                               rfc3339::Instant now) const {
    if (auto ours = host.validate(context); !ours) {
        return std::unexpected(ours.error());
    }
    if (auto key = host.require_key(public_key, key_ref); !key) {
        return std::unexpected(key.error());
    }
    if (auto binds = host.validate_binding_intent(intent, key_ref); !binds) {
        return std::unexpected(binds.error());
    }
    // Parsed before the intent is judged, because this time, and not `now`, is what the intent is
    // held against.
    const auto decided = rfc3339::parse(result.decided_at);
    if (!decided) {
        return binding_mismatched();
    }
    // Judged when the result was decided: an intent that lapsed since still counts.
    if (auto valid = corvanthel::validate(intent, context, nullptr, trusted_keys, decided->instant);
        !valid) {
        return std::unexpected(valid.error());
    }
    // A decision may lie at most 30 seconds ahead of `now`: at 12:00:00 a result decided at
    // 12:00:30 passes and one at 12:00:31 is refused. Only a host still waiting for its binding is
    // accepted, and host.validate has already required that such a host carries no key ref.
    if (contract != native_binding_journal_contract || host.state != "binding_required" ||
        decided->instant > now + std::chrono::seconds(30) ||
        !result_signed_by(result, intent, public_key, key_ref)) {
        return binding_mismatched();
    }
    return {};
}

// --- the exchanges at the hub --------------------------------------------------------------

std::expected<LantroveSigningIntent, DesktopCoreError>
ActorBrokerClient::issue_public_key_binding(const PublicKeyBindingRequest& request) const {
    // The reply is only decoded here; the checks against context and trusted keys follow when the
    // intent comes back through consume_native_binding.
    return decode_hub_reply(send("POST", public_key_binding_path, public_key_binding_body(request)),
                            [](const json::Value& v) { return read_signing_intent(v); });
}

// Names the slot by app instance; the application id is handed to pending_record_storage
// separately.
std::string ActorBrokerClient::native_binding_account() const {
    return std::string(native_binding_pending_prefix) + context_.app_instance_id;
}

std::expected<bool, DesktopCoreError>
ActorBrokerClient::has_pending_native_binding(const CredentialStore& store) const {
    auto stored =
        pending_record_storage(store, context_.application_id, native_binding_account()).read();
    if (!stored) {
        return std::unexpected(stored.error());
    }
    const bool present = stored->has_value();
    if (present) {
        // The text was read only to learn that it exists, so it is cleared before its memory is
        // released.
        crypto::wipe(**stored);
    }
    return present;
}

std::expected<ConsumedSigningIntent, DesktopCoreError> ActorBrokerClient::consume_native_binding(
    const NativeHostState& host, const LantroveSigningIntent& intent,
    const LantroveSigningResult& result, const TrustedActorKeys& trusted_keys,
    const CredentialStore& store) const {
    // Chooses the pending slot and leaves the rest to the form that takes its storage as an
    // argument.
    return consume_native_binding_with_storage(
        host, intent, result, trusted_keys,
        pending_record_storage(store, context_.application_id, native_binding_account()));
}

std::expected<ConsumedSigningIntent, DesktopCoreError>
ActorBrokerClient::consume_native_binding_with_storage(
    const NativeHostState& host, const LantroveSigningIntent& intent,
    const LantroveSigningResult& result, const TrustedActorKeys& trusted_keys,
    const PendingActivationStorage& storage) const {
    const NativeBindingJournal journal{.contract = std::string(native_binding_journal_contract),
                                       .host = host,
                                       .intent = intent,
                                       .result = result};
    // Key and key ref are taken from the journal's own parts, so this shows that the parts agree
    // with each other. On a resume the caller supplies both instead.
    if (auto valid = journal.validate(context_, host.public_key, result.key_ref, trusted_keys,
                                      current_instant());
        !valid) {
        return std::unexpected(valid.error());
    }
    auto text = write_native_binding_journal(journal);
    if (!text) {
        return std::unexpected(text.error());
    }
    // decode refuses longer text, so a journal over the limit could be stored but never resumed.
    if (text->size() > native_binding_journal_limit) {
        return binding_mismatched();
    }
    auto stored = storage.read();
    if (!stored) {
        return std::unexpected(DesktopCoreError(Kind::GatewayProofUnavailable));
    }
    if (*stored) {
        // Equal text means an earlier attempt at this very binding was left pending, and the call
        // carries on with it. The comparison comes first because the wipe destroys the stored
        // text.
        const bool same = **stored == *text;
        crypto::wipe(**stored);
        if (!same) {
            // Another binding is pending; it is finished or dropped first.
            return binding_mismatched();
        }
    }
    // Must precede the hub call: if the process stops after the hub has consumed the intent, this
    // record is all that resume_native_binding has to go on.
    if (auto written = storage.write(*text); !written) {
        return std::unexpected(written.error());
    }
    return finish_native_binding(journal, storage);
}

std::expected<ConsumedSigningIntent, DesktopCoreError>
ActorBrokerClient::finish_native_binding(const NativeBindingJournal& journal,
                                         const PendingActivationStorage& storage) const {
    // When the request fails the journal stays in storage, so the same result can be sent again by
    // a resume.
    auto consumed = consume_signing_intent(journal.result);
    if (!consumed) {
        return std::unexpected(consumed.error());
    }
    // The answer must name the journal's device and intent and the result reference derived from
    // that intent. A mismatch leaves the record in place too.
    if (consumed->state != "consumed" || consumed->trusted_device_id != journal.host.device_id ||
        consumed->intent_id != journal.intent.intent_id ||
        consumed->signed_result_ref != signed_result_ref_for(journal.intent.intent_id)) {
        return binding_mismatched();
    }
    // Comes last, once the answer has been matched. If removal fails the caller gets an error
    // although the hub has already consumed the intent.
    if (auto removed = storage.remove(); !removed) {
        return std::unexpected(removed.error());
    }
    return std::move(*consumed);
}

std::expected<void, DesktopCoreError>
ActorBrokerClient::resume_native_binding(std::string_view public_key, std::string_view key_ref,
                                         const TrustedActorKeys& trusted_keys,
                                         const CredentialStore& store) const {
    const auto storage =
        pending_record_storage(store, context_.application_id, native_binding_account());
    auto stored = storage.read();
    // An empty slot is reported in the same way as a failed read; has_pending_native_binding tells
    // the two apart.
    if (!stored || !*stored) {
        return std::unexpected(DesktopCoreError(Kind::GatewayProofUnavailable));
    }
    auto resumed =
        resume_native_binding_with_storage(**stored, public_key, key_ref, trusted_keys, storage);
    // The call above sees this text through a string_view, so it may be wiped only afterwards.
    // Holding the outcome in `resumed` makes the wipe happen on success and on failure alike.
    crypto::wipe(**stored);
    return resumed;
}

std::expected<void, DesktopCoreError> ActorBrokerClient::resume_native_binding_with_storage(
    std::string_view journal_text, std::string_view public_key, std::string_view key_ref,
    const TrustedActorKeys& trusted_keys, const PendingActivationStorage& storage) const {
    auto journal = NativeBindingJournal::decode(journal_text);
    if (!journal) {
        return std::unexpected(journal.error());
    }
    // Here key and key ref come from the caller, so a journal left over from another key is
    // refused before the hub is asked.
    if (auto valid =
            journal->validate(context_, public_key, key_ref, trusted_keys, current_instant());
        !valid) {
        return std::unexpected(valid.error());
    }
    auto current = signing_intent(journal->intent.intent_id);
    if (!current) {
        const auto& error = current.error();
        // Status 410 means the intent is gone at the hub and there is nothing left to finish, so
        // dropping the record counts as success. Any other error keeps the record for a later
        // attempt.
        if (error.kind() == Kind::ActorHubRejected && error.status() == 410) {
            return storage.remove();
        }
        return std::unexpected(error);
    }
    // The stored signature covers the journalled intent's signing text, so the hub's copy has to
    // produce the same text before the result is sent.
    if (canonical_signing_data(*current) != canonical_signing_data(journal->intent)) {
        return binding_mismatched();
    }
    // A cancelled intent is dropped like one that is gone. Any other state, consumed included,
    // goes on to finish_native_binding, which sends the result again and judges the answer.
    if (current->state == "cancelled") {
        return storage.remove();
    }
    auto finished = finish_native_binding(*journal, storage);
    if (!finished) {
        return std::unexpected(finished.error());
    }
    return {};
}

} // namespace corvanthel
