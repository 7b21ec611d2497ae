/*
 * Builds two signed requests and verifies the signed reply that links them. build_target_request
 * produces the first from an enrollment and an expectation; verify_target_response checks the
 * returned record against that same expectation and yields a SourceAbsentAdmissionTarget;
 * build_request turns that target into the second while its short time window is open. Between the
 * last two steps the target can be stored and reloaded through its persisted form. Digests and
 * signatures are taken over canonical JSON written from static field tables, so those tables
 * define the hashed bytes as well as the JSON shape. No mutable state is shared, and callers
 * supply the time and the nonce.
 */
#include "corvanthel/gateway_enrollment/source_absent_admission.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/gateway_enrollment/enrollment.hpp"

#include <chrono>
#include <initializer_list>
#include <utility>

namespace corvanthel {
namespace {

using encoding::base64_decode;
using encoding::base64_encode;
using Kind = DesktopCoreError::Kind;

// These four strings form the first line of hashed or signed text. Because each purpose has its
// own string, a digest or signature made for one cannot stand in for another, and changing a
// single character changes the resulting digests and proofs.
constexpr std::string_view target_request_digest_domain =
    "corvanthel.vidudovu.source-absent-recovery-target-request-digest.v1";
constexpr std::string_view target_request_proof_domain =
    "corvanthel.vidudovu.source-absent-recovery-target-request-proof.v1";
constexpr std::string_view admission_digest_domain =
    "corvanthel.vidudovu.source-absent-native-admission-request-digest.v1";
constexpr std::string_view admission_proof_domain =
    "corvanthel.vidudovu.source-absent-native-admission-request-proof.v1";
// Limit used by valid_text, counted in bytes rather than characters.
constexpr std::size_t longest_text = 512;
constexpr std::size_t longest_proof_text = 16'384;
// Lifetime stamped on a target request. The admission request takes its expiry from the target
// instead.
constexpr auto request_life = std::chrono::seconds(30);
// Furthest ahead of the current time that a target's expiry may lie in validate_at.
// verify_target_response applies the same limit as a literal 60, so the two have to change
// together.
constexpr auto usable_window = std::chrono::seconds(60);
// Unix seconds of 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr std::int64_t earliest_second = -62'167'219'200;
constexpr std::int64_t latest_second = 253'402'300'799;

// Used when local input is refused: the expectation, the nonce or the target itself.
DesktopCoreError mismatched_bootstrap() {
    return DesktopCoreError(Kind::InvalidAlignmentBootstrap);
}
// Used when a received record, or the issuer data passed along with it, does not fit what was
// expected.
DesktopCoreError mismatched_runtime() {
    return DesktopCoreError(Kind::InvalidRuntimeContract);
}
// Used when stored fields cannot be turned back into a URL or an instant. A stored target that
// converts but then breaks a rule of validate reports the bootstrap error instead.
DesktopCoreError invalid_stored() {
    return DesktopCoreError(Kind::InvalidStoredSession);
}

// Rounds toward the past, also before 1970: 10.9 s becomes 10 and -0.5 s becomes -1, where a plain
// cast would give 0.
std::int64_t unix_seconds(rfc3339::Instant instant) {
    return static_cast<std::int64_t>(
        std::chrono::floor<std::chrono::seconds>(instant).time_since_epoch().count());
}

// Both bounds are inclusive. An out-of-range number gives nullopt, and the callers choose the
// error: a stored-session error for persisted data, a runtime-contract error for a reply.
std::optional<rfc3339::Instant> instant_of(std::int64_t seconds) {
    if (seconds < earliest_second || seconds > latest_second) {
        return std::nullopt;
    }
    return rfc3339::Instant(std::chrono::seconds(seconds));
}

// Ends every value with a newline, the last one too, so {"a", "b"} gives "a\nb\n". Values are not
// escaped; one holding a line break would read as two lines.
std::string lines(std::initializer_list<std::string_view> values) {
    std::string text;
    for (std::string_view value : values) {
        text.append(value);
        text.push_back('\n');
    }
    return text;
}

bool is_loopback(const Url& url) {
    const auto& host = url.host_value();
    if (!host) {
        return false;
    }
    if (const auto* domain = std::get_if<UrlDomain>(&*host)) {
        return domain->name == "localhost";
    }
    const std::string text = serialize_host(*host);
    return text == "127.0.0.1" || text == "[::1]";
}

// The table is a function-local static, built on the first call with thread-safe initialisation
// and then shared. Its member names end up inside the digested JSON of both requests and the
// target record, so renaming or adding one changes their digests.
const json::Record<SourceAbsentInstallation>& installation_record() {
    static const auto record = [] {
        using I = SourceAbsentInstallation;
        json::Record<I> r("SourceAbsentInstallation", {.forms = json::Forms::ObjectOnly});
        r.field("applicationId", &I::application_id)
            .field("appInstanceId", &I::app_instance_id)
            .field("appPublicKey", &I::app_public_key)
            .field("credentialId", &I::credential_id)
            .field("deviceId", &I::device_id)
            .field("platform", &I::platform)
            .field("signerIdentity", &I::signer_identity);
        return r;
    }();
    return record;
}

// One table serves parsing, digesting and the final text of the target request. Whatever is listed
// here enters the digest, except requestDigest and applicationProofSignature, which
// target_request_digest drops by name.
const json::Record<SourceAbsentRecoveryTargetRequest>& target_request_record() {
    static const auto record = [] {
        using R = SourceAbsentRecoveryTargetRequest;
        json::Record<R> r("SourceAbsentRecoveryTargetRequest", {.forms = json::Forms::ObjectOnly});
        r.field("contract", &R::contract)
            .field("contractVersion", &R::contract_version)
            .field("requestPath", &R::request_path)
            .field("audience", &R::audience)
            .field("sourceVidudovuRealmId", &R::source_vidudovu_realm_id)
            .field("principalId", &R::principal_id)
            .field("credentialId", &R::credential_id)
            .field("installation", &R::installation)
            .field("nonce", &R::nonce)
            .field("issuedAt", &R::issued_at)
            .field("expiresAt", &R::expires_at)
            .field("requestDigest", &R::request_digest)
            .field("applicationProofSignature", &R::application_proof_signature);
        return r;
    }();
    return record;
}

// Member names matter in three places: parsing the reply, target_record_digest and
// target_signing_message. A new member joins both the digest and the signed message unless it is
// also added to the drop lists there.
const json::Record<SourceAbsentRecoveryTargetRecord>& target_record() {
    static const auto record = [] {
        using R = SourceAbsentRecoveryTargetRecord;
        json::Record<R> r("SourceAbsentRecoveryTargetRecord", {.forms = json::Forms::ObjectOnly});
        r.field("contract", &R::contract)
            .field("contractVersion", &R::contract_version)
            .field("credentialId", &R::credential_id)
            .field("deviceId", &R::device_id)
            .field("expiresAt", &R::expires_at)
            .field("installation", &R::installation)
            .field("principalId", &R::principal_id)
            .field("replacementActorMemberId", &R::replacement_actor_member_id)
            .field("replacementActorOrigin", &R::replacement_actor_origin)
            .field("replacementActorRuntimeId", &R::replacement_actor_runtime_id)
            .field("replacementActorTrustKeyRef", &R::replacement_actor_trust_key_ref)
            .field("replacementVidudovuOrigin", &R::replacement_vidudovu_origin)
            .field("sourceLossBoundaryAt", &R::source_loss_boundary_at)
            .field("sourceVidudovuRealmId", &R::source_vidudovu_realm_id)
            .field("witnessDigest", &R::witness_digest)
            .field("recordDigest", &R::record_digest)
            .field("issuerRealmId", &R::issuer_realm_id)
            .field("issuerRuntimeId", &R::issuer_runtime_id)
            .field("issuerKeyId", &R::issuer_key_id)
            .field("issuerPublicKey", &R::issuer_public_key)
            .field("signature", &R::signature);
        return r;
    }();
    return record;
}

// Storage layout of a target: the origin as text and both times as whole Unix seconds. It takes no
// part in a digest, but stored text depends on these names, so renaming one affects targets
// already saved.
const json::Record<PersistedSourceAbsentAdmissionTarget>& persisted_record() {
    static const auto record = [] {
        using P = PersistedSourceAbsentAdmissionTarget;
        json::Record<P> r("PersistedSourceAbsentAdmissionTarget",
                          {.forms = json::Forms::ObjectOnly});
        r.field("vidudovuOrigin", &P::vidudovu_origin)
            .field("sourceVidudovuRealmId", &P::source_vidudovu_realm_id)
            .field("replacementActorMemberId", &P::replacement_actor_member_id)
            .field("principalId", &P::principal_id)
            .field("credentialId", &P::credential_id)
            .field("deviceId", &P::device_id)
            .field("platform", &P::platform)
            .field("signerIdentity", &P::signer_identity)
            .field("sourceLossBoundaryAt", &P::source_loss_boundary_at)
            .field("expiresAt", &P::expires_at);
        return r;
    }();
    return record;
}

// The three times are part of the digested content, so moving expiresAt or sourceLossBoundaryAt
// after signing no longer matches requestDigest.
const json::Record<SourceAbsentAdmissionRequest>& admission_request_record() {
    static const auto record = [] {
        using R = SourceAbsentAdmissionRequest;
        json::Record<R> r("SourceAbsentAdmissionRequest", {.forms = json::Forms::ObjectOnly});
        r.field("contract", &R::contract)
            .field("contractVersion", &R::contract_version)
            .field("requestPath", &R::request_path)
            .field("audience", &R::audience)
            .field("sourceVidudovuRealmId", &R::source_vidudovu_realm_id)
            .field("replacementActorMemberId", &R::replacement_actor_member_id)
            .field("principalId", &R::principal_id)
            .field("credentialId", &R::credential_id)
            .field("installation", &R::installation)
            .field("nonce", &R::nonce)
            .field("requestDigest", &R::request_digest)
            .field("applicationProofSignature", &R::application_proof_signature)
            .field("issuedAt", &R::issued_at)
            .field("expiresAt", &R::expires_at)
            .field("sourceLossBoundaryAt", &R::source_loss_boundary_at);
        return r;
    }();
    return record;
}

// The record's JSON value without the named members, as canonical text.
template <class T>
std::expected<std::string, DesktopCoreError>
canonical_without(const json::Record<T>& record, const T& value,
                  std::initializer_list<std::string_view> dropped) {
    // The typed value is first converted to a generic JSON object so that members can be removed
    // by name. A dropped member disappears altogether instead of remaining as an empty string,
    // which is why a request gives the same digest before and after its digest and signature are
    // filled in.
    json::Value object = json::to_value(record.write(value));
    for (std::string_view name : dropped) {
        object.erase(std::string(name));
    }
    return canonical_text(object);
}

} // namespace

// Single place where JSON for hashing or signing becomes text. A writer failure is turned into a
// contract error that keeps the writer's message.
std::expected<std::string, DesktopCoreError> canonical_text(const json::Value& value) {
    auto text = json::write_compact(value);
    if (!text) {
        return std::unexpected(DesktopCoreError::invalid_actor_hub_contract(text.error().message));
    }
    return std::move(*text);
}

// Accepts https with any host, but plain http only for loopback hosts. Nothing may follow the root
// path and no user name or password may be present, so the URL names an origin and no resource
// beneath it.
bool canonical_origin(const Url& url) {
    const bool secure = url.scheme() == "https";
    if (!secure && !(url.scheme() == "http" && is_loopback(url))) {
        return false;
    }
    return !url.has_credentials() && !url.has_opaque_path() && url.pathname() == "/" &&
           !url.has_query() && !url.has_fragment();
}

// Checks form only. The required size is 7 for "sha256:" plus 64 hex digits, 71 in total; upper
// and lower case digits both pass.
bool digest_ref(std::string_view text) {
    if (text.size() != 71 || !text.starts_with("sha256:")) {
        return false;
    }
    for (char c : text.substr(7)) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) {
            return false;
        }
    }
    return true;
}

