/*
 * Plays the auth host's side of four exchanges: browser authorization, device enrollment by
 * invitation, removal of a sign-in method and session refresh. Each begins with a request that
 * leaves a record in the shared state, such as a code, a digest or a challenge, and ends with one
 * that must match the record and carry a signature by the device's key. Authorization and
 * enrollment both end in a code that exchange() turns into a session. New sessions are passed to
 * the record callback. One mutex is held for the whole of each request, and the edit hooks run
 * under it just before an answer is sent.
 */
#include "vidudovu_roads.hpp"

#include "fake_state.hpp"

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/form_urlencoded.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/foundation/url.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/gateway_enrollment/browser_authorization.hpp"
#include "corvanthel/linked_session/native_routing.hpp"
#include "corvanthel/session_flows/session_refresh.hpp"

#include "remote_services.hpp"

namespace corvanthel::testing {
namespace {

// What an authorize query asked for; a code carries it to the exchange.
struct Authorization {
    // The transparent comparison lets at() search by string_view without building a string.
    std::map<std::string, std::string, std::less<>> fields;
    bool used = false;

    // A field that was not sent reads as empty text and is not added to the map. The reference to
    // the shared empty string stays valid after the call.
    [[nodiscard]] const std::string& at(std::string_view name) const {
        static const std::string none;
        auto found = fields.find(name);
        return found == fields.end() ? none : found->second;
    }
};

// Last value wins, as the service reads a query.
Authorization authorization_of(std::string_view query) {
    Authorization authorization;
    for (auto& [name, value] : form_urldecode(query)) {
        authorization.fields[name] = value;
    }
    return authorization;
}

// The expiry must lie after now and at most 301 seconds ahead: 301 passes, 302 does not, and
// neither does now itself. A codeChallenge has 43 characters because that is the length of a
// 32-byte SHA-256 digest in unpadded base64url. The target key is only checked for its prefix
// here; its signature is tested by the handlers that follow.
bool valid_request(const Authorization& a, rfc3339::Instant now) {
    auto expires = rfc3339::parse(a.at("requestExpiresAt"));
    auto redirect = Url::parse(a.at("redirectUri"));
    return a.at("contract") == browser_authorization_request_contract &&
           a.at("audience") == browser_authorization_audience && expires &&
           expires->instant > now && expires->instant <= now + std::chrono::seconds(301) &&
           redirect && redirect->scheme() == "http" && a.at("codeChallenge").size() == 43 &&
           !a.at("state").empty() && a.at("targetPublicKey").starts_with("p256:x963:");
}

std::string b64u_sha256(std::string_view text) {
    return b64u(crypto::sha256(text));
}

} // namespace

// The handlers and the helpers mint_token and issue_code expect the mutex to be held already and
// do not lock it themselves; the constructor wraps each handler in the lock.
struct VidudovuRoads::State {
    mutable std::mutex mutex;
    std::string actor_origin;
    // Called with the mutex held, so it must not call back into invite, approve, link_account or
    // register_refreshable, which lock the same mutex.
    Record record;
    std::function<void(std::string&)> edit_redirect;
    std::function<void(json::Value&)> edit_browser_answer;
    std::function<void(std::string_view, json::Value&)> edit_enrollment_answer;
    // Codes are marked used rather than erased, and each keeps the request it was issued for,
    // against which the exchange is compared.
    std::map<std::string, Authorization> codes;
    std::size_t exchanged = 0;
    std::string next_token;

    // A scripted token is handed out once and then cleared; the next session gets a random one
    // again. Browser sessions and refreshed ones draw from the same slot.
    std::string mint_token() {
        if (!next_token.empty()) {
            return std::exchange(next_token, std::string());
        }
        return random_b64u(32);
    }

    // Approval comes from invite() or approve(), the rest from the device's own requests. The
    // digest ties confirm and result to the query that was last proposed.
    struct Invitation {
        bool approved = false;
        std::string request_digest;
        bool confirmed = false;
        bool delivered = false;
    };
    std::map<std::string, Invitation> invitations;
    // Used for the expiresAt of an answer and counted anew from each one.
    std::chrono::seconds review_lifetime{300};
    // The enrollment actions that were accepted, in order; refused ones leave no entry.
    std::vector<std::string> stages;

