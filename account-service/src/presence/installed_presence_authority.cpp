/*
 * Proves that a user was present at this device: it describes the presence key, prepares its
 * enrollment against a challenge, and signs expiring assertions about a host key.
 * MacOSInstalledPresenceAuthority is the outer layer; for each call it loads the custody record,
 * matches the caller to the installed application and builds an
 * AccountServiceLantroveHostPresenceAuthority around the helper's key store. That inner object
 * validates the request, asks the helper for the key or a signature, and verifies each signature
 * before returning it. Digests cover the exact text of JSON objects and joined lines, so a change
 * to either changes what is signed.
 */
#include "corvanthel/account_service/presence/installed_presence_authority.hpp"

#include "corvanthel/account_service/requests/peer_verifier.hpp"
#include "corvanthel/account_service/values/service_values.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/helper_wire/helper_wire.hpp"
#include "corvanthel/installation_integrity/protected_installation.hpp"

#include <array>

namespace corvanthel::account_service {

namespace {

using Kind = VaultError::Kind;

std::unexpected<VaultError> authority_fail(Kind kind) {
    return std::unexpected(VaultError(kind));
}

constexpr std::string_view activation_intent = first_native_host_activation_intent;
constexpr std::string_view presence_request_contract = first_native_host_presence_request_contract;
constexpr std::string_view preparation_request_contract =
    presence_enrollment_preparation_request_contract;
constexpr std::string_view evidence_contract = presence_policy_evidence_contract;
constexpr std::string_view nonce_prefix = "presence_nonce_";

// One fixed member of the enrollment. presence_descriptor writes these, validate_descriptor
// demands them, and enrollment_proof_text picks them by index, so adding or moving an entry alters
// the signed text as well as the JSON.
struct EnrollmentConstant {
    std::string_view member;
    std::string_view value;
};
// The enrollment members besides the key, in the order they are written.
constexpr std::array<EnrollmentConstant, 5> enrollment_constants = {{
    {"algorithm", "P-256"},
    {"contractFamily", "vidudovu-lantrove-host-presence-key"},
    {"contractVersion", "1"},
    {"custodyClass", "desktop_local_account_service"},
    {"provider", "desktop_local_account_service"},
}};

bool known_platform(std::string_view platform) {
    return platform == host_platform_word || platform == "linux" || platform == "windows";
}

// Gives the text that gets hashed or signed; a value that cannot be written becomes a
// serialization error carrying the writer's message.
std::expected<std::string, VaultError> compact(const json::OrderedValue& value) {
    auto text = json::write_compact(value);
    if (!text) {
        return std::unexpected(VaultError::serialization(text.error().message));
    }
    return std::move(*text);
}

// Ends each value with a newline, the last one too: {"a", "b"} gives "a\nb\n". The result is
// hashed, so the final newline counts.
std::string lines(std::initializer_list<std::string_view> values) {
    std::string text;
    for (std::string_view value : values) {
        text.append(value);
        text.push_back('\n');
    }
    return text;
}

// Builds an ordinary outcome with a code and no assertion. Callers return it as a successful
// result, which keeps "presence cannot be given now" apart from a VaultError.
FirstNativeLantroveHostPresenceOutcome authority_unavailable(std::string_view code) {
    return {std::string(presence_outcome_contract), "unavailable", std::string(code), std::nullopt};
}

// Rounds down, never up, and writes no fraction: 12:00:05.9 becomes 12:00:05.
std::string whole_seconds(rfc3339::Instant instant) {
    return rfc3339::format_utc(std::chrono::floor<std::chrono::seconds>(instant), 0);
}

} // namespace

// The result is 71 characters: the 7 of "sha256:" and two lowercase hex digits for each of the 32
// digest bytes.
std::string sha256_reference(std::string_view text) {
    return "sha256:" + encoding::hex_encode_lower(crypto::sha256(text));
}

// A malformed caller keeps the error from its own validate; a well-formed caller from another
// application or an unknown platform becomes Unauthorized.
std::expected<void, VaultError> validate_corvanthel_caller(const VerifiedCaller& caller) {
    if (auto valid = caller.validate(); !valid) {
        return valid;
    }
    if (caller.application_id != desktop_application_id || !known_platform(caller.platform)) {
        return authority_fail(Kind::Unauthorized);
    }
    return {};
}

// Takes a digest that is already computed and does not hash again. The signature must be 64 bytes,
// two 32-byte numbers side by side. Every failure, whether in the key text or the signature, gives
// the same CredentialUnavailable.
std::expected<void, VaultError> verify_raw_signature(std::string_view public_key_text,
                                                     std::span<const std::uint8_t, 32> digest,
                                                     std::span<const std::uint8_t> signature) {
    constexpr std::string_view prefix = host_presence::public_key_prefix;
    if (!public_key_text.starts_with(prefix) || signature.size() != 64) {
        return authority_fail(Kind::CredentialUnavailable);
    }
    // What follows the prefix is the base64 form of the SEC1 point, so the prefix has to come off
    // before decoding.
    auto point = encoding::base64_decode(public_key_text.substr(prefix.size()));
    if (!point) {
        return authority_fail(Kind::CredentialUnavailable);
    }
    auto key = crypto::p256_public_key_from_sec1(*point);
    if (!key || !crypto::p256_verify_digest(*key, digest, signature)) {
        return authority_fail(Kind::CredentialUnavailable);
    }
    return {};
}

// Writes seven enrollment members: the five constants, the public key and the flag requiring
// authentication. validate_descriptor counts on exactly that number, so a new member must be added
// in both places.
LantroveHostPresenceEnrollmentDescriptor
presence_descriptor(std::string_view public_key, std::string_view custody_mechanism,
                    std::string_view user_presence_mechanism) {
    json::OrderedValue enrollment = json::OrderedValue::object();
    for (const auto& [member, value] : enrollment_constants) {
        enrollment[std::string(member)] = std::string(value);
    }
    enrollment["publicKey"] = std::string(public_key);
    enrollment["viduDovuenticationRequired"] = true;
    return {std::string(presence_descriptor_contract), std::move(enrollment),
            std::string(custody_mechanism), std::string(user_presence_mechanism)};
}

// Checks the contract, the enrollment members and whether both mechanisms fit the platform. It
// keeps a single running flag, so the error does not tell which check failed.
std::expected<void, VaultError>
validate_descriptor(const LantroveHostPresenceEnrollmentDescriptor& descriptor,
                    std::string_view platform) {
    const json::OrderedValue& e = descriptor.enrollment;
    // Gives nullopt for a missing member and for one that is not a string. Compared with an
    // expected value, nullopt is unequal, so both cases fail without a separate test.
    auto text_member = [&](std::string_view member) -> std::optional<std::string> {
        auto found = e.find(std::string(member));
        if (found == e.end() || !found->is_string()) {
            return std::nullopt;
        }
        return found->get<std::string>();
    };
    // The exact size, 5 + 2 = 7, refuses an enrollment with extra members, which the lookups by
    // name would not notice.
    bool valid = descriptor.contract == presence_descriptor_contract && e.is_object() &&
                 e.size() == enrollment_constants.size() + 2;
    for (const auto& [member, value] : enrollment_constants) {
        valid = valid && text_member(member) == value;
    }
    auto key = valid ? text_member("publicKey") : std::nullopt;
    auto required = valid ? e.find("viduDovuenticationRequired") : e.end();
    valid = valid && key && presence_p256_key(*key) && required != e.end() &&
            required->is_boolean() && required->get<bool>() &&
            presence_mechanisms_fit(platform, descriptor.custody_mechanism,
                                    descriptor.user_presence_mechanism);
    if (!valid) {
        return authority_fail(Kind::CredentialUnavailable);
    }
    return {};
}

// Accepts an unexpired request only when its platform, application and instance equal the
// caller's, so one installation cannot prepare an enrollment in the name of another. Except for a
// bad caller, every mismatch yields plain Unauthorized.
std::expected<void, VaultError>
validate_enrollment_request(const LantroveHostPresenceEnrollmentPreparationRequest& e,
                            const VerifiedCaller& caller, rfc3339::Instant now) {
    if (auto valid = validate_corvanthel_caller(caller); !valid) {
        return valid;
    }
    const auto expires = parse_presence_timestamp(e.expires_at);
    const auto challenge = encoding::base64_decode(e.challenge, encoding::Base64Alphabet::UrlSafe,
                                                   encoding::Padding::Unpadded);
    // expires and challenge come first because later terms dereference them. "phpct1." is itself 7
    // characters, the lower length limit. The challenge must decode to 32 bytes and encode back to
    // the same text: 43 characters hold 258 bits, so 2 bits of the last one are spare and several
    // spellings could mean the same bytes. The challenge is hashed and signed as text, so only one
    // spelling may pass.
    const bool valid =
        expires && challenge && e.contract == preparation_request_contract &&
        e.challenge_id.size() >= 7 && e.challenge_id.size() <= 4096 &&
        e.challenge_id.starts_with("phpct1.") && e.challenge_ref.starts_with("phpc_") &&
        presence_identifier(e.challenge_ref) && challenge->size() == 32 &&
        encoding::base64_encode(*challenge, encoding::Base64Alphabet::UrlSafe,
                                encoding::Padding::Unpadded) == e.challenge &&
        rfc3339::expires_within(*expires, now) && e.platform == caller.platform &&
        e.application_id == caller.application_id && e.app_instance_id == caller.app_instance_id &&
        presence_identifier(e.actor_realm) && presence_identifier(e.principal_id) &&
        presence_identifier(e.actor_registration_id) &&
        presence_p256_key(e.installation_public_key);
    if (!valid) {
        return authority_fail(Kind::Unauthorized);
    }
    return {};
}

// Lets one caller act for another when both are valid and share platform, application and signer.
// The instance id is not compared, as that is the one part in which the two may differ.
std::expected<void, VaultError> validate_logical_credential_delegation(const VerifiedCaller& a,
                                                                       const VerifiedCaller& b) {
    if (auto valid = validate_corvanthel_caller(a); !valid) {
        return valid;
    }
    if (auto valid = validate_corvanthel_caller(b); !valid) {
        return valid;
    }
    if (a.platform != b.platform || a.application_id != b.application_id ||
        a.signer_identity != b.signer_identity) {
        return authority_fail(Kind::Unauthorized);
    }
    return {};
}

// Confirms that the request describes this caller and names a host key of the expected algorithm
// and custody with user presence required. The application and platform are tested in the
// condition below instead of through validate_corvanthel_caller; known_platform on the request
// covers the caller too, since the two platforms must be equal.
std::expected<void, VaultError>
validate_presence_request(const FirstNativeLantroveHostPresenceRequest& r,
                          const VerifiedCaller& caller) {
    if (auto valid = caller.validate(); !valid) {
        return valid;
    }
    const FirstNativeLantroveHostKey& k = r.host_key;
    const bool valid =
        caller.application_id == desktop_application_id &&
        r.contract == presence_request_contract && r.activation_intent == activation_intent &&
        r.platform == caller.platform && r.application_id == caller.application_id &&
        r.app_instance_id == caller.app_instance_id && known_platform(r.platform) &&
        presence_identifier(r.actor_realm) && presence_identifier(r.principal_id) &&
        presence_identifier(r.actor_registration_id) && k.algorithm == "P-256" &&
        k.custody_class == "lantrove_vault" && k.user_presence_required &&
        presence_p256_key(r.installation_public_key) && presence_p256_key(k.public_key);
    if (!valid) {
        return authority_fail(Kind::Unauthorized);
    }
    return {};
}

// Compares the stored binding with three sources: the request for identity and installation key,
// the caller for the signer, and the helper's current key for the presence key. A revoked binding
// still matches, so that assertion can report the revocation; any other state than these two does
// not match.
bool binding_matches(const LantroveHostPresenceEnrollmentBinding& b,
                     const FirstNativeLantroveHostPresenceRequest& r, const VerifiedCaller& caller,
                     std::string_view presence_public_key) {
    return b.actor_realm == r.actor_realm && b.principal_id == r.principal_id &&
           b.actor_registration_id == r.actor_registration_id && b.platform == r.platform &&
           b.application_id == r.application_id && b.app_instance_id == r.app_instance_id &&
           b.installation_public_key == r.installation_public_key &&
           b.signer_identity == caller.signer_identity &&
           b.presence_public_key == presence_public_key &&
           (b.state == "active" || b.state == "revoked");
}

// Twelve lines in a fixed order: a version tag, three challenge values, the five constants, the
// presence key, "true" and the evidence digest. Whoever checks the signature has to rebuild
// exactly this text.
std::string enrollment_proof_text(const LantroveHostPresenceEnrollmentPreparationRequest& request,
                                  std::string_view presence_public_key,
                                  std::string_view evidence_digest) {
    return lines({"corvanthel.lantrove-host-presence-key-enrollment-proof.v1", request.challenge_id,
                  request.challenge_ref, request.challenge, enrollment_constants[0].value,
                  enrollment_constants[1].value, enrollment_constants[2].value,
                  enrollment_constants[3].value, enrollment_constants[4].value, presence_public_key,
                  "true", evidence_digest});
}

// Fixes the purpose and platform passed to the signer, leaving the helper's path, hash and key
// scope to the caller. The signer's own error is replaced by CredentialUnavailable.
std::expected<InstalledHelperLantroveHostPresenceKeyStore, VaultError>
InstalledHelperLantroveHostPresenceKeyStore::create(const std::filesystem::path& helper_path,
                                                    std::string helper_sha256,
                                                    std::string key_scope) {
    auto signer = host_presence::InstalledProtectedP256Signer::create(
        helper_path, std::move(helper_sha256),
        std::string(host_presence::purpose_account_service_presence),
        std::string(host_platform_word), std::move(key_scope));
    if (!signer) {
        return authority_fail(Kind::CredentialUnavailable);
    }
    return InstalledHelperLantroveHostPresenceKeyStore(std::move(*signer));
}

// Shared ending of descriptor and initialize. The helper's report is rebuilt as a descriptor and
// validated against the caller's platform, so an unexpected key or mechanism is refused before
// anyone uses it.
std::expected<LantroveHostPresenceEnrollmentDescriptor, VaultError>
AccountServiceLantroveHostPresenceAuthority::checked(
    std::expected<host_presence::ProtectedP256Descriptor, host_presence::SigningHelperError>
        reported,
    const VerifiedCaller& caller) const {
    if (!reported) {
        return authority_fail(Kind::CredentialUnavailable);
    }
    auto descriptor = presence_descriptor(reported->public_key, reported->custody_mechanism,
                                          reported->user_presence_mechanism);
    if (auto valid = validate_descriptor(descriptor, caller.platform); !valid) {
        return std::unexpected(valid.error());
    }
    return descriptor;
}

std::expected<LantroveHostPresenceEnrollmentDescriptor, VaultError>
AccountServiceLantroveHostPresenceAuthority::descriptor(const VerifiedCaller& caller) const {
    // The caller is checked before the store is asked, so a refused caller never reaches the
    // helper.
    if (auto valid = validate_corvanthel_caller(caller); !valid) {
        return std::unexpected(valid.error());
    }
    return checked(store_.describe(), caller);
}

std::expected<LantroveHostPresenceEnrollmentDescriptor, VaultError>
AccountServiceLantroveHostPresenceAuthority::initialize(const VerifiedCaller& caller) const {
    if (auto valid = validate_corvanthel_caller(caller); !valid) {
        return std::unexpected(valid.error());
    }
    return checked(store_.initialize(), caller);
}

// Validates the request, fetches the descriptor, records the evidence and signs a proof text that
// includes the evidence digest. Validation comes first so that a bad or expired request never
// leads to a signing prompt.
std::expected<LantroveHostPresenceEnrollmentPreparation, VaultError>
AccountServiceLantroveHostPresenceAuthority::prepare_enrollment(
    const LantroveHostPresenceEnrollmentPreparationRequest& request,
    const VerifiedCaller& caller) const {
    if (auto valid = validate_enrollment_request(request, caller, clock_()); !valid) {
        return std::unexpected(valid.error());
    }
    auto described = descriptor(caller);
    if (!described) {
        return std::unexpected(described.error());
    }
    // A copy, so it remains usable after the enrollment is moved into the result at the end.
    const std::string presence_key = described->enrollment["publicKey"].get<std::string>();
    // The presence key must not double as the installation key, or one key would vouch for both
    // the device and the user.
    if (presence_key == request.installation_public_key) {
        return authority_fail(Kind::Unauthorized);
    }

    json::OrderedValue evidence = json::OrderedValue::object();
    evidence["contract"] = std::string(evidence_contract);
    evidence["assuranceScope"] = "locally_verified_by_account_service";
    evidence["platform"] = request.platform;
    evidence["applicationId"] = request.application_id;
    evidence["appInstanceId"] = request.app_instance_id;
    evidence["challengeRef"] = request.challenge_ref;
    // The challenge and both public keys enter the evidence as digests; the reference, platform
    // and mechanisms go in as they are.
    evidence["challengeSha256"] = sha256_reference(request.challenge);
    evidence["installationPublicKeySha256"] = sha256_reference(request.installation_public_key);
    evidence["presencePublicKeySha256"] = sha256_reference(presence_key);
    evidence["custodyMechanism"] = described->custody_mechanism;
    evidence["userPresenceMechanism"] = described->user_presence_mechanism;
    auto evidence_text = compact(evidence);
    if (!evidence_text) {
        return std::unexpected(evidence_text.error());
    }

    // Digests are nested here: the evidence text is hashed, that hash is the last line of the
    // proof text, and the hash of the whole text is what the helper signs. Changing one evidence
    // member therefore invalidates the signature.
    const auto digest = crypto::sha256(
        enrollment_proof_text(request, presence_key, sha256_reference(*evidence_text)));
    // A cancelled prompt is as unavailable as any other helper failure here.
    auto signature = store_.sign_sha256_digest("enroll", request.challenge_ref, digest);
    if (!signature) {
        return authority_fail(Kind::CredentialUnavailable);
    }
    // Checked against the key in the descriptor, so a helper that signs with a different key than
    // it described is caught here and not by the recipient.
    if (auto verified = verify_raw_signature(presence_key, digest, *signature); !verified) {
        return std::unexpected(verified.error());
    }

    json::OrderedValue proof = json::OrderedValue::object();
    proof["algorithm"] = "ES256";
    proof["signature"] = encoding::base64_encode(*signature, encoding::Base64Alphabet::UrlSafe,
                                                 encoding::Padding::Unpadded);
    return LantroveHostPresenceEnrollmentPreparation{
        std::string(presence_preparation_contract), request.challenge_id,
        std::move(described->enrollment), std::move(evidence), std::move(proof)};
}

// Separates two kinds of refusal. A missing or revoked binding gives an "unavailable" outcome with
// a code, while a request or binding that does not fit the caller gives Unauthorized. The tests
// run in that order, and nothing is signed until all have passed.
std::expected<FirstNativeLantroveHostPresenceOutcome, VaultError>
AccountServiceLantroveHostPresenceAuthority::assertion(
    const FirstNativeLantroveHostPresenceRequest& request, const VerifiedCaller& caller,
    const std::optional<LantroveHostPresenceEnrollmentBinding>& binding) const {
    if (auto valid = validate_presence_request(request, caller); !valid) {
        return std::unexpected(valid.error());
    }
    if (!binding) {
        return authority_unavailable("lantrove_host_presence_enrollment_unavailable");
    }
    auto described = descriptor(caller);
    if (!described) {
        return std::unexpected(described.error());
    }
    const std::string presence_key = described->enrollment["publicKey"].get<std::string>();
    const std::string& host_key = request.host_key.public_key;
    // Installation key, host key and presence key must differ pairwise, so that no key fills two
    // roles. The binding is compared in the same condition, hence a mismatch and a reused key look
    // alike to the caller.
    if (request.installation_public_key == host_key ||
        request.installation_public_key == presence_key || host_key == presence_key ||
        !binding_matches(*binding, request, caller, presence_key)) {
        return authority_fail(Kind::Unauthorized);
    }
    // Tested after the match, so only the party the binding belongs to learns that it was revoked;
    // others have already received Unauthorized.
    if (binding->state == "revoked") {
        return authority_unavailable("lantrove_host_presence_binding_revoked");
    }
    // The helper must still report the mechanisms recorded at enrollment, so a changed mechanism
    // makes the binding unusable. verified_at only has to parse; its age is not compared with the
    // clock.
    if (binding->assurance_class != presence_assurance_class ||
        binding->custody_mechanism != described->custody_mechanism ||
        binding->user_presence_mechanism != described->user_presence_mechanism ||
        !parse_presence_timestamp(binding->verified_at)) {
        return authority_fail(Kind::Unauthorized);
    }
    // The clock is read before the prompt appears, so the time a user takes to answer counts
    // against the life of the assertion.
    return issue_assertion(request, presence_key, clock_());
}

// Builds a chain of digests. The host key digest goes into the evidence digest, the evidence into
// the request body, and the host key, evidence and body digests into the claims that are signed. A
// change at any link gives a different signature.
std::expected<FirstNativeLantroveHostPresenceOutcome, VaultError>
AccountServiceLantroveHostPresenceAuthority::issue_assertion(
    const FirstNativeLantroveHostPresenceRequest& request, std::string_view presence_public_key,
    rfc3339::Instant now) const {
    // Both times come from the same now, so they cannot drift apart through a second clock
    // reading.
    const std::string issued_at = whole_seconds(now);
    const std::string expires_at = whole_seconds(now + presence_assertion_life);
    std::array<std::uint8_t, 32> random{};
    // random starts as zeros, so going on after a failure could issue assertions with a
    // predictable nonce.
    if (!crypto::fill_random(random)) {
        return authority_fail(Kind::CredentialUnavailable);
    }
    // The 32 bytes become 64 hex digits, used twice: in the nonce, 15 + 64 = 79 characters long,
    // and in the "pnhc_" reference given to the helper. Both therefore name the same attempt.
    const std::string hex = encoding::hex_encode_lower(random);
    const std::string nonce = std::string(nonce_prefix) + hex;

    // Encoded once and reused for the digest, the body and the returned assertion, so all three
    // hold the same host key.
    const json::OrderedValue host_key = encode_json(request.host_key);
    auto host_key_text = compact(host_key);
    if (!host_key_text) {
        return std::unexpected(host_key_text.error());
    }
    const std::string host_key_digest = sha256_reference(*host_key_text);

    // Thirteen lines in a fixed order. The nonce and both times are among them, so the evidence
    // belongs to this one assertion and cannot be carried over to another.
    const std::string evidence_digest = sha256_reference(
        lines({"corvanthel.lantrove-first-native-host-user-presence-evidence.v1", activation_intent,
               request.actor_realm, request.actor_registration_id, request.app_instance_id,
               request.application_id, request.platform, request.principal_id, presence_provider,
               nonce, host_key_digest, issued_at, expires_at}));
    json::OrderedValue evidence = json::OrderedValue::object();
    evidence["evidenceDigest"] = evidence_digest;
    evidence["provider"] = std::string(presence_provider);

    // The body is built only to be hashed and is not returned. A request matches requestBodySha256
    // only if its text is identical to this compact form.
    json::OrderedValue body = json::OrderedValue::object();
    body["activationIntent"] = std::string(activation_intent);
    body["contract"] = "corvanthel.lantrove.first-native-host-challenge-request.v1";
    body["hostKey"] = host_key;
    body["userPresenceEvidence"] = evidence;
    auto body_text = compact(body);
    if (!body_text) {
        return std::unexpected(body_text.error());
    }
    const std::string body_digest = sha256_reference(*body_text);

    // This object is what gets signed, yet it is not returned. The assertion below lacks four of
    // its members at top level, but a reader can recover them: evidenceDigest and provider from
    // userPresenceEvidence, presencePublicKey from proof, and hostKeyDigest by hashing hostKey. A
    // member changed here must be changed there as well.
    json::OrderedValue claims = json::OrderedValue::object();
    claims["activationIntent"] = std::string(activation_intent);
    claims["actorRealm"] = request.actor_realm;
    claims["actorRegistrationId"] = request.actor_registration_id;
    claims["appInstanceId"] = request.app_instance_id;
    claims["applicationId"] = request.application_id;
    claims["contract"] = std::string(presence_assertion_contract);
    claims["evidenceDigest"] = evidence_digest;
    claims["expiresAt"] = expires_at;
    claims["hostKeyDigest"] = host_key_digest;
    claims["issuedAt"] = issued_at;
    claims["platform"] = request.platform;
    claims["presenceNonce"] = nonce;
    claims["presencePublicKey"] = std::string(presence_public_key);
    claims["principalId"] = request.principal_id;
    claims["provider"] = std::string(presence_provider);
    claims["requestBodySha256"] = body_digest;
    auto claims_text = compact(claims);
    if (!claims_text) {
        return std::unexpected(claims_text.error());
    }
    const auto digest = crypto::sha256(*claims_text);

    // Unlike in enrollment, a failed signature is a normal outcome here. Cancellation is
    // recognised by the text of the helper's message, so that word must stay in step with the
    // helper; every other error is reported as a failed prompt.
    auto signature = store_.sign_sha256_digest("assert", "pnhc_" + hex, digest);
    if (!signature) {
        return authority_unavailable(host_presence::message(signature.error()) ==
                                             "protected_presence_cancelled"
                                         ? "lantrove_host_presence_cancelled"
                                         : "lantrove_host_presence_os_prompt_failed");
    }
    // A signature that does not fit the enrolled key is an error rather than an "unavailable"
    // outcome, and no assertion leaves this method with it.
    if (auto verified = verify_raw_signature(presence_public_key, digest, *signature); !verified) {
        return std::unexpected(verified.error());
    }

    json::OrderedValue proof = json::OrderedValue::object();
    proof["algorithm"] = "ES256";
    proof["publicKey"] = std::string(presence_public_key);
    proof["signature"] = encoding::base64_encode(*signature, encoding::Base64Alphabet::UrlSafe,
                                                 encoding::Padding::Unpadded);
    json::OrderedValue assertion = json::OrderedValue::object();
    assertion["contract"] = std::string(presence_assertion_contract);
    assertion["activationIntent"] = std::string(activation_intent);
    assertion["actorRealm"] = request.actor_realm;
    assertion["actorRegistrationId"] = request.actor_registration_id;
    assertion["appInstanceId"] = request.app_instance_id;
    assertion["applicationId"] = request.application_id;
    assertion["expiresAt"] = expires_at;
    assertion["hostKey"] = host_key;
    assertion["issuedAt"] = issued_at;
    assertion["platform"] = request.platform;
    assertion["presenceNonce"] = nonce;
    assertion["principalId"] = request.principal_id;
    assertion["proof"] = std::move(proof);
    assertion["requestBodySha256"] = body_digest;
    // Moving is fine at this point: the body received its own copy earlier and has already been
    // hashed.
    assertion["userPresenceEvidence"] = std::move(evidence);
    return FirstNativeLantroveHostPresenceOutcome{
        std::string(presence_outcome_contract), "asserted",
        "first_native_lantrove_host_presence_asserted", std::move(assertion)};
}

// An empty clock is replaced by the system clock, so clock_ can be called without a test. Passing
// a clock in fixes the time used for expiry checks and issued assertions.
MacOSInstalledPresenceAuthority::MacOSInstalledPresenceAuthority(
    std::filesystem::path custody_record, std::string signer_identity, PresenceClock clock,
    std::vector<MacOsExecutableIdentity> identities)
    : custody_record_(std::move(custody_record)), signer_identity_(std::move(signer_identity)),
      clock_(clock ? std::move(clock) : PresenceClock([] {
          return std::chrono::time_point_cast<rfc3339::Nanoseconds>(
              std::chrono::system_clock::now());
      })),
      identities_(std::move(identities)) {}

// Ties the caller to the installed application and only then opens the key store. The record is
// loaded again on every call, so a changed installation counts from the next call onwards.
std::expected<AccountServiceLantroveHostPresenceAuthority, VaultError>
MacOSInstalledPresenceAuthority::authority(const VerifiedCaller& caller) const {
    if (auto valid = validate_corvanthel_caller(caller); !valid) {
        return std::unexpected(valid.error());
    }
    // A relative path would depend on the working directory of the process, so it is refused
    // before anything is loaded.
    if (!custody_record_.is_absolute()) {
        return authority_fail(Kind::CredentialUnavailable);
    }
    auto record =
        MacOSProtectedCustodyInstallation::load_verified(custody_record_, signer_identity_);
    if (!record) {
        return authority_fail(Kind::CredentialUnavailable);
    }
    // An anchored installation keeps the id it was first trusted with, which the
    // peer check hands every caller of that executable; the path-derived id
    // would refuse the installed application itself.
    const std::optional<std::string> expected =
        identities_.empty()
            ? std::optional(derived_app_instance_id(host_platform_word, desktop_application_id,
                                                    signer_identity_, record->foreground.path))
            : listed_app_instance_id(identities_, desktop_application_id, record->foreground.path);
    // expected is tested first because the comparison at the end dereferences it; an executable
    // with no listed id is thus refused. All three values must agree with this installation, not
    // merely be well formed.
    if (!expected || caller.platform != host_platform_word ||
        caller.signer_identity != signer_identity_ || caller.app_instance_id != *expected) {
        return authority_fail(Kind::Unauthorized);
    }
    // The helper's path, its hash and the key scope are taken from the verified record, never from
    // the caller.
    auto store = InstalledHelperLantroveHostPresenceKeyStore::create(
        record->protected_helper.path, record->protected_helper.sha256, record->presence_key_scope);
    if (!store) {
        return std::unexpected(store.error());
    }
    // The store is handed over for good, while clock_ is copied because this object goes on to
    // serve later calls.
    return AccountServiceLantroveHostPresenceAuthority(std::move(*store), clock_);
}

// The returned authority lives for this call alone. It checks the caller once more by itself, so
// it holds its own rules even when used without this layer.
std::expected<LantroveHostPresenceEnrollmentDescriptor, VaultError>
MacOSInstalledPresenceAuthority::initialize(const VerifiedCaller& caller) {
    auto built = authority(caller);
    if (!built) {
        return std::unexpected(built.error());
    }
    return built->initialize(caller);
}

std::expected<LantroveHostPresenceEnrollmentDescriptor, VaultError>
MacOSInstalledPresenceAuthority::descriptor(const VerifiedCaller& caller) {
    auto built = authority(caller);
    if (!built) {
        return std::unexpected(built.error());
    }
    return built->descriptor(caller);
}

// Passes the caller in both roles, so the delegation check comes down to validating that one
// caller.
std::expected<LantroveHostPresenceEnrollmentPreparation, VaultError>
MacOSInstalledPresenceAuthority::prepare_enrollment(
    LantroveHostPresenceEnrollmentPreparationRequest request, const VerifiedCaller& caller) {
    return prepare_enrollment_for_logical_credential(std::move(request), caller, caller);
}

// The two callers have different jobs: verified must be the installed application, while presence
// is the one whose platform, application and instance the request has to name.
std::expected<LantroveHostPresenceEnrollmentPreparation, VaultError>
MacOSInstalledPresenceAuthority::prepare_enrollment_for_logical_credential(
    LantroveHostPresenceEnrollmentPreparationRequest request, const VerifiedCaller& verified,
    const VerifiedCaller& presence) {
    if (auto delegated = validate_logical_credential_delegation(verified, presence); !delegated) {
        return std::unexpected(delegated.error());
    }
    auto built = authority(verified);
    if (!built) {
        return std::unexpected(built.error());
    }
    return built->prepare_enrollment(request, presence);
}

std::expected<FirstNativeLantroveHostPresenceOutcome, VaultError>
MacOSInstalledPresenceAuthority::assertion(
    FirstNativeLantroveHostPresenceRequest request, const VerifiedCaller& caller,
    std::optional<LantroveHostPresenceEnrollmentBinding> binding) {
    return assertion_for_logical_credential(std::move(request), caller, caller, std::move(binding));
}

// Here too verified opens the authority and presence is matched with the request and the binding.
// The signer in the binding is compared with presence, whose signer the delegation check has
// already found equal to that of verified.
std::expected<FirstNativeLantroveHostPresenceOutcome, VaultError>
MacOSInstalledPresenceAuthority::assertion_for_logical_credential(
    FirstNativeLantroveHostPresenceRequest request, const VerifiedCaller& verified,
    const VerifiedCaller& presence, std::optional<LantroveHostPresenceEnrollmentBinding> binding) {
    if (auto delegated = validate_logical_credential_delegation(verified, presence); !delegated) {
        return std::unexpected(delegated.error());
    }
    auto built = authority(verified);
    if (!built) {
        return std::unexpected(built.error());
    }
    return built->assertion(request, presence, binding);
}

// Hands over an empty clock, which the constructor turns into the system clock. With an empty
// identities list, the expected instance id is derived from the executable's path instead of being
// looked up.
std::unique_ptr<FirstNativeLantroveHostPresenceAuthority>
installed_presence_authority(std::filesystem::path custody_record, std::string signer_identity,
                             std::vector<MacOsExecutableIdentity> identities) {
    return std::make_unique<MacOSInstalledPresenceAuthority>(
        std::move(custody_record), std::move(signer_identity), PresenceClock{},
        std::move(identities));
}

} // namespace corvanthel::account_service