// Accepts 1 to 512 bytes without CR or LF; empty text is refused.
bool valid_text(std::string_view text) {
    return !text.empty() && text.size() <= longest_text &&
           text.find_first_of("\r\n") == std::string_view::npos;
}

// Reading here and writing in encode_json use the same table, so the two directions cannot drift
// apart in their member names.
json::DecodeResult decode_json(const json::Value& value, SourceAbsentInstallation& out) {
    return installation_record().read_into(value, out);
}
json::OrderedValue encode_json(const SourceAbsentInstallation& in) {
    return installation_record().write(in);
}

// The size floors 10 and 8 equal the lengths of the prefixes "p256:x963:" and "ed25519:". Only
// these labels are examined here, not the key material behind them; verify_target_response later
// compares both values as whole strings. One error covers all failures, so it does not tell which
// member was wrong.
std::expected<void, DesktopCoreError> SourceAbsentRecoveryTargetExpectation::validate() const {
    const bool valid = canonical_origin(replacement_vidudovu_origin) &&
                       canonical_origin(replacement_actor_origin) &&
                       is_identifier(issuer_realm_id) && is_identifier(issuer_runtime_id) &&
                       is_identifier(source_vidudovu_realm_id) && is_identifier(principal_id) &&
                       is_identifier(credential_id) && is_identifier(application_id) &&
                       is_identifier(app_instance_id) && app_public_key.size() >= 10 &&
                       app_public_key.starts_with("p256:x963:") && is_identifier(device_id) &&
                       is_identifier(platform) && is_identifier(signer_identity) &&
                       replacement_actor_trust_key_ref.size() >= 8 &&
                       replacement_actor_trust_key_ref.size() <= 512 &&
                       replacement_actor_trust_key_ref.starts_with("ed25519:") &&
                       is_identifier(replacement_actor_runtime_id);
    if (!valid) {
        return std::unexpected(mismatched_bootstrap());
    }
    return {};
}

