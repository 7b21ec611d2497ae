/*
 * Obtains a linked session from Vidudovu by proving possession of the enrollment's key, without a
 * delivered grant. A scope of platform, application, signer, instance and key feeds a proof of
 * work, a challenge request and a digest. The returned challenge must name that digest before the
 * enrollment signs over it, and the signature is then exchanged for an answer carrying the bearer
 * token. Record tables translate between JSON and the structs, while separate checks judge the
 * values. The session is built, validated and installed only after the answer matches the
 * enrollment and the requested identity.
 */
#include "corvanthel/gateway_enrollment/device_native.hpp"

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/gateway_enrollment/request_proof.hpp"
#include "corvanthel/gateway_enrollment/session_exchange.hpp"
#include "corvanthel/linked_session/native_routing.hpp"

#include <algorithm>
#include <array>
#include <chrono>

namespace corvanthel {
namespace {

using Kind = DesktopCoreError::Kind;
using encoding::Base64Alphabet;
using encoding::Padding;

// Used for failures up to the point where the proof is sent: an unusable identity, an exhausted
// search, a bad challenge or a URL that does not parse. Its sibling below covers an answer that
// was decoded but whose values do not fit.
DesktopCoreError native_invalid_bootstrap() {
    return DesktopCoreError(Kind::InvalidAlignmentBootstrap);
}
DesktopCoreError native_invalid_session() {
    return DesktopCoreError(Kind::InvalidStoredSession);
}

// Present or absent, but never null.
json::DecodeResult decode_present_string(const json::Value& value,
                                         std::optional<std::string>& out) {
    // A JSON null fails this test and becomes a type error, so it is not mistaken for an absent
    // member.
    if (!value.is_string()) {
        return std::unexpected(json::invalid_type(value, "a string"));
    }
    out = value.get<std::string>();
    return {};
}

const json::Record<DeviceNativeDesktopAdmissionWork>& admission_work_record() {
    // Built on the first call and shared afterwards. C++ runs the initializer of a local static
    // once even when several threads arrive together, so the returned reference stays valid for
    // later callers.
    static const auto record = [] {
        json::Record<DeviceNativeDesktopAdmissionWork> r("DeviceNativeDesktopAdmissionWork");
        r.field("algorithm", &DeviceNativeDesktopAdmissionWork::algorithm)
            .field("issuedAtMinute", &DeviceNativeDesktopAdmissionWork::issued_at_minute)
            .field("nonce", &DeviceNativeDesktopAdmissionWork::nonce);
        return r;
    }();
    return record;
}

const json::Record<DeviceNativeChallenge>& native_challenge_record() {
    static const auto record = [] {
        using C = DeviceNativeChallenge;
        json::Record<C> r("DeviceNativeChallenge");
        // The same table serves the writer and both readers, so renaming an entry changes what is
        // sent and what is accepted together.
        r.field("contractFamily", &C::contract_family)
            .field("contractVersion", &C::contract_version)
            .field("challengeId", &C::challenge_id)
            .field("nonce", &C::nonce)
            .field("requestMethod", &C::request_method)
            .field("requestPath", &C::request_path)
            .field("requestBodySha256", &C::request_body_sha256)
            .field("expiresAt", &C::expires_at);
        return r;
    }();
    return record;
}

const json::Record<DeviceNativeSessionBootstrap>& bootstrap_record() {
    static const auto record = [] {
        using B = DeviceNativeSessionBootstrap;
        json::Record<B> r("DeviceNativeSessionBootstrap");
        // Two members may be missing: deviceCredentialId, and routingAttestation, which has its
        // own decoder so that null is refused. The host presence members are plain fields; when
        // there is no presence their texts are empty, a case valid_presence_metadata accepts.
        r.field("contractFamily", &B::contract_family)
            .field("contractVersion", &B::contract_version)
            .field("principalId", &B::principal_id)
            .field("accountSpaceId", &B::account_space_id)
            .field("accountSpaceRevision", &B::account_space_revision)
            .field("actorRegistrationId", &B::actor_registration_id)
            .field_optional("deviceCredentialId", &B::device_credential_id)
            .field("accessToken", &B::access_token)
            .field_with("routingAttestation", &B::routing_attestation, &decode_present_string, true)
            .field("deviceId", &B::device_id)
            .field("appInstanceId", &B::app_instance_id)
            .field("applicationId", &B::application_id)
            .field("platform", &B::platform)
            .field("signerIdentity", &B::signer_identity)
            .field("assuranceClass", &B::assurance_class)
            .field("runtimeFamilies", &B::runtime_families)
            .field("lantroveAuthorityGranted", &B::lantrove_authority_granted)
            .field("lantroveHostPresencePublicKey", &B::lantrove_host_presence_public_key)
            .field("lantroveHostPresenceProvider", &B::lantrove_host_presence_provider)
            .field("lantroveHostPresenceAssuranceClass", &B::lantrove_host_presence_assurance_class)
            .field("lantroveHostPresenceVerifiedAt", &B::lantrove_host_presence_verified_at)
            .field("expiresAt", &B::expires_at);
        return r;
    }();
    return record;
}

// The alphabet of URL-safe base64 without the padding sign, so a segment containing "=", "+" or
// "/" fails.
bool is_token_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

// Both bounds are inclusive, and equal bounds demand one exact length.
bool token_segment(std::string_view segment, std::size_t min, std::size_t max) {
    return segment.size() >= min && segment.size() <= max &&
           std::all_of(segment.begin(), segment.end(), is_token_char);
}

// "p256:x963:" + the one canonical padded base64 of an uncompressed point on P-256.
bool is_host_public_key(std::string_view text) {
    // The prefix is ten characters long, which is why the decoding below starts at offset 10.
    if (!text.starts_with("p256:x963:")) {
        return false;
    }
    auto point = encoding::base64_decode(text.substr(10));
    // An uncompressed point is the byte 0x04 followed by two 32-byte coordinates, 65 bytes in all.
    // The size is tested before the first byte is read, and the crypto call comes last to judge
    // the point itself.
    return point && point->size() == 65 && (*point)[0] == 0x04 &&
           crypto::p256_public_key_from_sec1(*point).has_value();
}

} // namespace

bool DeviceNativeSessionBootstrap::valid_presence_metadata(std::string_view app_instance_public_key,
                                                           rfc3339::Instant now) const {
    // Presence is all or nothing. Four empty texts mean that none was claimed; a single filled one
    // sends the whole set through the checks below, where the remaining empty ones fail.
    if (lantrove_host_presence_public_key.empty() && lantrove_host_presence_provider.empty() &&
        lantrove_host_presence_assurance_class.empty() &&
        lantrove_host_presence_verified_at.empty()) {
        return true;
    }
    // The host key must also differ from the application instance's key, so one key cannot fill
    // both roles.
    if (!is_host_public_key(lantrove_host_presence_public_key) ||
        lantrove_host_presence_public_key == app_instance_public_key ||
        lantrove_host_presence_provider != presence_provider_name ||
        lantrove_host_presence_assurance_class != presence_assurance_class) {
        return false;
    }
    auto verified = rfc3339::parse(lantrove_host_presence_verified_at);
    // Allows the clocks to disagree by five seconds: with now at 12:00:00, a verification time of
    // 12:00:05 passes and 12:00:06 does not.
    return verified && verified->instant <= now + std::chrono::seconds(5);
}

std::expected<std::string, json::JsonError>
write_admission_work(const DeviceNativeDesktopAdmissionWork& work) {
    return json::write_compact(admission_work_value(work));
}

// Kept apart from the text form because the challenge request nests this value under admissionWork
// instead of embedding a string.
json::OrderedValue admission_work_value(const DeviceNativeDesktopAdmissionWork& work) {
    return admission_work_record().write(work);
}

std::expected<std::string, json::JsonError>
write_device_native_challenge_request(const DeviceNativeScope& scope,
                                      const DeviceNativeDesktopAdmissionWork& work) {
    // The scope holds views, so each text is copied into the request, which then no longer depends
    // on the storage behind them.
    json::OrderedValue request = json::OrderedValue::object();
    request["contractFamily"] = "vidudovu-device-native-challenge-request";
    request["contractVersion"] = "1";
    request["platform"] = std::string(scope.platform);
    request["applicationId"] = std::string(scope.application_id);
    request["signerIdentity"] = std::string(scope.signer_identity);
    request["appInstanceId"] = std::string(scope.app_instance_id);
    request["appInstancePublicKey"] = std::string(scope.app_instance_public_key);
    request["admissionWork"] = admission_work_value(work);
    return json::write_compact(request);
}

json::OrderedValue write_device_native_session_bootstrap(const DeviceNativeSessionBootstrap& a) {
    json::OrderedValue value = bootstrap_record().write(a);
    // An absent attestation must leave no member at all, because the decoder used on reading
    // refuses null.
    if (!a.routing_attestation) {
        value.erase("routingAttestation");
    }
    return value;
}

json::OrderedValue write_device_native_challenge(const DeviceNativeChallenge& c) {
    return native_challenge_record().write(c);
}

// Decoding covers names and member types. Whether the family, nonce, digest and expiry are
// acceptable is decided by check_device_native_challenge, so a decoded challenge is not yet one to
// sign.
std::expected<DeviceNativeChallenge, json::JsonError>
read_device_native_challenge(const json::Value& value) {
    return native_challenge_record().read(value);
}

std::expected<DeviceNativeChallenge, json::JsonError>
read_device_native_challenge_text(std::string_view text) {
    return native_challenge_record().read_text(text);
}

// As with the challenge, a decoded record has not been compared with any enrollment; the bootstrap
// flow makes that comparison itself.
std::expected<DeviceNativeSessionBootstrap, json::JsonError>
read_device_native_session_bootstrap(const json::Value& value) {
    return bootstrap_record().read(value);
}

std::expected<DeviceNativeSessionBootstrap, json::JsonError>
read_device_native_session_bootstrap_text(std::string_view text) {
    return bootstrap_record().read_text(text);
}

bool is_device_native_identifier(std::string_view text, std::size_t max_length) {
    // Lengths count bytes, from 3 up to and including the limit. This test also guarantees that
    // front() has a character to read.
    if (text.size() < 3 || text.size() > max_length) {
        return false;
    }
    auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    if (!alnum(text.front())) {
        return false;
    }
    // Punctuation is allowed anywhere after the first character: "a-b" passes, while "-ab" fails
    // on its start and "ab" on its length.
    return std::all_of(text.begin(), text.end(), [&](char c) {
        return alnum(c) || std::string_view("+-.:@_").find(c) != std::string_view::npos;
    });
}

bool is_device_native_challenge_token(std::string_view text) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    // Splits at each dot and keeps empty pieces, so "a..b" gives "a", "" and "b". A text without
    // dots gives one piece, and a trailing dot adds an empty last one, so misplaced dots show up
    // in the count or the lengths.
    for (;;) {
        const std::size_t dot = text.find('.', start);
        segments.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    // The count is tested first because the conditions after it index the segments. Bounds are
    // inclusive: a middle segment of 31 characters fails and one of 32 passes.
    return segments.size() == 3 && segments[0] == challenge_token_tag &&
           token_segment(segments[1], 32, 3900) && token_segment(segments[2], 43, 43);
}

// The search and the check both build on this layout, so they must agree on it byte for byte.
// Eight lines are written, each ended by a newline including the last, and the nonce stands at the
// end so that everything before it can be hashed ahead.
std::string admission_text(const DeviceNativeScope& scope, std::string_view issued_at_minute,
                           std::string_view nonce) {
    std::string text;
    for (std::string_view line :
         {admission_work_contract, scope.platform, scope.application_id, scope.signer_identity,
          scope.app_instance_id, scope.app_instance_public_key, issued_at_minute, nonce}) {
        text += line;
        text += '\n';
    }
    return text;
}

unsigned leading_zero_bits(const crypto::Sha256Digest& digest) {
    unsigned bits = 0;
    for (std::uint8_t byte : digest) {
        // A zero byte adds eight and the count goes on; the first nonzero byte ends it. A digest
        // starting 00 1F gives 8 + 3 = 11, and one made only of zeros gives 256.
        if (byte == 0) {
            bits += 8;
            continue;
        }
        // Stops without a bound on the mask because the byte is known to be nonzero here, so some
        // bit matches before the mask runs out.
        for (std::uint8_t mask = 0x80; (byte & mask) == 0; mask >>= 1) {
            ++bits;
        }
        break;
    }
    return bits;
}

// Takes the starting nonce and the minute as arguments, so the same input finds the same work; the
// random draw and the clock belong to device_native_desktop_admission_work.
std::expected<DeviceNativeDesktopAdmissionWork, DesktopCoreError>
device_native_admission_work_from(const DeviceNativeScope& scope, unsigned __int128 start,
                                  std::int64_t issued_at_minute) {
    const std::string minute = std::to_string(issued_at_minute);
    // Everything but the nonce line is the same for every attempt.
    // Everything but the nonce line is the same for every attempt, so it is hashed once;
    // each attempt hashes only its nonce line, written in place.
    const std::string prefix = admission_text(scope, minute, "");
    crypto::Sha256 prefix_hasher;
    // With an empty nonce the text ends in a bare newline, the end of the nonce line. Dropping
    // that one character leaves the seven fixed lines, and nonce_line then supplies the nonce with
    // its newline, giving the same bytes that admission_text yields for the finished work.
    prefix_hasher.update(std::string_view(prefix).substr(0, prefix.size() - 1));
    constexpr char hex_digits[] = "0123456789abcdef";
    // A 128-bit value takes 32 hex digits at four bits each, and the last slot holds the newline,
    // which stays put while the digits change.
    std::array<std::uint8_t, 33> nonce_line{};
    nonce_line[32] = '\n';
    std::uint64_t counter = 0;
    do {
        // Unsigned addition wraps, so a start near the top of the range simply continues from
        // zero.
        unsigned __int128 value = start + counter;
        // Digits are filled from the right, lowest four bits first, and leading zeros are kept:
        // the value 0x1a becomes thirty zeros followed by "1a".
        for (int i = 31; i >= 0; --i) {
            nonce_line[static_cast<std::size_t>(i)] =
                static_cast<std::uint8_t>(hex_digits[static_cast<unsigned>(value & 0xF)]);
            value >>= 4;
        }
        // The hasher is used again on each attempt, so the search depends on finish_with leaving
        // the prefix state as it was.
        if (leading_zero_bits(prefix_hasher.finish_with(nonce_line)) >= admission_work_bits) {
            return DeviceNativeDesktopAdmissionWork{
                std::string(admission_work_algorithm), minute,
                std::string(reinterpret_cast<const char*>(nonce_line.data()), 32)};
        }
        // Zero is tried first, and the counter returns to zero only after all 2^64 values are used
        // up. That ends the loop and leads to the error below.
        ++counter;
    } while (counter != 0);
    return std::unexpected(native_invalid_bootstrap());
}

std::expected<DeviceNativeDesktopAdmissionWork, DesktopCoreError>
device_native_desktop_admission_work(const DeviceNativeScope& scope, rfc3339::Instant now) {
    // Rounds down to whole minutes since the epoch, so 125 seconds counts as minute 2.
    const auto minutes = std::chrono::floor<std::chrono::minutes>(now).time_since_epoch().count();
    std::array<std::uint8_t, 16> draw{};
    if (!crypto::fill_random(draw)) {
        return std::unexpected(DesktopCoreError(Kind::GatewayProofUnavailable));
    }
    // Packs the sixteen bytes with the first as the most significant, filling the 128 bits
    // exactly. A random start lets repeated calls within one minute search from different places
    // and end with different nonces.
    unsigned __int128 start = 0;
    for (std::uint8_t byte : draw) {
        start = (start << 8) | byte;
    }
    return device_native_admission_work_from(scope, start, static_cast<std::int64_t>(minutes));
}

bool admission_work_holds(const DeviceNativeScope& scope,
                          const DeviceNativeDesktopAdmissionWork& work) {
    // Only lowercase hex is accepted, the form the search writes. Uppercase digits would denote
    // the same number but hash as different text.
    const bool nonce_form =
        work.nonce.size() == 32 && std::all_of(work.nonce.begin(), work.nonce.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        });
    // Recomputes the hash from the complete text, independent of the prefix shortcut in the
    // search. The minute takes part only as text, so how old the work is remains for the caller to
    // judge.
    return work.algorithm == admission_work_algorithm && nonce_form &&
           leading_zero_bits(crypto::sha256(
               admission_text(scope, work.issued_at_minute, work.nonce))) >= admission_work_bits;
}