    std::string issue_code(Authorization authorization) {
        std::string code = random_b64u(32);
        codes[code] = std::move(authorization);
        return code;
    }

    // The public key is copied from the account's claims at issue, so linking other claims to the
    // bearer later does not change which key must sign.
    struct RemovalChallenge {
        std::string method;
        std::string public_key;
        std::int64_t expires_ms = 0;
        bool used = false;
    };
    std::map<std::string, json::Value, std::less<>> accounts;
    std::map<std::string, RemovalChallenge> removal_challenges;
    std::chrono::milliseconds removal_lifetime{120'000};
    std::function<void(std::string_view, json::Value&)> edit_removal_answer;
    std::vector<std::string> removed;
    std::size_t removal_requests = 0;

    // Keeps the declared scope, so the completion only has to name the challenge and sign; the new
    // session is built from this copy and not from anything the second request says.
    struct RefreshChallenge {
        json::Value scope;
        std::string digest;
        std::string nonce;
        rfc3339::Instant expires;
        bool used = false;
    };
    // Extra answer members by actor registration id. An id has to be found here, or through the
    // lookup below, before a refresh challenge is issued.
    std::map<std::string, json::Value> refreshable;
    std::function<std::optional<json::Value>(const std::string&)> refreshable_lookup;
    std::map<std::string, RefreshChallenge> refresh_challenges;
    std::string refresh_destination;
    std::chrono::nanoseconds refresh_lifetime = std::chrono::seconds(120);
    std::function<void(json::Value&)> edit_refresh_challenge;
    std::function<void(json::Value&)> edit_refresh_answer;
    std::size_t refreshed = 0;

    TestReply refresh_challenge(const RecordedRequest& request);
    TestReply refresh_complete(const RecordedRequest& request);
    TestReply authorize(const RecordedRequest& request);
    TestReply remove_method(const RecordedRequest& request);
    TestReply exchange(const RecordedRequest& request);
    TestReply enrollment(const RecordedRequest& request);
};

// Checks the query, stores it under a new code and redirects to the caller's redirectUri with that
// code and the caller's own state. No signature is asked for at this point; exchange() demands it
// later from the key named in the query.
TestReply VidudovuRoads::State::authorize(const RecordedRequest& request) {
    const std::size_t mark = request.target.find('?');
    if (mark == std::string::npos) {
        return refusal_answer(400, "missing_query");
    }
    Authorization authorization =
        authorization_of(std::string_view(request.target).substr(mark + 1));
    if (!valid_request(authorization, current_instant())) {
        return refusal_answer(400, "invalid_authorization_request");
    }
    // Copied out first, because the authorization is moved into the code's record while the
    // location is being built.
    const std::string state = authorization.at("state");
    const std::string redirect = authorization.at("redirectUri");
    std::string location = redirect + "?code=" + issue_code(std::move(authorization)) +
                           "&state=" + form_urlencode(state);
    // The code is already stored, so an edited location changes what the browser sees but not
    // which code is valid.
    if (edit_redirect) {
        edit_redirect(location);
    }
    return {.status = 302,
            .headers = {{"Location", location}},
            .body = {},
            .content_type = "text/plain"};
}

// Turns a code into a session. The request must repeat the fields the code was issued for, show
// the verifier behind the codeChallenge and carry the target key's signature. Only an exchange
// that passes all of this is counted and recorded.
TestReply VidudovuRoads::State::exchange(const RecordedRequest& request) {
    auto body = json::parse(request.body, {.duplicates = json::Duplicates::Refuse});
    // Eleven members: the eight compared below plus code, codeVerifier and targetProofSignature.
    // Adding a member to the contract means changing this number.
    if (!body || !body->is_object() || body->size() != 11) {
        return refusal_answer(400, "invalid_json");
    }
    auto found = codes.find(text_member(*body, "code"));
    if (found == codes.end() || found->second.used) {
        return refusal_answer(400, "invalid_grant");
    }
    Authorization& a = found->second;
    // Spent before the remaining checks, so a wrong field, verifier or signature costs the client
    // its code and it has to authorize again.
    a.used = true;
    for (const char* name : {"targetProductId", "targetAppInstanceId", "platform", "applicationId",
                             "signerIdentity", "deviceId", "targetPublicKey", "redirectUri"}) {
        if (text_member(*body, name) != a.at(name)) {
            return refusal_answer(400, "mismatched_" + std::string(name));
        }
    }
    // The verifier is hashed and compared with the challenge sent at the start, which shows that
    // the client redeeming the code is the one that began the request.
    if (b64u_sha256(text_member(*body, "codeVerifier")) != a.at("codeChallenge")) {
        return refusal_answer(400, "invalid_code_verifier");
    }
    // The signed text names the codeChallenge, not the verifier. The empty last entry and the
    // pop_back together leave exactly one newline after redirectUri: "uri\n" plus "\n" loses its
    // last character.
    std::string text;
    for (const std::string& line :
         {std::string(browser_authorization_exchange_contract), text_member(*body, "code"),
          a.at("codeChallenge"), a.at("targetProductId"), a.at("targetAppInstanceId"),
          a.at("platform"), a.at("applicationId"), a.at("signerIdentity"), a.at("deviceId"),
          a.at("targetPublicKey"), a.at("redirectUri"), std::string()}) {
        text += line;
        text += '\n';
    }
    text.pop_back();
    if (!gateway_signature_holds(a.at("targetPublicKey"), text,
                                 text_member(*body, "targetProofSignature"))) {
        return refusal_answer(401, "invalid_signature");
    }
    ++exchanged;
    const std::string token = mint_token();
    json::Value families = json::Value::array();
    std::string_view rest = a.at("runtimeFamilies");
    // Splits at commas: "a,b" gives two entries, a trailing comma adds none, and empty text gives
    // an empty array. With no comma left, substr takes the whole rest and the loop ends.
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        families.push_back(std::string(rest.substr(0, comma)));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    json::Value answer = {
        {"contractFamily", "vidudovu-desktop-session-bootstrap"},
        {"contractVersion", "1"},
        {"accessToken", token},
        {"routingAttestation", routing_attestation_for(token)},
        {"runtimeFamilies", families},
        {"appInstanceId", a.at("targetAppInstanceId")},
        {"applicationId", a.at("applicationId")},
        {"platform", a.at("platform")},
        {"signerIdentity", a.at("signerIdentity")},
        {"deviceId", a.at("deviceId")},
        {"authProvider", "desktop_browser_authorization"},
        {"accountSpaceId", "as_" + fake_random_hex(8)},
        {"accountSpaceRevision", 1},
        {"principalId", "prn_" + fake_random_hex(8)},
        {"actorRegistrationId", "areg_" + fake_random_hex(8)},
        {"actorBaseUrl", actor_origin},
        {"deviceCredentialId", "dnc_" + fake_random_hex(8)},
        {"assuranceClass", "device_key_unattested_desktop"},
        {"expiresAt", rfc3339::format_utc(current_instant() + std::chrono::hours(24))},
    };
    // Edited before the session is built, so a token, routing attestation or principal changed by
    // a test is the one the host goes on to honour.
    if (edit_browser_answer) {
        edit_browser_answer(answer);
    }
    IssuedSession issued{
        .app_instance_id = a.at("targetAppInstanceId"),
        .app_instance_public_key = a.at("targetPublicKey"),
        .access_token = text_member(answer, "accessToken"),
        .routing_attestation = text_member(answer, "routingAttestation"),
        .principal_id = text_member(answer, "principalId"),
    };
    record(std::move(issued));
    return json_answer(200, answer);
}

// Serves three actions on one invitation: propose fixes the request, confirm accepts it once
// approved, and result hands over a callback with a code. Every action repeats the full
// authorization query and is signed by the target key in it, so an unknown invitation, an expired
// request or a bad signature is refused before anything changes.
TestReply VidudovuRoads::State::enrollment(const RecordedRequest& request) {
    auto body = json::parse(request.body, {.duplicates = json::Duplicates::Refuse});
    if (!body || !body->is_object()) {
        return refusal_answer(400, "invalid_json");
    }
    const std::string action = text_member(*body, "action");
    const std::string invitation_id = text_member(*body, "invitationId");
    const std::string query = text_member(*body, "authorizationQuery");
    auto found = invitations.find(invitation_id);
    if (found == invitations.end()) {
        return refusal_answer(404, "unknown_invitation");
    }
    Invitation& invitation = found->second;
    Authorization authorization = authorization_of(query);
    const rfc3339::Instant now = current_instant();
    if (!valid_request(authorization, now)) {
        return refusal_answer(400, "invalid_authorization_request");
    }
    // Taken over the query text as sent, so the same fields in another order or encoding count as
    // a different request.
    const std::string digest = b64u_sha256(query);
    const std::string text = "corvanthel.vidudovu.device-enrollment.v1\n" + action + "\n" +
                             invitation_id + "\n" + digest + "\n";
    if (!gateway_signature_holds(authorization.at("targetPublicKey"), text,
                                 text_member(*body, "signature"))) {
        return refusal_answer(401, "invalid_signature");
    }
    // action, invitationId, authorizationQuery and signature make four; result adds codeVerifier
    // as the fifth.
    const std::size_t expected_members = action == "result" ? 5 : 4;
    if (body->size() != expected_members) {
        return refusal_answer(400, "invalid_members");
    }
    // Proposing again replaces the digest and withdraws the confirmation, so the device must
    // confirm the new request. The approved and delivered marks are left as they are.
    if (action == "propose") {
        invitation.request_digest = digest;
        invitation.confirmed = false;
    } else if (digest != invitation.request_digest) {
        return refusal_answer(409, "request_changed");
    }
    // Needs the approval first. Confirming twice is accepted and changes nothing more.
    if (action == "confirm") {
        if (!invitation.approved) {
            return refusal_answer(409, "not_approved");
        }
        invitation.confirmed = true;
    } else if (action == "result") {
        // Given out once, and only to a client that knows the verifier. These failures share one
        // answer, so the reply does not tell which condition was missing.
        if (!invitation.confirmed || invitation.delivered ||
            b64u_sha256(text_member(*body, "codeVerifier")) != authorization.at("codeChallenge")) {
            return refusal_answer(409, "not_deliverable");
        }
        invitation.delivered = true;
        stages.push_back(action);
        const std::string state = authorization.at("state");
        const std::string redirect = authorization.at("redirectUri");
        // The callback has the same form as the redirect from authorize(), and its code is
        // redeemed through exchange() in the same way.
        json::Value answer = {{"state", "delivered"},
                              {"callbackUri", redirect +
                                                  "?code=" + issue_code(std::move(authorization)) +
                                                  "&state=" + form_urlencode(state)}};
        if (edit_enrollment_answer) {
            edit_enrollment_answer(action, answer);
        }
        return json_answer(200, answer);
    } else if (action != "propose") {
        return refusal_answer(400, "unknown_action");
    }
    // Only propose and confirm get here, since result has returned above.
    stages.push_back(action);
    // Six digest bytes give twelve hex digits, shown in groups of four such as 1A2B-3C4D-5E6F. The
    // code depends on the invitation and the query alone, so propose and confirm show the same one
    // while the request is unchanged.
    const auto digest_bytes = crypto::sha256(invitation_id + "\n" + digest);
    const std::string hex = encoding::hex_encode_upper(std::span(digest_bytes).first(6));
    json::Value answer = {
        {"contract", "corvanthel.vidudovu.device-enrollment.v1"},
        {"invitationId", invitation_id},
        {"state", invitation.approved ? "approved" : "target_proposed"},
        {"requestDigest", digest},
        {"displayCode", hex.substr(0, 4) + "-" + hex.substr(4, 4) + "-" + hex.substr(8, 4)},
        {"expiresAt", rfc3339::format_utc(now + review_lifetime)},
        {"targetProductId", authorization.at("targetProductId")},
        {"platform", authorization.at("platform")},
        {"targetConfirmed", invitation.confirmed},
    };
    if (edit_enrollment_answer) {
        edit_enrollment_answer(action, answer);
    }
    return json_answer(200, answer);
}

// Two steps on one path: "challenge" issues an id and the message to sign, "confirm" brings the
// signature back. Both need the bearer token of an account set with link_account. The removal is
// noted in the list of removed methods; the account's claims stay as they were.
TestReply VidudovuRoads::State::remove_method(const RecordedRequest& request) {
    ++removal_requests;
    const std::string authorization = request.header("Authorization").value_or("");
    // Seven is the length of "Bearer ". The minimum matters because substr throws on a position
    // past the end, and this line runs before the prefix is tested.
    auto account = accounts.find(
        std::string_view(authorization).substr(std::min<std::size_t>(7, authorization.size())));
    if (!authorization.starts_with("Bearer ") || account == accounts.end()) {
        return refusal_answer(401, "unknown_bearer");
    }
    auto body = json::parse(request.body, {.duplicates = json::Duplicates::Refuse});
    if (!body || !body->is_object()) {
        return refusal_answer(400, "invalid_json");
    }
    const std::string action = text_member(*body, "action");
    const std::string method = text_member(*body, "method");
    const std::int64_t now =
        std::chrono::floor<std::chrono::milliseconds>(current_instant()).time_since_epoch().count();
    json::Value answer;
    // Just action and method. The claims are a copy, so the fields added for this challenge do not
    // reach the linked account.
    if (action == "challenge" && body->size() == 2) {
        json::Value claims = account->second;
        claims["method"] = method;
        claims["userId"] = 42;
        claims["credentialId"] = "dnc_" + random_b64u(12);
        claims["nonce"] = random_b64u(32);
        claims["issuedAt"] = now;
        claims["expiresAt"] = now + removal_lifetime.count();
        // The middle part of the id carries the claims in readable form, but confirm looks up the
        // whole id and does not decode it, so an altered id is simply unknown.
        const std::string id =
            "dnmr1." + b64u(crypto::bytes_of(*json::write_compact(claims))) + "." + random_b64u(32);
        // The expiry is kept in milliseconds: issued at 1000 with the default lifetime it is
        // 121000, and a confirm at exactly 121000 is too late.
        removal_challenges[id] = {method, text_member(claims, "publicKey"),
                                  now + removal_lifetime.count(), false};
        answer = {{"contract", "corvanthel.vidudovu.native-method-removal.v1"},
                  {"challengeId", id},
                  {"method", method},
                  {"expiresAt", rfc3339::format_utc(rfc3339::Instant(std::chrono::milliseconds(
                                                        now + removal_lifetime.count())),
                                                    3)},
                  {"requestMethod", "POST"},
                  {"requestPath", "/api/account/sign-in-methods/native-remove"},
                  {"proofMessage", "corvanthel.vidudovu.native-method-removal.v1\nPOST\n/api/"
                                   "account/sign-in-methods/native-remove\n" +
                                       id + "\n"},
                  {"existingSessionsRevoked", false}};
    } else if (action == "confirm" && body->size() == 4) {
        const std::string id = text_member(*body, "challengeId");
        auto found = removal_challenges.find(id);
        // An unknown, used or expired challenge and one issued for another method all get the same
        // answer.
        if (found == removal_challenges.end() || found->second.used ||
            found->second.method != method || found->second.expires_ms <= now) {
            return refusal_answer(409, "challenge_spent");
        }
        // Must equal the proofMessage sent with the challenge byte for byte, final newline
        // included; change both together.
        const std::string message = "corvanthel.vidudovu.native-method-removal.v1\nPOST\n/api/"
                                    "account/sign-in-methods/native-remove\n" +
                                    id + "\n";
        if (!gateway_signature_holds(found->second.public_key, message,
                                     text_member(*body, "signature"))) {
            return refusal_answer(401, "invalid_signature");
        }
        // Marked used only after the signature holds, so a bad signature leaves the challenge open
        // for another try, unlike a code in exchange().
        found->second.used = true;
        removed.push_back(method);
        answer = {{"state", "removed"}, {"method", method}, {"existingSessionsRevoked", false}};
    } else {
        return refusal_answer(400, "unknown_action");
    }
    if (edit_removal_answer) {
        edit_removal_answer(action, answer);
    }
    return json_answer(200, answer);
}

// Opens a refresh: checks the contract, the admission work and the registration, in that order,
// then stores the declared scope with its digest and a nonce. The bearer is not looked at; the
// signature over the challenge, by the key in the scope, is what the completion relies on.
TestReply VidudovuRoads::State::refresh_challenge(const RecordedRequest& request) {
    auto body = json::parse(request.body, {.duplicates = json::Duplicates::Refuse});
    const json::Value* scope = body ? json::member(*body, "scope") : nullptr;
    const json::Value* work = body ? json::member(*body, "admissionWork") : nullptr;
    // The body must also be byte for byte the compact text this side writes after parsing it, so
    // added spaces or another spelling of the same JSON are refused. The null tests come first
    // because the later ones read through those pointers.
    if (!body || scope == nullptr || work == nullptr || !scope->is_object() ||
        text_member(*body, "contractFamily") !=
            "vidudovu-device-native-session-refresh-challenge-request" ||
        text_member(*body, "contractVersion") != "1" ||
        *json::write_compact(*body) != request.body) {
        return refusal_answer(400, "invalid_contract");
    }
    const SessionRefreshScope declared{text_member(*scope, "platform"),
                                       text_member(*scope, "applicationId"),
                                       text_member(*scope, "signerIdentity"),
                                       text_member(*scope, "appInstanceId"),
                                       text_member(*scope, "appInstancePublicKey"),
                                       text_member(*scope, "principalId"),
                                       text_member(*scope, "actorRegistrationId"),
                                       text_member(*scope, "actorBaseUrl")};
    const DeviceNativeDesktopAdmissionWork admission{text_member(*work, "algorithm"),
                                                     text_member(*work, "issuedAtMinute"),
                                                     text_member(*work, "nonce")};
    // The work is bound to the device part of the declared scope, so work done for one device does
    // not serve another. It is tested before the registration is looked up.
    if (!admission_work_holds(declared.device_scope(), admission)) {
        return refusal_answer(403, "admission_work_insufficient");
    }
    // A registration the lookup finds is kept, so the lookup is not asked for it again and later
    // changes on its side go unseen. One it does not know is not remembered and is asked for each
    // time.
    if (!refreshable.contains(declared.actor_registration_id)) {
        auto found =
            refreshable_lookup ? refreshable_lookup(declared.actor_registration_id) : std::nullopt;
        if (!found) {
            return refusal_answer(404, "unknown_registration");
        }
        refreshable[declared.actor_registration_id] = std::move(*found);
    }
    const std::string id = "dnrf1." + random_b64u(32) + "." + random_b64u(32);
    // The scope digest goes out as the challenge's body digest and returns as a line of the proof,
    // which ties the signature to this scope.
    RefreshChallenge issued{*scope, *refresh_scope_digest(declared), random_b64u(32),
                            current_instant() + refresh_lifetime, false};
    json::Value challenge = write_device_native_challenge(
        DeviceNativeChallenge{.contract_family = std::string(refresh_challenge_family),
                              .contract_version = "1",
                              .challenge_id = id,
                              .nonce = issued.nonce,
                              .request_method = "POST",
                              .request_path = std::string(refresh_complete_path),
                              .request_body_sha256 = issued.digest,
                              .expires_at = rfc3339::format_utc(issued.expires, 9)});
    // Stored before the edit hook runs, so the completion is judged by the nonce, digest and
    // expiry issued here even when the client was sent altered ones.
    refresh_challenges[id] = std::move(issued);
    if (edit_refresh_challenge) {
        edit_refresh_challenge(challenge);
    }
    return json_answer(200, challenge);
}

// Closes a refresh: the challenge must be known, unused and unexpired, and the proof signed by the
// key of the stored scope. Failing either leaves the challenge as it was; success spends it and
// issues a new token that runs for 24 hours.
TestReply VidudovuRoads::State::refresh_complete(const RecordedRequest& request) {
    auto body = json::parse(request.body, {.duplicates = json::Duplicates::Refuse});
    if (!body || text_member(*body, "contractFamily") !=
                     "vidudovu-device-native-session-refresh-complete-request") {
        return refusal_answer(400, "invalid_contract");
    }
    const std::string id = text_member(*body, "challengeId");
    auto found = refresh_challenges.find(id);
    if (found == refresh_challenges.end() || found->second.used ||
        found->second.expires <= current_instant()) {
        return refusal_answer(410, "challenge_spent");
    }
    RefreshChallenge& c = found->second;
    // Six lines, each ended by a newline: contract, method, path, challenge id, scope digest and
    // nonce.
    const std::string proof = std::string(refresh_proof_contract) + "\nPOST\n" +
                              std::string(refresh_complete_path) + "\n" + id + "\n" + c.digest +
                              "\n" + c.nonce + "\n";
    if (!gateway_signature_holds(text_member(c.scope, "appInstancePublicKey"), proof,
                                 text_member(*body, "appInstanceProofSignature"))) {
        return refusal_answer(401, "invalid_signature");
    }
    c.used = true;
    ++refreshed;
    const std::string token = mint_token();
    // Starts from a copy of the registered members and lays the fixed ones over it, so a
    // registered member with one of the names below is overwritten. The actor address is the one
    // the client declared unless a refresh destination was set.
    json::Value answer = refreshable[text_member(c.scope, "actorRegistrationId")];
    answer.update(json::Value{
        {"actorBaseUrl",
         refresh_destination.empty() ? text_member(c.scope, "actorBaseUrl") : refresh_destination},
        {"contractFamily", "vidudovu-device-native-session-refresh"},
        {"contractVersion", "1"},
        {"principalId", text_member(c.scope, "principalId")},
        {"actorRegistrationId", text_member(c.scope, "actorRegistrationId")},
        {"deviceCredentialId", nullptr},
        {"accessToken", token},
        {"routingAttestation", routing_attestation_for(token)},
        {"appInstanceId", text_member(c.scope, "appInstanceId")},
        {"applicationId", text_member(c.scope, "applicationId")},
        {"platform", text_member(c.scope, "platform")},
        {"signerIdentity", text_member(c.scope, "signerIdentity")},
        {"lantroveAuthorityGranted", false},
        {"lantroveHostPresencePublicKey", ""},
        {"lantroveHostPresenceProvider", ""},
        {"lantroveHostPresenceAssuranceClass", ""},
        {"lantroveHostPresenceVerifiedAt", ""},
        {"expiresAt", rfc3339::format_utc(current_instant() + std::chrono::hours(24))}});
    if (edit_refresh_answer) {
        edit_refresh_answer(answer);
    }
    // The refreshed bearer is honoured from now on, as sent, edits included.
    const std::string sent_token = text_member(answer, "accessToken");
    const std::string sent_routing = text_member(answer, "routingAttestation");
    // The token and routing attestation come from the edited answer, while the app instance, its
    // key and the principal come from the stored scope. An empty attestation is recorded as none.
    record(
        {.app_instance_id = text_member(c.scope, "appInstanceId"),
         .app_instance_public_key = text_member(c.scope, "appInstancePublicKey"),
         .access_token = sent_token,
         .routing_attestation = sent_routing.empty() ? std::nullopt : std::optional(sent_routing),
         .principal_id = text_member(c.scope, "principalId")});
    return json_answer(200, answer);
}

VidudovuRoads::VidudovuRoads(HttpsTestServer& auth, std::string actor_origin, Record record)
    : state_(std::make_unique<State>()) {
    state_->actor_origin = std::move(actor_origin);
    state_->record = std::move(record);
    // The handlers keep this bare pointer, so this object has to outlive every request to its
    // routes. The state sits on the heap and its address does not change.
    State* state = state_.get();
    // Wraps a member handler so that the mutex is held from before its first check until its reply
    // is built. Requests are therefore served one at a time, and marking a code or challenge used
    // cannot race with another request.
    auto locked = [state](TestReply (State::*handler)(const RecordedRequest&)) {
        return [state, handler](const RecordedRequest& request) {
            std::lock_guard lock(state->mutex);
            return (state->*handler)(request);
        };
    };
    auth.route("GET", std::string(desktop_authorize_path), locked(&State::authorize));
    auth.route("POST", std::string(authorization_code_exchange_path), locked(&State::exchange));
    auth.route("POST", "/api/mobile/enrollment", locked(&State::enrollment));
    auth.route("POST", std::string(refresh_challenge_path), locked(&State::refresh_challenge));
    auth.route("POST", std::string(refresh_complete_path), locked(&State::refresh_complete));
    auth.route("POST", "/api/account/sign-in-methods/native-remove", locked(&State::remove_method));
}

VidudovuRoads::~VidudovuRoads() = default;

void VidudovuRoads::edit_redirects(std::function<void(std::string&)> edit) {
    replace(*state_, &State::edit_redirect, std::move(edit));
}

// Applies to the next session only, whether it comes from an exchange or a refresh; empty text
// means a random token.
void VidudovuRoads::issue_next_token(std::string token) {
    replace(*state_, &State::next_token, std::move(token));
}

void VidudovuRoads::edit_browser_answers(std::function<void(json::Value&)> edit) {
    replace(*state_, &State::edit_browser_answer, std::move(edit));
}

std::size_t VidudovuRoads::codes_exchanged() const {
    return snapshot(*state_, &State::exchanged);
}

// Inviting an id again starts it over: the proposed digest, the confirmation and the delivery mark
// are all cleared.
void VidudovuRoads::invite(std::string invitation_id, bool approved) {
    std::lock_guard lock(state_->mutex);
    state_->invitations[std::move(invitation_id)] = State::Invitation{
        .approved = approved, .request_digest = {}, .confirmed = false, .delivered = false};
}

// An unknown id is ignored. Approval may come before or after the device proposes, but must come
// before it confirms.
void VidudovuRoads::approve(std::string_view invitation_id) {
    std::lock_guard lock(state_->mutex);
    if (auto found = state_->invitations.find(std::string(invitation_id));
        found != state_->invitations.end()) {
        found->second.approved = true;
    }
}

void VidudovuRoads::set_review_lifetime(std::chrono::seconds lifetime) {
    replace(*state_, &State::review_lifetime, lifetime);
}

void VidudovuRoads::edit_enrollment_answers(
    std::function<void(std::string_view, json::Value&)> edit) {
    replace(*state_, &State::edit_enrollment_answer, std::move(edit));
}

std::vector<std::string> VidudovuRoads::enrollment_stages() const {
    return snapshot(*state_, &State::stages);
}

} // namespace corvanthel::testing

namespace corvanthel::testing {

// The claims should hold the device's key under publicKey, since removal challenges take the key
// that must sign from there. Linking a token again replaces its claims.
void VidudovuRoads::link_account(std::string access_token, json::Value claims) {
    std::lock_guard lock(state_->mutex);
    state_->accounts[std::move(access_token)] = std::move(claims);
}

// Affects challenges issued afterwards; those already out keep their expiry.
void VidudovuRoads::set_removal_lifetime(std::chrono::milliseconds lifetime) {
    replace(*state_, &State::removal_lifetime, lifetime);
}

void VidudovuRoads::edit_removal_answers(std::function<void(std::string_view, json::Value&)> edit) {
    replace(*state_, &State::edit_removal_answer, std::move(edit));
}

std::vector<std::string> VidudovuRoads::removed_methods() const {
    return snapshot(*state_, &State::removed);
}

// Counts every request to the route, the refused ones too, whereas removed_methods lists only
// completed removals.
std::size_t VidudovuRoads::removal_requests() const {
    return snapshot(*state_, &State::removal_requests);
}

} // namespace corvanthel::testing

namespace corvanthel::testing {

// Replaces the members of an id already known, including any the lookup supplied earlier. They are
// read at completion, so a change also reaches refreshes whose challenge is already out.
void VidudovuRoads::register_refreshable(std::string actor_registration_id,
                                         json::Value answer_members) {
    std::lock_guard lock(state_->mutex);
    state_->refreshable[std::move(actor_registration_id)] = std::move(answer_members);
}

// Asked only for ids that are not registered. It runs while the mutex is held, so it must not call
// register_refreshable itself; returning the members is enough to have them stored.
void VidudovuRoads::set_refreshable_lookup(
    std::function<std::optional<json::Value>(const std::string&)> lookup) {
    replace(*state_, &State::refreshable_lookup, std::move(lookup));
}

void VidudovuRoads::set_refresh_destination(std::string actor_base_url) {
    replace(*state_, &State::refresh_destination, std::move(actor_base_url));
}

// With zero or less a challenge is already spent when it arrives, since a completion needs an
// expiry later than now.
void VidudovuRoads::set_refresh_challenge_lifetime(std::chrono::nanoseconds lifetime) {
    replace(*state_, &State::refresh_lifetime, lifetime);
}

void VidudovuRoads::edit_refresh_challenges(std::function<void(json::Value&)> edit) {
    replace(*state_, &State::edit_refresh_challenge, std::move(edit));
}

void VidudovuRoads::edit_refresh_answers(std::function<void(json::Value&)> edit) {
    replace(*state_, &State::edit_refresh_answer, std::move(edit));
}

// Counts completions whose signature held, not challenges issued.
std::size_t VidudovuRoads::refreshes_completed() const {
    return snapshot(*state_, &State::refreshed);
}

} // namespace corvanthel::testing