// Parses the JSON and nothing more: the digest, the signature and the times are not checked here.
std::expected<SourceAbsentRecoveryTargetRequest, json::JsonError>
read_target_request(std::string_view text) {
    return target_request_record().read_text(text);
}

// Hashes the domain line followed by the canonical JSON. Two members are left out because a digest
// cannot contain itself and the signature is made from the digest afterwards.
std::expected<std::string, DesktopCoreError>
target_request_digest(const SourceAbsentRecoveryTargetRequest& request) {
    auto unsigned_text = canonical_without(target_request_record(), request,
                                           {"requestDigest", "applicationProofSignature"});
    if (!unsigned_text) {
        return std::unexpected(unsigned_text.error());
    }
    std::string input(target_request_digest_domain);
    input.push_back('\n');
    input += *unsigned_text;
    return sha256_reference(input);
}

// Five newline-terminated lines: domain, method, path, audience and digest. The signature thereby
// ties the request to one method and path, while the other members are covered indirectly through
// the digest.
std::string target_request_proof_text(std::string_view request_digest) {
    return lines({target_request_proof_domain, "POST", source_absent_target_path, vidudovu_audience,
                  request_digest});
}

// Application id, instance id and public key are taken from the enrollment, the rest of the
// identity from the expectation. verify_target_response compares the reply with the expectation's
// own copies of those three, so both sources must agree for the exchange to succeed.
std::expected<SourceAbsentRecoveryTargetRequest, DesktopCoreError>
build_target_request(const DesktopLantroveGatewayEnrollment& enrollment,
                     const SourceAbsentRecoveryTargetExpectation& expectation,
                     std::string_view nonce, rfc3339::Instant now) {
    if (auto valid = expectation.validate(); !valid) {
        return std::unexpected(valid.error());
    }
    if (!valid_text(nonce)) {
        return std::unexpected(mismatched_bootstrap());
    }
    // Both times are floored to seconds: with now at 1000.7, issued_at is 1000 and expires_at is
    // 1030. Digest and signature start empty, which does not disturb the digest because it leaves
    // them out.
    SourceAbsentRecoveryTargetRequest request{
        .contract = std::string(source_absent_target_request_contract),
        .contract_version = "1",
        .request_path = std::string(source_absent_target_path),
        .audience = std::string(vidudovu_audience),
        .source_vidudovu_realm_id = expectation.source_vidudovu_realm_id,
        .principal_id = expectation.principal_id,
        .credential_id = expectation.credential_id,
        .installation = {.application_id = enrollment.application_id(),
                         .app_instance_id = enrollment.app_instance_id(),
                         .app_public_key = enrollment.public_key(),
                         .credential_id = expectation.credential_id,
                         .device_id = expectation.device_id,
                         .platform = expectation.platform,
                         .signer_identity = expectation.signer_identity},
        .nonce = std::string(nonce),
        .issued_at = unix_seconds(now),
        .expires_at = unix_seconds(now + request_life),
        .request_digest = {},
        .application_proof_signature = {},
    };
    // The order is fixed: the digest needs every other member in its final state, and the proof
    // needs the digest. Changing a member after this point would leave the digest stale.
    auto digest = target_request_digest(request);
    if (!digest) {
        return std::unexpected(digest.error());
    }
    request.request_digest = std::move(*digest);
    const std::string proof = target_request_proof_text(request.request_digest);
    if (proof.empty() || proof.size() > longest_proof_text) {
        return std::unexpected(mismatched_bootstrap());
    }
    auto signature = enrollment.sign(proof);
    if (!signature) {
        return std::unexpected(signature.error());
    }
    request.application_proof_signature = std::move(*signature);
    return request;
}