// The bootstrap flow computes this reference locally and requires the challenge to repeat it,
// which ties the challenge to this scope.
std::expected<std::string, DesktopCoreError>
device_native_scope_digest(const DeviceNativeScope& scope) {
    auto text = write_device_native_scope(scope);
    if (!text) {
        return std::unexpected(DesktopCoreError::invalid_actor_hub_contract(text.error().message));
    }
    return sha256_reference(*text);
}

std::expected<void, DesktopCoreError>
check_device_native_challenge(const DeviceNativeChallenge& challenge, std::string_view scope_digest,
                              rfc3339::Instant now) {
    auto expires = rfc3339::parse(challenge.expires_at);
    if (!expires) {
        return std::unexpected(native_invalid_bootstrap());
    }
    // Decoding alone does not fix the spelling: 43 characters hold 258 bits and 32 bytes need 256,
    // leaving two spare bits in the last character. Encoding the bytes again below and comparing
    // admits just the canonical form.
    auto nonce =
        encoding::base64_decode(challenge.nonce, Base64Alphabet::UrlSafe, Padding::Unpadded);
    // The test for a decoded nonce stands first because later conditions dereference it. Method,
    // path and digest must match the values expected here, since they go into the text that the
    // enrollment signs.
    if (!nonce || challenge.contract_family != "vidudovu-device-native-challenge" ||
        challenge.contract_version != "1" ||
        !is_device_native_challenge_token(challenge.challenge_id) || nonce->size() != 32 ||
        encoding::base64_encode(*nonce, Base64Alphabet::UrlSafe, Padding::Unpadded) !=
            challenge.nonce ||
        challenge.request_method != "POST" ||
        challenge.request_path != device_native_membership_path ||
        challenge.request_body_sha256 != scope_digest ||
        !rfc3339::expires_within(expires->instant, now)) {
        return std::unexpected(native_invalid_bootstrap());
    }
    return {};
}

