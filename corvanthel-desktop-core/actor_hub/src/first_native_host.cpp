/*
 * Activates a first native host: it fetches a challenge from the hub, has the host key sign it
 * after user presence, and exchanges the signed request for a receipt. The signed request is saved
 * as a pending record before it is sent and removed once the receipt has been accepted, so an
 * interrupted run can resend the same bytes without calling the signer again. Record tables define
 * the fields of each message for reading and writing alike, and the validators rebuild digests and
 * signed texts through them, so a table change also changes what verifies.
 */
#include "corvanthel/actor_hub/first_native_host.hpp"

#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/foundation/validators.hpp"

#include <chrono>
#include <utility>

namespace corvanthel {
namespace {

using encoding::base64_decode;
using encoding::base64_encode;
using encoding::Base64Alphabet;
using encoding::hex_encode_lower;
using encoding::Padding;
using Kind = DesktopCoreError::Kind;

// The contract names are compared as well as written. Changing the activation or pending name
// makes records already in storage fail validation, and a record that otherwise fits the current
// context and key is then refused, not replaced.
constexpr std::string_view activation_contract =
    "corvanthel.lantrove.first-native-host-activation.v1";
constexpr std::string_view challenge_contract =
    "corvanthel.lantrove.first-native-host-challenge.v1";
constexpr std::string_view receipt_contract =
    "corvanthel.lantrove.first-native-host-activation-receipt.v1";
constexpr std::string_view pending_contract =
    "corvanthel.desktop.pending-first-native-lantrove-host-activation.v1";
constexpr std::string_view proof_contract = first_native_host_proof_contract;
constexpr std::string_view evidence_provider = "desktop_local_account_service";
constexpr std::string_view public_key_prefix = "p256:x963:";
// Applies to the activation body taken from a stored record, before it is parsed; 65,536 bytes
// exactly still passes.
constexpr std::size_t activation_body_limit = 65'536;
constexpr auto receipt_skew = std::chrono::seconds(30);
constexpr std::string_view presence_evidence_contract =
    "corvanthel.lantrove-first-native-host-user-presence-evidence.v1";
constexpr auto presence_issue_skew = std::chrono::seconds(30);
// Used twice: as the greatest age of issuedAt and as the longest allowed span from issuedAt to
// expiresAt.
constexpr auto presence_assertion_life = std::chrono::seconds(120);

DesktopCoreError activation_error() {
    return DesktopCoreError(Kind::InvalidHostActivation);
}

// Deliberately uniform result: a refusal does not say which check failed.
std::unexpected<DesktopCoreError> refuse() {
    return std::unexpected(activation_error());
}

// The table is built on first use and then shared; C++ makes the initialisation of a local static
// happen once even with several threads. The other record functions use the same pattern.
const json::Record<FirstNativeLantroveHostUserPresenceEvidence>& evidence_record() {
    static const auto record = [] {
        using E = FirstNativeLantroveHostUserPresenceEvidence;
        json::Record<E> r("FirstNativeLantroveHostUserPresenceEvidence");
        r.field("evidenceDigest", &E::evidence_digest).field("provider", &E::provider);
        return r;
    }();
    return record;
}

// The compact text written from this table is hashed and compared with requestBodySha256 in the
// presence check, so a renamed or added field makes assertions made over the earlier form fail.
const json::Record<FirstNativeLantroveHostChallengeRequest>& challenge_request_record() {
    static const auto record = [] {
        using C = FirstNativeLantroveHostChallengeRequest;
        json::Record<C> r("FirstNativeLantroveHostChallengeRequest");
        r.field("activationIntent", &C::activation_intent)
            .field("contract", &C::contract)
            .field("hostKey", &C::host_key)
            .field("userPresenceEvidence", &C::user_presence_evidence);
        return r;
    }();
    return record;
}

const json::Record<FirstNativeLantroveHostChallenge>& challenge_record() {
    static const auto record = [] {
        using C = FirstNativeLantroveHostChallenge;
        json::Record<C> r("FirstNativeLantroveHostChallenge");
        r.field("contract", &C::contract)
            .field("challengeRef", &C::challenge_ref)
            .field("challenge", &C::challenge)
            .field("challengeDigest", &C::challenge_digest)
            .field("expiresAt", &C::expires_at);
        return r;
    }();
    return record;
}

const json::Record<FirstNativeLantroveHostProof>& proof_record() {
    static const auto record = [] {
        using P = FirstNativeLantroveHostProof;
        json::Record<P> r("FirstNativeLantroveHostProof");
        r.field("algorithm", &P::algorithm).field("signature", &P::signature);
        return r;
    }();
    return record;
}

const json::Record<FirstNativeLantroveHostPresenceProof>& presence_proof_record() {
    static const auto record = [] {
        using P = FirstNativeLantroveHostPresenceProof;
        json::Record<P> r("FirstNativeLantroveHostPresenceProof");
        r.field("algorithm", &P::algorithm)
            .field("publicKey", &P::public_key)
            .field("signature", &P::signature);
        return r;
    }();
    return record;
}

} // namespace

// These overloads let the types appear as fields inside larger records, such as the proof in a
// presence assertion or the challenge in a pending record.
json::DecodeResult decode_json(const json::Value& value,
                               FirstNativeLantroveHostPresenceProof& out) {
    return presence_proof_record().read_into(value, out);
}
json::OrderedValue encode_json(const FirstNativeLantroveHostPresenceProof& in) {
    return presence_proof_record().write(in);
}

json::DecodeResult decode_json(const json::Value& value,
                               FirstNativeLantroveHostUserPresenceEvidence& out) {
    return evidence_record().read_into(value, out);
}
json::OrderedValue encode_json(const FirstNativeLantroveHostUserPresenceEvidence& in) {
    return evidence_record().write(in);
}
json::DecodeResult decode_json(const json::Value& value, FirstNativeLantroveHostChallenge& out) {
    return challenge_record().read_into(value, out);
}
json::OrderedValue encode_json(const FirstNativeLantroveHostChallenge& in) {
    return challenge_record().write(in);
}
json::DecodeResult decode_json(const json::Value& value, FirstNativeLantroveHostProof& out) {
    return proof_record().read_into(value, out);
}
json::OrderedValue encode_json(const FirstNativeLantroveHostProof& in) {
    return proof_record().write(in);
}

namespace {

// The written form is the activation body itself. A stored body is parsed and written again
// through this table and must match byte for byte, so a change to the fields written here
// invalidates records saved before it.
const json::Record<FirstNativeLantroveHostActivationRequest>& activation_request_record() {
    static const auto record = [] {
        using A = FirstNativeLantroveHostActivationRequest;
        json::Record<A> r("FirstNativeLantroveHostActivationRequest");
        r.field("contract", &A::contract)
            .field("challengeRef", &A::challenge_ref)
            .field("activationIntent", &A::activation_intent)
            .field("hostKey", &A::host_key)
            .field("userPresenceEvidence", &A::user_presence_evidence)
            .field("hostProof", &A::host_proof);
        return r;
    }();
    return record;
}

const json::Record<FirstNativeLantroveHostActivationReceipt>& receipt_record() {
    static const auto record = [] {
        using R = FirstNativeLantroveHostActivationReceipt;
        json::Record<R> r("FirstNativeLantroveHostActivationReceipt");
        r.field("contract", &R::contract)
            .field("activationRef", &R::activation_ref)
            .field("appInstanceId", &R::app_instance_id)
            .field("hostRef", &R::host_ref)
            .field("state", &R::state)
            .field("registeredAt", &R::registered_at)
            .field("revocationRef", &R::revocation_ref);
        return r;
    }();
    return record;
}

// activationBody is JSON kept as a string inside JSON, which preserves the exact bytes to resend.
// The realm and context fields beside it let a later run tell whether the record belongs to it.
const json::Record<PendingFirstNativeLantroveHostActivation>& pending_record() {
    static const auto record = [] {
        using P = PendingFirstNativeLantroveHostActivation;
        json::Record<P> r("PendingFirstNativeLantroveHostActivation");
        r.field("contract", &P::contract)
            .field("actorRealm", &P::actor_realm)
            .field("principalId", &P::principal_id)
            .field("actorRegistrationId", &P::actor_registration_id)
            .field("platform", &P::platform)
            .field("signerIdentity", &P::signer_identity)
            .field("applicationId", &P::application_id)
            .field("appInstanceId", &P::app_instance_id)
            .field("challenge", &P::challenge)
            .field("activationBody", &P::activation_body);
        return r;
    }();
    return record;
}

template <class T>
std::expected<std::string, DesktopCoreError> write_record(const json::Record<T>& record,
                                                          const T& in) {
    auto text = json::write_compact(record.write(in));
    if (!text) {
        return std::unexpected(DesktopCoreError::invalid_actor_hub_contract(text.error().message));
    }
    return std::move(*text);
}

// Hashes the bytes it is given, which for a challenge are the decoded bytes and not their base64
// text. The result is "sha256:" followed by 64 hex digits.
std::string digest_text(crypto::Bytes bytes) {
    const auto digest = crypto::sha256(bytes);
    return "sha256:" + hex_encode_lower(digest);
}

// The point after "p256:x963:" in any SEC1 form the curve accepts.
std::optional<crypto::P256PublicKey> host_point(std::string_view text) {
    // Ten is the length of the prefix, so a bare prefix gets past this test and fails later, when
    // the empty remainder gives no curve point.
    if (text.size() < 10 || !text.starts_with(public_key_prefix)) {
        return std::nullopt;
    }
    auto raw = base64_decode(text.substr(public_key_prefix.size()));
    if (!raw) {
        return std::nullopt;
    }
    auto point = crypto::p256_public_key_from_sec1(*raw);
    if (!point) {
        return std::nullopt;
    }
    return *point;
}

std::optional<rfc3339::Instant> canonical_instant(std::string_view text) {
    return canonical_actor_timestamp(text);
}

} // namespace

std::expected<std::string, DesktopCoreError>
write_first_native_host_challenge_request(const FirstNativeLantroveHostChallengeRequest& request) {
    return write_record(challenge_request_record(), request);
}
std::expected<std::string, DesktopCoreError> write_first_native_host_activation_request(
    const FirstNativeLantroveHostActivationRequest& request) {
    return write_record(activation_request_record(), request);
}
std::expected<std::string, DesktopCoreError> write_pending_first_native_host_activation(
    const PendingFirstNativeLantroveHostActivation& pending) {
    return write_record(pending_record(), pending);
}

std::expected<FirstNativeLantroveHostChallengeRequest, json::JsonError>
read_first_native_host_challenge_request(std::string_view text) {
    return challenge_request_record().read_text(text);
}
// Hub replies are read from a parsed value because send_encoded has already parsed and screened
// them. The request and pending readers take text instead, since their exact bytes matter.
std::expected<FirstNativeLantroveHostChallenge, json::JsonError>
read_first_native_host_challenge(const json::Value& value) {
    return challenge_record().read(value);
}
std::expected<FirstNativeLantroveHostActivationReceipt, json::JsonError>
read_first_native_host_receipt(const json::Value& value) {
    return receipt_record().read(value);
}
std::expected<FirstNativeLantroveHostActivationRequest, json::JsonError>
read_first_native_host_activation_request(std::string_view text) {
    return activation_request_record().read_text(text);
}
std::expected<PendingFirstNativeLantroveHostActivation, json::JsonError>
read_pending_first_native_host_activation(std::string_view text) {
    return pending_record().read_text(text);
}

// Admits one spelling per key: the byte 0x04 and two 32-byte coordinates make 65 bytes, and
// encoding them again must give the same base64. Keys are compared as text elsewhere in the code,
// which would miss a match if one key could be written in two ways.
bool validate_first_native_lantrove_host_public_key(std::string_view text) {
    if (text.size() < 10 || !text.starts_with(public_key_prefix)) {
        return false;
    }
    const auto rest = text.substr(public_key_prefix.size());
    auto raw = base64_decode(rest);
    if (!raw || raw->size() != 65 || (*raw)[0] != 0x04 || base64_encode(*raw) != rest) {
        return false;
    }
    return crypto::p256_public_key_from_sec1(*raw).has_value();
}

// Checks form only. Whether the digest fits its inputs is worked out in the presence assertion
// check.
bool validate_first_native_lantrove_host_evidence(
    const FirstNativeLantroveHostUserPresenceEvidence& e) {
    return e.provider == evidence_provider && is_sha256_digest(e.evidence_digest);
}

// Leaves the clock out, so a stored activation can still be validated and resent after its
// challenge has expired.
std::expected<void, DesktopCoreError>
validate_first_native_lantrove_host_challenge_shape(const FirstNativeLantroveHostChallenge& c) {
    auto raw = base64_decode(c.challenge, Base64Alphabet::UrlSafe, Padding::Unpadded);
    if (!raw) {
        return refuse();
    }
    const auto digest = digest_text(*raw);
    // The 32 bytes take 43 unpadded characters, which hold 258 bits; encoding again refuses text
    // whose two spare bits are not zero. The digest must be that of the decoded bytes, which ties
    // challengeDigest to challenge.
    if (c.contract != challenge_contract ||
        !exact_lower_hex_identifier(c.challenge_ref, "pnhc_", 48) || raw->size() != 32 ||
        base64_encode(*raw, Base64Alphabet::UrlSafe, Padding::Unpadded) != c.challenge ||
        c.challenge_digest != digest || !canonical_instant(c.expires_at)) {
        return refuse();
    }
    return {};
}

std::expected<void, DesktopCoreError>
validate_first_native_lantrove_host_challenge(const FirstNativeLantroveHostChallenge& c,
                                              rfc3339::Instant now) {
    if (auto shape = validate_first_native_lantrove_host_challenge_shape(c); !shape) {
        return shape;
    }
    // The shape check has already required a canonical time, which makes this dereference valid.
    const auto expires = *canonical_instant(c.expires_at);
    if (!rfc3339::expires_within(expires, now)) {
        return refuse();
    }
    return {};
}

std::expected<std::string, DesktopCoreError> canonical_first_native_lantrove_host_proof(
    std::string_view actor_realm, const ActorAppContext& context,
    const FirstNativeLantroveHostKey& host_key,
    const FirstNativeLantroveHostUserPresenceEvidence& evidence,
    const FirstNativeLantroveHostChallenge& challenge) {
    // This is the text the host key signs. It is rebuilt when the signature is made and again when
    // a stored record is checked, so key names, order and values must come out identical both
    // times. The keys are inserted in byte order, where "appInstanceId" sorts before
    // "applicationId".
    json::OrderedValue proof = json::OrderedValue::object();
    proof["activationIntent"] = std::string(first_native_host_activation_intent);
    proof["actorRealm"] = std::string(actor_realm);
    proof["actorRegistrationId"] = context.actor_registration_id;
    proof["appInstanceId"] = context.app_instance_id;
    proof["applicationId"] = context.application_id;
    proof["challenge"] = challenge.challenge;
    proof["challengeDigest"] = challenge.challenge_digest;
    proof["challengeRef"] = challenge.challenge_ref;
    proof["contract"] = std::string(proof_contract);
    proof["expiresAt"] = challenge.expires_at;
    proof["hostKey"] = encode_json(host_key);
    proof["platform"] = context.platform;
    proof["principalId"] = context.principal_id;
    proof["userPresenceEvidence"] = encode_json(evidence);
    auto text = json::write_compact(proof);
    if (!text) {
        return std::unexpected(DesktopCoreError::invalid_actor_hub_contract(text.error().message));
    }
    return std::move(*text);
}

std::expected<void, DesktopCoreError>
validate_first_native_lantrove_host_receipt(const FirstNativeLantroveHostActivationReceipt& receipt,
                                            const ActorAppContext& context, rfc3339::Instant now) {
    // Both references are derived from the app instance: for an instance "abc" they must be
    // "lantrove-host:abc" and "lantrove-app:abc". registeredAt may lead now by up to 30 seconds
    // but has no lower bound, so a receipt for an activation registered during an earlier run is
    // accepted.
    const auto registered = canonical_instant(receipt.registered_at);
    if (!registered || receipt.contract != receipt_contract ||
        !exact_lower_hex_identifier(receipt.activation_ref, "pnha_", 48) ||
        receipt.app_instance_id != context.app_instance_id ||
        receipt.host_ref != "lantrove-host:" + context.app_instance_id ||
        receipt.state != "active" || *registered > now + receipt_skew ||
        receipt.revocation_ref != "lantrove-app:" + context.app_instance_id) {
        return refuse();
    }
    return {};
}

std::expected<FirstNativeLantroveHostUserPresenceAssertion, json::JsonError>
read_first_native_host_presence_assertion(const json::Value& value) {
    static const auto record = [] {
        using A = FirstNativeLantroveHostUserPresenceAssertion;
        json::Record<A> r("FirstNativeLantroveHostUserPresenceAssertion");
        r.field("contract", &A::contract)
            .field("activationIntent", &A::activation_intent)
            .field("actorRealm", &A::actor_realm)
            .field("actorRegistrationId", &A::actor_registration_id)
            .field("appInstanceId", &A::app_instance_id)
            .field("applicationId", &A::application_id)
            .field("expiresAt", &A::expires_at)
            .field("hostKey", &A::host_key)
            .field("issuedAt", &A::issued_at)
            .field("platform", &A::platform)
            .field("presenceNonce", &A::presence_nonce)
            .field("principalId", &A::principal_id)
            .field("proof", &A::proof)
            .field("requestBodySha256", &A::request_body_sha256)
            .field("userPresenceEvidence", &A::user_presence_evidence);
        return r;
    }();
    return record.read(value);
}

// Works from cheap checks to costly ones: decoding, fields against the expected context, key
// separation and encodings, times, recomputed digests, and the signature last. Refusals look
// alike; a different error appears only when one of the texts to be hashed or verified cannot be
// written.
std::expected<void, DesktopCoreError> validate_first_native_lantrove_host_presence_assertion(
    const json::Value& value, const ExpectedFirstNativeLantroveHostPresence& expected,
    rfc3339::Instant now) {
    auto read = read_first_native_host_presence_assertion(value);
    if (!read) {
        return refuse();
    }
    const auto& a = *read;
    // The times must be canonical because their text, not the parsed instant, goes into the
    // evidence digest and the signed claims.
    const auto issued = canonical_instant(a.issued_at);
    const auto expires = canonical_instant(a.expires_at);
    if (!issued || !expires) {
        return refuse();
    }
    auto signature = base64_decode(a.proof.signature, Base64Alphabet::UrlSafe, Padding::Unpadded);
    if (!signature || a.contract != presence_assertion_contract ||
        a.activation_intent != first_native_host_activation_intent ||
        a.actor_realm != expected.actor_realm || a.principal_id != expected.principal_id ||
        a.actor_registration_id != expected.actor_registration_id ||
        a.platform != expected.platform || a.application_id != expected.application_id ||
        a.app_instance_id != expected.app_instance_id || a.host_key != expected.host_key ||
        !validate_first_native_lantrove_host_evidence(a.user_presence_evidence) ||
        a.proof.algorithm != "ES256" ||
        !validate_first_native_lantrove_host_public_key(a.proof.public_key)) {
        return refuse();
    }
    const std::string_view presence_key = a.proof.public_key;
    // The presence, installation and host keys must differ pairwise, so that no single key fills
    // two roles. The comparison is on text, which is sufficient when the expected keys use the
    // single spelling already required of the presence key.
    if (presence_key == expected.installation_public_key ||
        presence_key == expected.host_key.public_key ||
        expected.installation_public_key == expected.host_key.public_key ||
        signature->size() != 64 ||
        base64_encode(*signature, Base64Alphabet::UrlSafe, Padding::Unpadded) !=
            a.proof.signature ||
        !exact_lower_hex_identifier(a.presence_nonce, "presence_nonce_", 64)) {
        return refuse();
    }
    // With now at 1000 s, issuedAt may lie from 880 to 1030. expiresAt must be after both now and
    // issuedAt and at most 120 seconds after issuedAt, so an assertion issued at 1030 can run
    // until 1150 at the latest.
    if (*issued > now + presence_issue_skew || *issued < now - presence_assertion_life ||
        *expires <= now || *expires <= *issued || *expires - *issued > presence_assertion_life) {
        return refuse();
    }

    // The asserted host key was found equal to the expected one above, so hashing the expected key
    // covers both.
    auto host_key_text = json::write_compact(encode_json(expected.host_key));
    if (!host_key_text) {
        return std::unexpected(
            DesktopCoreError::invalid_actor_hub_contract(host_key_text.error().message));
    }
    const std::string host_key_digest = sha256_reference(*host_key_text);
    std::string evidence_text;
    // Thirteen values, each followed by a newline including the last. Their order and the final
    // newline are part of the digest, so whatever produces the evidence must build the text in
    // exactly this way.
    for (std::string_view line :
         {std::string_view(presence_evidence_contract), first_native_host_activation_intent,
          expected.actor_realm, expected.actor_registration_id, expected.app_instance_id,
          expected.application_id, expected.platform, expected.principal_id, evidence_provider,
          std::string_view(a.presence_nonce), std::string_view(host_key_digest),
          std::string_view(a.issued_at), std::string_view(a.expires_at)}) {
        evidence_text.append(line);
        evidence_text.push_back('\n');
    }
    // The challenge request is rebuilt from the expected host key and the asserted evidence, then
    // hashed. The assertion thus holds for that one request body and for no other.
    auto request_body = write_first_native_host_challenge_request(
        {.activation_intent = std::string(first_native_host_activation_intent),
         .contract = std::string(first_native_host_challenge_request_contract),
         .host_key = expected.host_key,
         .user_presence_evidence = a.user_presence_evidence});
    if (!request_body) {
        return std::unexpected(request_body.error());
    }
    // The first digest ties the evidence to the context, nonce, host key and times; the second
    // ties the request body to that evidence.
    if (a.user_presence_evidence.evidence_digest != sha256_reference(evidence_text) ||
        a.request_body_sha256 != sha256_reference(*request_body)) {
        return refuse();
    }

    // The signed claims are flat: the nested evidence, proof key and host key are represented by
    // evidenceDigest, provider, presencePublicKey and hostKeyDigest. The signature is left out
    // because it is made over this text. Keys are again inserted in byte order, and a change of
    // name or order breaks verification.
    json::OrderedValue claims = json::OrderedValue::object();
    claims["activationIntent"] = a.activation_intent;
    claims["actorRealm"] = a.actor_realm;
    claims["actorRegistrationId"] = a.actor_registration_id;
    claims["appInstanceId"] = a.app_instance_id;
    claims["applicationId"] = a.application_id;
    claims["contract"] = a.contract;
    claims["evidenceDigest"] = a.user_presence_evidence.evidence_digest;
    claims["expiresAt"] = a.expires_at;
    claims["hostKeyDigest"] = host_key_digest;
    claims["issuedAt"] = a.issued_at;
    claims["platform"] = a.platform;
    claims["presenceNonce"] = a.presence_nonce;
    claims["presencePublicKey"] = a.proof.public_key;
    claims["principalId"] = a.principal_id;
    claims["provider"] = a.user_presence_evidence.provider;
    claims["requestBodySha256"] = a.request_body_sha256;
    auto claims_text = json::write_compact(claims);
    if (!claims_text) {
        return std::unexpected(
            DesktopCoreError::invalid_actor_hub_contract(claims_text.error().message));
    }
    const auto point = host_point(a.proof.public_key);
    if (!point ||
        !crypto::p256_verify_message(*point, crypto::bytes_of(*claims_text), *signature)) {
        return refuse();
    }
    return {};
}

namespace {

// Used both to validate a record and to decide whether it belongs to another activation, so the
// two decisions share one meaning of "same context". The contract name is not part of it.
bool pending_names_context(const PendingFirstNativeLantroveHostActivation& pending,
                           std::string_view actor_realm, const ActorAppContext& context) {
    return pending.actor_realm == actor_realm && pending.principal_id == context.principal_id &&
           pending.actor_registration_id == context.actor_registration_id &&
           pending.platform == context.platform &&
           pending.signer_identity == context.signer_identity &&
           pending.application_id == context.application_id &&
           pending.app_instance_id == context.app_instance_id;
}

} // namespace

// Decides whether a stored body may be sent again as it stands for this realm, context and host
// key. No time is checked, so an expired challenge does not fail here.
std::expected<void, DesktopCoreError> validate_pending_first_native_lantrove_host_activation(
    const PendingFirstNativeLantroveHostActivation& pending, std::string_view actor_realm,
    const ActorAppContext& context, std::string_view host_public_key) {
    if (auto shape = validate_first_native_lantrove_host_challenge_shape(pending.challenge);
        !shape) {
        return shape;
    }
    if (pending.activation_body.size() > activation_body_limit) {
        return refuse();
    }
    auto request = read_first_native_host_activation_request(pending.activation_body);
    if (!request) {
        return refuse();
    }
    // Parsing and writing again must give the same bytes. Text with extra white space, for
    // instance, parses well but is refused, because it is not what the writer produces.
    auto rewritten = write_first_native_host_activation_request(*request);
    if (!rewritten) {
        return std::unexpected(rewritten.error());
    }
    if (*rewritten != pending.activation_body) {
        return refuse();
    }
    auto signature =
        base64_decode(request->host_proof.signature, Base64Alphabet::UrlSafe, Padding::Unpadded);
    // signature may hold no value at this point. Folding that case into signature_shape makes the
    // refusal below cover it, which keeps the later dereference valid.
    const bool signature_shape = signature && signature->size() == 64 &&
                                 base64_encode(*signature, Base64Alphabet::UrlSafe,
                                               Padding::Unpadded) == request->host_proof.signature;
    const auto& key = request->host_key;
    // The record names the challenge twice, once in its own challenge field and once inside the
    // body. Both must agree, because the proof is rebuilt from the former while the hub receives
    // the latter.
    if (pending.contract != pending_contract ||
        !pending_names_context(pending, actor_realm, context) ||
        request->contract != activation_contract ||
        !exact_lower_hex_identifier(request->challenge_ref, "pnhc_", 48) ||
        request->challenge_ref != pending.challenge.challenge_ref ||
        request->activation_intent != first_native_host_activation_intent ||
        key.algorithm != "P-256" || key.custody_class != "lantrove_vault" ||
        key.public_key != host_public_key || !key.user_presence_required ||
        !validate_first_native_lantrove_host_evidence(request->user_presence_evidence) ||
        request->host_proof.algorithm != "ES256" || !signature_shape) {
        return refuse();
    }
    // The proof text is rebuilt from the current context and the stored challenge, then checked
    // against the stored signature. A record whose signed values were altered therefore fails even
    // when each field is well formed.
    auto proof = canonical_first_native_lantrove_host_proof(
        actor_realm, context, key, request->user_presence_evidence, pending.challenge);
    if (!proof) {
        return std::unexpected(proof.error());
    }
    const auto point = host_point(host_public_key);
    if (!point || !crypto::p256_verify_message(*point, crypto::bytes_of(*proof), *signature)) {
        return refuse();
    }
    return {};
}

// Each callable captures its own store, service and account by value, so the result does not refer
// back to this function's arguments.
PendingActivationStorage pending_record_storage(const CredentialStore& store, std::string service,
                                                std::string account) {
    return {
        .read = [store, service,
                 account]() -> std::expected<std::optional<std::string>, DesktopCoreError> {
            auto value = store.get(service, account);
            if (!value) {
                // A missing entry is an ordinary empty result, while any other read failure is an
                // error. Treating a failure as missing would start a new activation and overwrite
                // the pending one.
                if (value.error() == CredentialReadError::Missing) {
                    return std::nullopt;
                }
                return std::unexpected(DesktopCoreError(Kind::GatewayProofUnavailable));
            }
            return std::string(value->view());
        },
        .write =
            [store, service, account](std::string_view text) {
                return store.set_validated(service, account, crypto::SecureBuffer(text));
            },
        .remove = [store, service, account] { return store.remove(service, account); },
    };
}

// --- the exchange at the hub ---------------------------------------------------------------

namespace {

// The stored record was made for another realm, app context or host key, so
// it can never be sent for this one.
bool names_another_activation(const PendingFirstNativeLantroveHostActivation& pending,
                              std::string_view actor_realm, const ActorAppContext& context,
                              std::string_view host_public_key) {
    if (!pending_names_context(pending, actor_realm, context)) {
        return true;
    }
    // A body that cannot be read gives false, so the caller reports the validation error instead
    // of removing the record as foreign.
    auto request = read_first_native_host_activation_request(pending.activation_body);
    return request && request->host_key.public_key != host_public_key;
}

} // namespace

// One account name per app instance, so pending records of different instances do not overwrite
// each other.
std::string ActorBrokerClient::pending_first_native_lantrove_host_account() const {
    return std::string(first_native_host_pending_prefix) + context_.app_instance_id;
}

std::expected<FirstNativeLantroveHostActivationReceipt, DesktopCoreError>
ActorBrokerClient::activate_first_native_lantrove_host(std::string_view actor_realm,
                                                       const FirstNativeLantroveHostSigner& signer,
                                                       rfc3339::Instant now,
                                                       const CredentialStore& store) const {
    const auto storage = pending_record_storage(store, context_.application_id,
                                                pending_first_native_lantrove_host_account());
    return activate_first_native_lantrove_host_with_storage(actor_realm, signer, now, storage);
}

// Both routes, resuming a stored request and making a new one, end with the signed bytes in body
// and then share the same send, receipt check and removal. Once the record is written, a failure
// before that removal leaves it in place for the next call to resume from.
std::expected<FirstNativeLantroveHostActivationReceipt, DesktopCoreError>
ActorBrokerClient::activate_first_native_lantrove_host_with_storage(
    std::string_view actor_realm, const FirstNativeLantroveHostSigner& signer, rfc3339::Instant now,
    const PendingActivationStorage& storage) const {
    const auto started = std::chrono::steady_clock::now();
    // The wall clock read once by the caller, moved on by the monotonic clock.
    const auto current = [&] {
        // If now is 1000 s and the prompts take 45 seconds, this gives 1045 s even when the system
        // clock is changed meanwhile.
        const auto elapsed = std::chrono::steady_clock::now() - started;
        return now + std::chrono::duration_cast<rfc3339::Nanoseconds>(elapsed);
    };
    const std::string public_key = signer.public_key();
    // These checks come before storage is read or the signer is asked to sign, so an unsupported
    // platform or a malformed key has no side effects on either.
    if (context_.application_id != desktop_application_id ||
        (context_.platform != "windows" && context_.platform != "macos" &&
         context_.platform != "linux") ||
        !is_identifier(actor_realm) ||
        !validate_first_native_lantrove_host_public_key(public_key)) {
        return refuse();
    }

    auto stored = storage.read();
    if (!stored) {
        return std::unexpected(DesktopCoreError(Kind::GatewayProofUnavailable));
    }
    std::string body;
    if (*stored) {
        auto pending = read_pending_first_native_host_activation(**stored);
        // Wiped straight after parsing and before the result is tested, so the serialized text is
        // cleared on the failure path too.
        crypto::wipe(**stored);
        if (!pending) {
            return refuse();
        }
        // There are three outcomes. A valid record supplies the body to resend; an invalid one for
        // this same context and key ends the call and stays stored; one made for another
        // activation is removed, and the empty body then leads into a new exchange.
        if (auto valid = validate_pending_first_native_lantrove_host_activation(
                *pending, actor_realm, context_, public_key);
            valid) {
            body = std::move(pending->activation_body);
        } else if (!names_another_activation(*pending, actor_realm, context_, public_key)) {
            return std::unexpected(valid.error());
        } else if (auto removed = storage.remove(); !removed) {
            // Left in place it would refuse every later attempt the same way.
            return std::unexpected(removed.error());
        }
    }
    // Empty means there is nothing to resume. A validated stored body cannot be empty, because it
    // has been parsed as a JSON record.
    if (body.empty()) {
        const FirstNativeLantroveHostKey host_key{.algorithm = "P-256",
                                                  .custody_class = "lantrove_vault",
                                                  .public_key = public_key,
                                                  .user_presence_required = true};
        auto authorization = proof_provider_->first_native_lantrove_host_challenge_authorization(
            actor_realm, context_, host_key, current());
        if (!authorization) {
            return std::unexpected(authorization.error());
        }
        // The proof covers these exact bytes, so they are sent as given; the
        // presence evidence the host proof binds is read back from them.
        auto challenge_request =
            read_first_native_host_challenge_request(authorization->request_body);
        // The host key in the returned request must be the one from this signer; otherwise the
        // challenge would be requested for a key that cannot sign the proof below.
        if (!challenge_request || challenge_request->host_key != host_key) {
            return std::unexpected(DesktopCoreError(DesktopCoreError::Kind::InvalidHostActivation));
        }
        auto answer = send_encoded("POST", first_native_host_challenge_path,
                                   authorization->request_body, true, authorization->proof_header);
        if (!answer) {
            return std::unexpected(answer.error());
        }
        auto challenge = read_first_native_host_challenge(*answer);
        if (!challenge) {
            return std::unexpected(
                DesktopCoreError::invalid_actor_hub_contract(challenge.error().message));
        }
        // Checked before the signer is called, so the user is not prompted for a challenge that is
        // malformed or already expired.
        if (auto valid = validate_first_native_lantrove_host_challenge(*challenge, current());
            !valid) {
            return std::unexpected(valid.error());
        }
        const auto& evidence = challenge_request->user_presence_evidence;
        auto proof = canonical_first_native_lantrove_host_proof(actor_realm, context_, host_key,
                                                                evidence, *challenge);
        if (!proof) {
            return std::unexpected(proof.error());
        }
        auto signature = signer.sign_after_explicit_user_presence(*proof);
        if (!signature) {
            return std::unexpected(signature.error());
        }
        // The user may have taken longer than the challenge lives.
        if (auto valid = validate_first_native_lantrove_host_challenge(*challenge, current());
            !valid) {
            return std::unexpected(valid.error());
        }
        // The signature is verified locally before anything is stored. A bad one in a saved record
        // would fail validation on each later run, and since the record matches this context it
        // would not be removed.
        const auto point = host_point(public_key);
        if (!point || signature->size() != 64 ||
            !crypto::p256_verify_message(*point, crypto::bytes_of(*proof), *signature)) {
            return refuse();
        }
        const FirstNativeLantroveHostActivationRequest request{
            .contract = std::string(activation_contract),
            .challenge_ref = challenge->challenge_ref,
            .activation_intent = std::string(first_native_host_activation_intent),
            .host_key = host_key,
            .user_presence_evidence = evidence,
            .host_proof = {.algorithm = "ES256",
                           .signature = base64_encode(*signature, Base64Alphabet::UrlSafe,
                                                      Padding::Unpadded)},
        };
        auto request_body = write_first_native_host_activation_request(request);
        if (!request_body) {
            return std::unexpected(request_body.error());
        }
        // The context values are copied in so that pending_names_context can compare them with the
        // context of a later run.
        const PendingFirstNativeLantroveHostActivation pending{
            .contract = std::string(pending_contract),
            .actor_realm = std::string(actor_realm),
            .principal_id = context_.principal_id,
            .actor_registration_id = context_.actor_registration_id,
            .platform = context_.platform,
            .signer_identity = context_.signer_identity,
            .application_id = context_.application_id,
            .app_instance_id = context_.app_instance_id,
            .challenge = *challenge,
            .activation_body = *request_body,
        };
        auto pending_text = write_pending_first_native_host_activation(pending);
        if (!pending_text) {
            return std::unexpected(pending_text.error());
        }
        // The write must come before the send: if the process ends or the answer is lost, the next
        // run finds the same signed request. The serialized copy is wiped whether or not the write
        // succeeded.
        auto written = storage.write(*pending_text);
        crypto::wipe(*pending_text);
        if (!written) {
            return std::unexpected(written.error());
        }
        body = std::move(*request_body);
    }

    // The gateway proof is not part of the pending record. It is made afresh for each attempt,
    // including a resumed one, over the unchanged body.
    auto proof = proof_provider_->proof_header("POST", first_native_host_activation_path, body);
    if (!proof) {
        return std::unexpected(proof.error());
    }
    auto answer = send_encoded("POST", first_native_host_activation_path, body, true, *proof);
    if (!answer) {
        return std::unexpected(answer.error());
    }
    auto receipt = read_first_native_host_receipt(*answer);
    if (!receipt) {
        return std::unexpected(
            DesktopCoreError::invalid_actor_hub_contract(receipt.error().message));
    }
    // Against the running clock: with two prompts the exchange may well outlast
    // the hub's allowed lead over the start time.
    if (auto valid = validate_first_native_lantrove_host_receipt(*receipt, context_, current());
        !valid) {
        return std::unexpected(valid.error());
    }
    // Removal waits until the receipt has been accepted. If it fails, the call returns an error
    // although the hub has answered with a valid receipt, and the next run will send the stored
    // request again.
    if (auto removed = storage.remove(); !removed) {
        return std::unexpected(removed.error());
    }
    return std::move(*receipt);
}

} // namespace corvanthel