// Complete request with nothing dropped, in the same canonical form that was hashed.
std::expected<std::string, DesktopCoreError>
canonical_target_request(const SourceAbsentRecoveryTargetRequest& request) {
    return canonical_without(target_request_record(), request, {});
}

json::OrderedValue write_target_record(const SourceAbsentRecoveryTargetRecord& r) {
    return target_record().write(r);
}

// Unlike the request digest, this has no domain line in front of the JSON. The issuer members are
// left out along with the signature, so the same target content gives the same digest whoever
// issues it; target_signing_message is what covers the issuer.
std::expected<std::string, DesktopCoreError>
target_record_digest(const SourceAbsentRecoveryTargetRecord& record) {
    auto text = canonical_without(target_record(), record,
                                  {"recordDigest", "issuerRealmId", "issuerRuntimeId",
                                   "issuerKeyId", "issuerPublicKey", "signature"});
    if (!text) {
        return std::unexpected(text.error());
    }
    return sha256_reference(*text);
}

// Drops the signature alone, so recordDigest and the issuer's realm, runtime, key id and key are
// all signed. The contract name on the first line plays the part that the domain strings play for
// requests.
std::expected<std::string, DesktopCoreError>
target_signing_message(const SourceAbsentRecoveryTargetRecord& record) {
    auto text = canonical_without(target_record(), record, {"signature"});
    if (!text) {
        return std::unexpected(text.error());
    }
    std::string message(source_absent_target_contract);
    message.push_back('\n');
    message += *text;
    return message;
}

