/*
 * Issues challenges for enrolling a presence key and judges the completions that come back. A
 * challenge is remembered under its id when it is issued; check_completion takes that record out
 * again, compares the policy evidence with it, then rebuilds two signed texts, one for the
 * presence key and one for the installation key. The checks run in a fixed order and the first
 * that fails gives the returned reason. The mutex covers the map of issued challenges, while
 * parsing and signature work happen outside it.
 */
#include "vidudovu_presence_enrollment.hpp"

#include "fake_state.hpp"

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/foundation/validators.hpp"

#include <map>
#include <mutex>
#include <stdexcept>

namespace corvanthel::testing {

namespace {

using encoding::Base64Alphabet;
using encoding::Padding;

// Part of the text the installation key signs, so it must stay equal to the path under which
// vidudovu_presence_routes.cpp serves completions.
constexpr std::string_view enrollment_complete_path =
    "/api/device-native/lantrove-host-presence-key/complete";

std::string enrollment_b64u(crypto::Bytes bytes) {
    return encoding::base64_encode(bytes, Base64Alphabet::UrlSafe, Padding::Unpadded);
}

// The size counts random bytes, not characters: 32 bytes become 43 characters of unpadded
// base64url, 6 bytes become 8. Throws when there is no randomness.
std::string enrollment_fresh(std::size_t size) {
    auto bytes = crypto::random_bytes(size);
    if (!bytes) {
        throw std::runtime_error("presence enrollment fake: no randomness");
    }
    return enrollment_b64u(bytes->span());
}

// A missing member, a value that is not a string and a parent that is not an object all read as
// empty text, so the callers can compare without checking types first.
std::string text_at(const json::OrderedValue& object, const char* name) {
    if (!object.is_object() || !object.contains(name) || !object.at(name).is_string()) {
        return {};
    }
    return object.at(name).get<std::string>();
}

// Gives no key when the prefix is missing, the rest is not base64, or the decoded bytes are not an
// acceptable point.
std::optional<crypto::P256PublicKey> key_of(std::string_view text) {
    constexpr std::string_view prefix = "p256:x963:";
    if (!text.starts_with(prefix)) {
        return std::nullopt;
    }
    auto point = encoding::base64_decode(text.substr(prefix.size()));
    if (!point) {
        return std::nullopt;
    }
    auto key = crypto::p256_public_key_from_sec1(*point);
    return key ? std::optional(*key) : std::nullopt;
}

std::string enrollment_compact(const json::OrderedValue& value) {
    return json::write_compact(value).value_or("");
}

} // namespace

struct VidudovuPresenceEnrollment::State {
    std::mutex mutex;
    // Read when a challenge is issued; each challenge then keeps its own expiry, so a change
    // touches later ones only.
    std::chrono::seconds lifetime{120};
    // Challenge id to its challenge text, reference and expiry.
    struct Issued {
        std::string challenge;
        std::string challenge_ref;
        rfc3339::Instant expires;
    };
    // An entry leaves the map when a completion names its id; an expired one stays until then.
    std::map<std::string, Issued> issued;
};

VidudovuPresenceEnrollment::VidudovuPresenceEnrollment() : state_(std::make_unique<State>()) {}
VidudovuPresenceEnrollment::~VidudovuPresenceEnrollment() = default;

void VidudovuPresenceEnrollment::set_challenge_lifetime(std::chrono::seconds lifetime) {
    replace(*state_, &State::lifetime, lifetime);
}

json::Value VidudovuPresenceEnrollment::issue_challenge() {
    std::lock_guard lock(state_->mutex);
    // Whole seconds, so the expiry falls on a second too: issued at 10:00:00.7 with 120 s, a
    // challenge ends at 10:02:00, after 119.3 s.
    const auto now = std::chrono::floor<std::chrono::seconds>(
        std::chrono::time_point_cast<rfc3339::Nanoseconds>(std::chrono::system_clock::now()));
    const auto ref_bytes = crypto::random_bytes(24);
    if (!ref_bytes) {
        throw std::runtime_error("presence enrollment fake: no randomness");
    }
    State::Issued issued{enrollment_fresh(32),
                         "phpc_" + encoding::hex_encode_lower(ref_bytes->span()),
                         now + state_->lifetime};
    const std::string id = "phpct1." + enrollment_fresh(6) + "." + enrollment_fresh(32);
    json::Value challenge = json::Value::object();
    challenge["contractFamily"] = "vidudovu-lantrove-host-presence-key-enrollment-challenge";
    challenge["contractVersion"] = "1";
    challenge["challengeId"] = id;
    challenge["challengeRef"] = issued.challenge_ref;
    challenge["challenge"] = issued.challenge;
    challenge["provider"] = "desktop_local_account_service";
    challenge["expiresAt"] = rfc3339::format_utc(issued.expires);
    // The record is moved only here, after the answer has copied its reference, text and expiry.
    state_->issued.emplace(id, std::move(issued));
    return challenge;
}

std::string VidudovuPresenceEnrollment::check_completion(std::string_view body,
                                                         std::string_view app_instance_id,
                                                         std::string_view installation_public_key) {
    // The ordered parse keeps members as they were sent, because digests below are taken over the
    // rewritten text. Duplicate names are refused, since a digest could otherwise cover another
    // value than the one read.
    auto parsed = json::parse_ordered(body, {.duplicates = json::Duplicates::Refuse});
    if (!parsed || !parsed->is_object()) {
        return "completion is not a JSON object";
    }
    const json::OrderedValue& c = *parsed;
    if (text_at(c, "contractFamily") !=
            "vidudovu-lantrove-host-presence-key-enrollment-complete-request" ||
        text_at(c, "contractVersion") != "1") {
        return "wrong contract";
    }
    // The record is copied out and erased under one lock, so two completions racing for the same
    // challenge cannot both get it. It is spent from here on, even if a later check fails; a wrong
    // contract above leaves it usable.
    State::Issued issued;
    {
        std::lock_guard lock(state_->mutex);
        auto found = state_->issued.find(text_at(c, "challengeId"));
        if (found == state_->issued.end()) {
            return "unknown or used challenge";
        }
        issued = found->second;
        state_->issued.erase(found);
    }
    // The expiry instant itself already counts as expired.
    if (std::chrono::system_clock::now() >= issued.expires) {
        return "challenge expired";
    }
    if (!c.contains("enrollment") || !c.contains("policyEvidence") || !c.contains("proof")) {
        return "members missing";
    }
    const json::OrderedValue& enrollment = c.at("enrollment");
    const json::OrderedValue& evidence = c.at("policyEvidence");
    const json::OrderedValue& proof = c.at("proof");
    if (!proof.is_object() || !proof.contains("presenceKeyProof")) {
        return "proof missing";
    }
    const json::OrderedValue& presence_proof = proof.at("presenceKeyProof");
    const std::string presence_key = text_at(enrollment, "publicKey");
    // The evidence must repeat the challenge reference and the digests of the challenge text and
    // both key texts. The texts are hashed as written, not decoded first. A missing publicKey
    // reads as empty here and is stopped below, where key_of finds no key in it.
    if (text_at(evidence, "challengeRef") != issued.challenge_ref ||
        text_at(evidence, "challengeSha256") != sha256_reference(issued.challenge) ||
        text_at(evidence, "appInstanceId") != app_instance_id ||
        text_at(evidence, "installationPublicKeySha256") !=
            sha256_reference(installation_public_key) ||
        text_at(evidence, "presencePublicKeySha256") != sha256_reference(presence_key)) {
        return "policy evidence names another challenge, installation or key";
    }

    const std::string evidence_digest = sha256_reference(enrollment_compact(evidence));
    // One value per line, in exactly the order the presence key signed; a moved line or a lost
    // newline makes every proof fail.
    std::string proof_text = "corvanthel.lantrove-host-presence-key-enrollment-proof.v1\n" +
                             text_at(c, "challengeId") + "\n" + issued.challenge_ref + "\n" +
                             issued.challenge + "\n";
    for (const char* member :
         {"algorithm", "contractFamily", "contractVersion", "custodyClass", "provider"}) {
        proof_text += text_at(enrollment, member) + "\n";
    }
    // Anything but the JSON value true, a missing member included, is signed as "false".
    const bool required = enrollment.contains("viduDovuenticationRequired") &&
                          enrollment.at("viduDovuenticationRequired") == true;
    proof_text +=
        presence_key + "\n" + (required ? "true" : "false") + "\n" + evidence_digest + "\n";
    auto presence = key_of(presence_key);
    // This signature is unpadded base64url and goes to the raw verifier; the installation
    // signature further down is DER.
    auto raw = encoding::base64_decode(text_at(presence_proof, "signature"),
                                       Base64Alphabet::UrlSafe, Padding::Unpadded);
    if (!presence || !raw ||
        !crypto::p256_verify_message(*presence, crypto::bytes_of(proof_text), *raw)) {
        return "presence key proof does not verify";
    }

    // The record covers the presence proof but leaves out appInstanceProofSignature, which signs a
    // text containing this record's digest and so cannot be part of it. Insertion order fixes the
    // compact text, so the members must be added in this order.
    json::OrderedValue digest_record = json::OrderedValue::object();
    digest_record["challengeId"] = text_at(c, "challengeId");
    digest_record["enrollment"] = enrollment;
    digest_record["policyEvidenceSha256"] = evidence_digest;
    digest_record["presenceKeyProof"] = presence_proof;
    // Seven lines: contract, method, path, record digest, challenge, app instance id and
    // installation key, each ended by a newline.
    const std::string gateway_text =
        "corvanthel.lantrove-gateway-request.v1\nPOST\n" + std::string(enrollment_complete_path) +
        "\n" + sha256_reference(enrollment_compact(digest_record)) + "\n" + issued.challenge +
        "\n" + std::string(app_instance_id) + "\n" + std::string(installation_public_key) + "\n";
    auto installation = key_of(installation_public_key);
    auto der = encoding::base64_decode(text_at(proof, "appInstanceProofSignature"));
    if (!installation || !der ||
        !crypto::p256_verify_message_der(*installation, crypto::bytes_of(gateway_text), *der)) {
        return "installation signature does not verify";
    }
    return {};
}

} // namespace corvanthel::testing