std::expected<DesktopLinkedSession, DesktopCoreError>
bootstrap_device_native_session_using_http(const DesktopLantroveGatewayEnrollment& enrollment,
                                           const DeviceNativeRoad& road, const HttpClient& http) {
    const VerifiedApplicationIdentity& identity = road.identity;
    const auto& families = road.runtime_families;
    // Between one and eight families, each a valid identifier; an empty list is refused because
    // all_of alone would accept it.
    const bool families_ok = !families.empty() && families.size() <= 8 &&
                             std::all_of(families.begin(), families.end(),
                                         [](const std::string& f) { return is_identifier(f); });
    // Purely local checks, made before the proof-of-work search and before any request, so an
    // unsuitable identity costs neither.
    if (identity.application_id != enrollment.application_id() ||
        (identity.platform != "macos" && identity.platform != "linux" &&
         identity.platform != "windows") ||
        !is_device_native_identifier(identity.signer_identity, 256) || !families_ok) {
        return std::unexpected(native_invalid_bootstrap());
    }
    // One scope feeds the work, the request and the digest, so the three describe the same
    // application instance and key.
    const DeviceNativeScope scope{identity.platform, identity.application_id,
                                  identity.signer_identity, enrollment.app_instance_id(),
                                  enrollment.public_key()};
    auto work = device_native_desktop_admission_work(scope);
    if (!work) {
        return std::unexpected(work.error());
    }
    auto request = write_device_native_challenge_request(scope, *work);
    auto digest = device_native_scope_digest(scope);
    if (!digest) {
        return std::unexpected(digest.error());
    }
    if (!request) {
        return std::unexpected(
            DesktopCoreError::invalid_actor_hub_contract(request.error().message));
    }
    auto challenge_url = Url::parse(device_native_challenge_path, &road.auth_base_url);
    if (!challenge_url) {
        return std::unexpected(native_invalid_bootstrap());
    }
    auto challenge_bytes = post_gateway_json(http, *challenge_url, std::move(*request),
                                             "Vidudovu rejected the device-native challenge");
    if (!challenge_bytes) {
        return std::unexpected(challenge_bytes.error());
    }
    auto challenge = read_device_native_challenge_text(bytes_text(*challenge_bytes));
    if (!challenge) {
        return std::unexpected(decoding_failed(challenge.error(), *challenge_url));
    }
    // Must come before signing: it pins the method, path and body digest that the text below takes
    // from the challenge. The time is read after the reply has arrived, so the wait counts against
    // the expiry.
    if (auto checked = check_device_native_challenge(*challenge, *digest, current_instant());
        !checked) {
        return std::unexpected(checked.error());
    }
    // The text names the membership request the challenge covers, with the
    // challenge's own nonce in place of a fresh one.
    auto text = gateway_request_text({.method = challenge->request_method,
                                      .path = challenge->request_path,
                                      .body_digest = challenge->request_body_sha256,
                                      .nonce = challenge->nonce,
                                      .app_instance_id = enrollment.app_instance_id(),
                                      .public_key = enrollment.public_key()});
    if (!text) {
        return std::unexpected(text.error());
    }
    auto signature = enrollment.sign(*text);
    if (!signature) {
        return std::unexpected(signature.error());
    }
    // This is only where the proof is sent. The path inside the signed text is the challenge's
    // own, already required to equal the membership path.
    auto bootstrap_url = Url::parse(device_native_session_bootstrap_path, &road.auth_base_url);
    if (!bootstrap_url) {
        return std::unexpected(native_invalid_bootstrap());
    }
    // The challenge id and nonce are returned as received, next to the signature made over that
    // nonce.
    const json::Value body = {
        {"challengeId", challenge->challenge_id},
        {"contractFamily", "vidudovu-device-native-session-bootstrap-request"},
        {"contractVersion", "1"},
        {"nonce", challenge->nonce},
        {"proof", {{"appInstanceProofSignature", *signature}}},
    };
    auto body_text = json::write_compact(body);
    if (!body_text) {
        return std::unexpected(
            DesktopCoreError::invalid_actor_hub_contract(body_text.error().message));
    }
    auto answer_bytes = post_gateway_json(http, *bootstrap_url, std::move(*body_text),
                                          "Vidudovu rejected the device-native proof");
    if (!answer_bytes) {
        return std::unexpected(answer_bytes.error());
    }
    // The answer carries the bearer token: read in the secret mode, and a
    // record that fails part way is wiped before it goes.
    auto value =
        read_secret_answer(bytes_text(*answer_bytes), {.duplicates = json::Duplicates::Refuse});
    // Cleared before the result is examined, so a failed read does not leave the raw answer
    // behind.
    crypto::wipe(*answer_bytes);
    if (!value) {
        return std::unexpected(decoding_failed(value.error(), *bootstrap_url));
    }
    auto answer = bootstrap_record().read_secret(**value, [](DeviceNativeSessionBootstrap& a) {
        crypto::wipe(a.access_token);
        if (a.routing_attestation) {
            crypto::wipe(*a.routing_attestation);
        }
    });
    if (!answer) {
        return std::unexpected(decoding_failed(answer.error(), *bootstrap_url));
    }
    // The token goes only into the stored credential.
    struct TokenWipe {
        std::string& token;
        // Runs on each return from here on, success or failure. The guard is declared after the
        // answer and so destroyed before it, while the string it refers to still exists.
        ~TokenWipe() { crypto::wipe(token); }
    } token_wipe{answer->access_token};
    // One instant serves the presence check, the linked time, the session validation and the
    // installation, so these steps cannot disagree about the present.
    const rfc3339::Instant now = current_instant();
    const DeviceNativeSessionBootstrap& a = *answer;
    // The answer must repeat the instance, application, platform, signer and families that were
    // asked for, at the expected assurance class. One that grants Lantrove authority is refused,
    // as is revision 0.
    if (a.contract_family != "vidudovu-device-native-session-bootstrap" ||
        a.contract_version != "1" || a.app_instance_id != enrollment.app_instance_id() ||
        a.application_id != enrollment.application_id() || a.platform != identity.platform ||
        a.signer_identity != identity.signer_identity ||
        a.assurance_class != device_native_assurance_class || a.lantrove_authority_granted ||
        !a.valid_presence_metadata(enrollment.public_key(), now) ||
        a.runtime_families != families || !is_identifier(a.principal_id) ||
        !is_account_space_identifier(a.account_space_id) || a.account_space_revision == 0 ||
        !is_identifier(a.actor_registration_id) || !is_identifier(a.device_id)) {
        return std::unexpected(native_invalid_session());
    }
    std::string actor_base = road.actor_base_url.href();
    // Same rule as without_trailing_slashes, so sessions from either route store their base URL in
    // the same form.
    while (!actor_base.empty() && actor_base.back() == '/') {
        actor_base.pop_back();
    }
    DesktopLinkedSession session{
        .contract = std::string(linked_session_contract),
        .principal_id = a.principal_id,
        .account_space_id = a.account_space_id,
        .account_space_revision = a.account_space_revision,
        .actor_registration_id = a.actor_registration_id,
        .actor_base_url = std::move(actor_base),
        .device_id = a.device_id,
        .app_instance_id = a.app_instance_id,
        .application_id = a.application_id,
        .platform = a.platform,
        .signer_identity = a.signer_identity,
        .runtime_families = a.runtime_families,
        .auth_provider = "device_native",
        .assurance_class = a.assurance_class,
        .linked_at = linked_at_text(now),
        .expires_at = a.expires_at,
    };
    // The assembled session has to satisfy its own rules before the credential id is remembered or
    // anything is installed.
    if (auto valid = session.validate_for(enrollment.application_id(), enrollment.app_instance_id(),
                                          identity, now);
        !valid) {
        return std::unexpected(valid.error());
    }
    // An answer without a credential id skips this step, but one that is present must be well
    // formed. A failure to remember it ends the call before the session is installed.
    if (a.device_credential_id) {
        if (!is_identifier(*a.device_credential_id)) {
            return std::unexpected(native_invalid_session());
        }
        if (auto remembered =
                enrollment.remember_source_absent_credential_id(*a.device_credential_id);
            !remembered) {
            return std::unexpected(remembered.error());
        }
    }
    // Installing checks the token and its routing pair before anything is stored.
    std::optional<std::string_view> attestation;
    // Stays empty when the answer had no attestation, which keeps absence distinct from an empty
    // text. Otherwise it is a view into the answer, which outlives the install call.
    if (a.routing_attestation) {
        attestation = *a.routing_attestation;
    }
    if (auto installed = enrollment.install_linked_session_with_routing(a.access_token, attestation,
                                                                        session, now);
        !installed) {
        return std::unexpected(installed.error());
    }
    return session;
}

std::expected<DesktopLinkedSession, DesktopCoreError>
bootstrap_device_native_session(const DesktopLantroveGatewayEnrollment& enrollment,
                                const DeviceNativeRoad& road) {
    // Uses the enrollment's own HTTP client; the longer form lets a caller supply another while
    // signing and installing still go through the enrollment.
    return bootstrap_device_native_session_using_http(enrollment, road, enrollment.http());
}

} // namespace corvanthel