// Writes the table's output directly, without the canonical_without step, since this text is
// stored and not hashed.
std::expected<std::string, DesktopCoreError>
write_persisted_target(const PersistedSourceAbsentAdmissionTarget& persisted) {
    auto text = json::write_compact(persisted_record().write(persisted));
    if (!text) {
        return std::unexpected(DesktopCoreError::invalid_actor_hub_contract(text.error().message));
    }
    return std::move(*text);
}

// Checks the JSON shape only. Origin syntax, time range and identifiers are left to
// from_persisted.
std::expected<PersistedSourceAbsentAdmissionTarget, json::JsonError>
read_persisted_target(std::string_view text) {
    return persisted_record().read_text(text);
}

// Covers the rules that do not depend on the clock, so a stored target whose expiry has passed
// still loads. The boundary must lie strictly before the expiry; equal times are refused.
std::expected<void, DesktopCoreError> SourceAbsentAdmissionTarget::validate() const {
    const bool valid =
        (vidudovu_origin.scheme() == "http" || vidudovu_origin.scheme() == "https") &&
        !vidudovu_origin.has_opaque_path() && vidudovu_origin.pathname() == "/" &&
        is_identifier(source_vidudovu_realm_id) && is_identifier(replacement_actor_member_id) &&
        is_identifier(principal_id) && is_identifier(credential_id) && is_identifier(device_id) &&
        is_identifier(platform) && is_identifier(signer_identity) &&
        source_loss_boundary_at < expires_at;
    if (!valid) {
        return std::unexpected(mismatched_bootstrap());
    }
    return {};
}

// The start is inclusive, the expiry exclusive, and at most 60 seconds may remain. With boundary
// 100 and expiry 200, now = 139 fails with 61 seconds left, 140 and 199 pass, and 200 fails.
std::expected<void, DesktopCoreError>
SourceAbsentAdmissionTarget::validate_at(rfc3339::Instant now) const {
    if (auto valid = validate(); !valid) {
        return valid;
    }
    if (now < source_loss_boundary_at || now >= expires_at || expires_at - now > usable_window) {
        return std::unexpected(mismatched_bootstrap());
    }
    return {};
}

// Fractions of a second are dropped, which can move the expiry earlier but not later. Times from
// verify_target_response are whole seconds already and survive unchanged. A target running from
// 5.2 to 5.8 would be stored as 5 and 5 and then refused on reload, because validate needs the
// boundary before the expiry.
PersistedSourceAbsentAdmissionTarget SourceAbsentAdmissionTarget::persisted() const {
    return {.vidudovu_origin = vidudovu_origin.href(),
            .source_vidudovu_realm_id = source_vidudovu_realm_id,
            .replacement_actor_member_id = replacement_actor_member_id,
            .principal_id = principal_id,
            .credential_id = credential_id,
            .device_id = device_id,
            .platform = platform,
            .signer_identity = signer_identity,
            .source_loss_boundary_at = unix_seconds(source_loss_boundary_at),
            .expires_at = unix_seconds(expires_at)};
}

// Converts first and validates second, so the result meets the same timeless rules as a fresh
// target. Expiry against the current time is not examined; build_request does that when the target
// is used.
std::expected<SourceAbsentAdmissionTarget, DesktopCoreError>
SourceAbsentAdmissionTarget::from_persisted(const PersistedSourceAbsentAdmissionTarget& persisted) {
    auto origin = Url::parse(persisted.vidudovu_origin);
    if (!origin) {
        return std::unexpected(invalid_stored());
    }
    const auto boundary = instant_of(persisted.source_loss_boundary_at);
    const auto expires = instant_of(persisted.expires_at);
    if (!boundary || !expires) {
        return std::unexpected(invalid_stored());
    }
    SourceAbsentAdmissionTarget target{
        .vidudovu_origin = std::move(*origin),
        .source_vidudovu_realm_id = persisted.source_vidudovu_realm_id,
        .replacement_actor_member_id = persisted.replacement_actor_member_id,
        .principal_id = persisted.principal_id,
        .credential_id = persisted.credential_id,
        .device_id = persisted.device_id,
        .platform = persisted.platform,
        .signer_identity = persisted.signer_identity,
        .source_loss_boundary_at = *boundary,
        .expires_at = *expires};
    if (auto valid = target.validate(); !valid) {
        return std::unexpected(valid.error());
    }
    return target;
}

// Works from cheap checks to costly ones: size, parsing, times, identity, digest, then signature.
// The trusted key is the issuer_public_key argument. The key inside the record is merely compared
// with it, so a record cannot vouch for itself with a key of its own.
std::expected<SourceAbsentAdmissionTarget, DesktopCoreError>
verify_target_response(crypto::Bytes body, const SourceAbsentRecoveryTargetExpectation& expectation,
                       std::string_view issuer_key_id, crypto::Bytes issuer_public_key,
                       rfc3339::Instant now) {
    if (auto valid = expectation.validate(); !valid) {
        return std::unexpected(valid.error());
    }
    // Checked before parsing so that an oversized body costs no parsing work.
    if (body.empty() || body.size() > source_absent_target_reply_limit ||
        !is_identifier(issuer_key_id)) {
        return std::unexpected(mismatched_runtime());
    }
    auto record = target_record().read_text(
        std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    if (!record) {
        return std::unexpected(
            DesktopCoreError::invalid_actor_hub_contract(record.error().message));
    }
    const auto& r = *record;
    // Range-checks the times before expires_at enters the subtraction below; the converted
    // instants are reused in the resulting target.
    const auto expires = instant_of(r.expires_at);
    const auto boundary = instant_of(r.source_loss_boundary_at);
    if (!expires || !boundary) {
        return std::unexpected(mismatched_runtime());
    }
    // Parsed so that the origins can be compared as normalised href text, which keeps a mere
    // difference in spelling from counting as a mismatch.
    auto actor_origin = Url::parse(r.replacement_actor_origin);
    auto vidudovu_origin = Url::parse(r.replacement_vidudovu_origin);
    if (!actor_origin || !vidudovu_origin || r.contract != source_absent_target_contract ||
        r.contract_version != "1") {
        return std::unexpected(mismatched_runtime());
    }
    const std::int64_t t = unix_seconds(now);
    // The record's times are whole seconds, so comparing with the floored time gives the same
    // answer as the exact one. With expiry 1060, now = 1000.9 counts as 1000 and passes with 60
    // left, while 999.9 counts as 999 and fails with 61.
    if (!(t < r.expires_at) || r.expires_at - t > 60 || r.source_loss_boundary_at > t) {
        return std::unexpected(mismatched_runtime());
    }
    auto issuer_key = base64_decode(r.issuer_public_key);
    const auto& i = r.installation;
    // The order matters for issuer_key: it is tested before it is dereferenced, and its 32-byte
    // length before the comparison. Credential and device ids occur both at the top level and in
    // the installation, and both copies must match. The witness digest is checked for form only.
    // replacement_actor_member_id is not compared here; it is taken from the record, relies on the
    // signature, and gets its identifier check in validate_at.
    const bool bound =
        valid_text(r.issuer_realm_id) && valid_text(r.issuer_runtime_id) &&
        r.issuer_realm_id == expectation.issuer_realm_id &&
        r.issuer_runtime_id == expectation.issuer_runtime_id && r.issuer_key_id == issuer_key_id &&
        issuer_key && issuer_key->size() == 32 &&
        crypto::constant_time_equal(*issuer_key, issuer_public_key) &&
        r.principal_id == expectation.principal_id &&
        r.credential_id == expectation.credential_id && r.device_id == expectation.device_id &&
        r.source_vidudovu_realm_id == expectation.source_vidudovu_realm_id &&
        vidudovu_origin->href() == expectation.replacement_vidudovu_origin.href() &&
        actor_origin->href() == expectation.replacement_actor_origin.href() &&
        r.replacement_actor_runtime_id == expectation.replacement_actor_runtime_id &&
        r.replacement_actor_trust_key_ref == expectation.replacement_actor_trust_key_ref &&
        i.application_id == expectation.application_id &&
        i.app_instance_id == expectation.app_instance_id &&
        i.app_public_key == expectation.app_public_key &&
        i.credential_id == expectation.credential_id && i.device_id == expectation.device_id &&
        i.platform == expectation.platform && i.signer_identity == expectation.signer_identity &&
        digest_ref(r.witness_digest);
    if (!bound) {
        return std::unexpected(mismatched_runtime());
    }
    // The digest is recomputed from the parsed record and compared as text, so the stated value
    // must be spelled exactly as sha256_reference writes it.
    auto digest = target_record_digest(r);
    if (!digest) {
        return std::unexpected(digest.error());
    }
    if (*digest != r.record_digest) {
        return std::unexpected(mismatched_runtime());
    }
    auto signature = base64_decode(r.signature);
    // An Ed25519 signature is 64 bytes long. The length and the key's validity as a curve point
    // are settled before the signed message is built.
    if (!signature || signature->size() != 64 ||
        !crypto::ed25519_public_key_is_point(issuer_public_key)) {
        return std::unexpected(mismatched_runtime());
    }
    auto message = target_signing_message(r);
    if (!message) {
        return std::unexpected(message.error());
    }
    if (!crypto::ed25519_verify_strict(issuer_public_key, crypto::bytes_of(*message), *signature)) {
        return std::unexpected(mismatched_runtime());
    }
    // Built after the signature has held, so its contents come from a verified record. The parsed
    // origin is moved out here because it has no later use.
    SourceAbsentAdmissionTarget target{.vidudovu_origin = std::move(*vidudovu_origin),
                                       .source_vidudovu_realm_id = r.source_vidudovu_realm_id,
                                       .replacement_actor_member_id = r.replacement_actor_member_id,
                                       .principal_id = r.principal_id,
                                       .credential_id = r.credential_id,
                                       .device_id = r.device_id,
                                       .platform = i.platform,
                                       .signer_identity = i.signer_identity,
                                       .source_loss_boundary_at = *boundary,
                                       .expires_at = *expires};
    // Applies the identifier rules to the values taken from the record and repeats the time window
    // on the exact instant.
    if (auto valid = target.validate_at(now); !valid) {
        return std::unexpected(valid.error());
    }
    return target;
}

// Parses only; neither the digest nor the signature is compared with the content.
std::expected<SourceAbsentAdmissionRequest, json::JsonError>
read_admission_request(std::string_view text) {
    return admission_request_record().read_text(text);
}

// Gives the text that admission_request_digest expects. It can be called while the two dropped
// members are still empty or after they are set, with the same result.
std::expected<std::string, DesktopCoreError>
canonical_without_proof(const SourceAbsentAdmissionRequest& request) {
    return canonical_without(admission_request_record(), request,
                             {"requestDigest", "applicationProofSignature"});
}

std::expected<std::string, DesktopCoreError>
canonical_json(const SourceAbsentAdmissionRequest& request) {
    return canonical_without(admission_request_record(), request, {});
}

// Takes ready-made canonical text instead of a request. Inside the body, canonical_without_proof
// is this string parameter and hides the function of the same name.
std::string admission_request_digest(std::string_view canonical_without_proof) {
    std::string input(admission_digest_domain);
    input.push_back('\n');
    input.append(canonical_without_proof);
    return sha256_reference(input);
}

// Has the same five-line layout as the target request proof but its own domain and path, so a
// signature made for one request does not fit the other.
std::string admission_request_proof_text(std::string_view request_digest) {
    return lines({admission_proof_domain, "POST", source_absent_admission_path, vidudovu_audience,
                  request_digest});
}

// The two times have different roles: now must satisfy the target's full window and becomes
// issued_at, while clock is tested against the expiry alone. With expiry 1050, now = 1000 and
// clock = 1050 the request is refused. A bad nonce, a failed window and a late clock all give the
// same error.
std::expected<SourceAbsentAdmissionRequest, DesktopCoreError>
build_request(const DesktopLantroveGatewayEnrollment& enrollment,
              const SourceAbsentAdmissionTarget& target, std::string_view nonce,
              rfc3339::Instant now, rfc3339::Instant clock) {
    if (!valid_text(nonce) || !target.validate_at(now) || !(clock < target.expires_at)) {
        return std::unexpected(mismatched_bootstrap());
    }
    // The expiry and the boundary are copied from the target, so the request cannot outlast it.
    SourceAbsentAdmissionRequest request{
        .contract = std::string(source_absent_admission_contract),
        .contract_version = "1",
        .request_path = std::string(source_absent_admission_path),
        .audience = std::string(vidudovu_audience),
        .source_vidudovu_realm_id = target.source_vidudovu_realm_id,
        .replacement_actor_member_id = target.replacement_actor_member_id,
        .principal_id = target.principal_id,
        .credential_id = target.credential_id,
        .installation = {.application_id = enrollment.application_id(),
                         .app_instance_id = enrollment.app_instance_id(),
                         .app_public_key = enrollment.public_key(),
                         .credential_id = target.credential_id,
                         .device_id = target.device_id,
                         .platform = target.platform,
                         .signer_identity = target.signer_identity},
        .nonce = std::string(nonce),
        .request_digest = {},
        .application_proof_signature = {},
        .issued_at = unix_seconds(now),
        .expires_at = unix_seconds(target.expires_at),
        .source_loss_boundary_at = unix_seconds(target.source_loss_boundary_at),
    };
    // Runs once the other members are final. The digest goes in first because the proof text
    // signed next is built from it.
    auto without_proof = canonical_without_proof(request);
    if (!without_proof) {
        return std::unexpected(without_proof.error());
    }
    request.request_digest = admission_request_digest(*without_proof);
    auto signature = enrollment.sign(admission_request_proof_text(request.request_digest));
    if (!signature) {
        return std::unexpected(signature.error());
    }
    request.application_proof_signature = std::move(*signature);
    return request;
}

} // namespace corvanthel
