/*
 * Runs an auth server and a hub server that share one State. A device asks for a challenge, signs
 * it to get a session, then trades its bearer for a signed proof of one coming request; the hub
 * routes admit a request only when check_proof accepts that proof. Sessions also arrive from the
 * browser roads, issue_session and honour_session, and join the same list. One mutex guards State,
 * and the auth handlers hold it for their whole run. The edit hooks change answers on their way
 * out, so a client can be shown wrong ones.
 */
#include "remote_services.hpp"

#include "fake_state.hpp"

#include "scratch_environment.hpp"
#include "vidudovu_roads.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/gateway_enrollment/request_proof.hpp"
#include "corvanthel/linked_session/native_routing.hpp"

#include <map>
#include <set>
#include <stdexcept>
#include <utility>

namespace corvanthel::testing {

using encoding::Base64Alphabet;
using encoding::Padding;

// URL-safe and without padding, so 32 bytes become 43 characters. check_proof and
// proven_app_instance decode the proof header with the same two settings.
std::string b64u(crypto::Bytes bytes) {
    return encoding::base64_encode(bytes, Base64Alphabet::UrlSafe, Padding::Unpadded);
}

// The size counts bytes, not characters. Throws when no randomness is to be had, so a token or
// nonce is never built from an empty buffer.
std::string random_b64u(std::size_t size) {
    auto bytes = crypto::random_bytes(size);
    if (!bytes) {
        throw std::runtime_error("local services: no randomness");
    }
    return b64u(bytes->span());
}

namespace {

// Each byte gives two lower-case digits: random_hex(4) ends the proof key id with 8 characters and
// random_hex(8) ends a principal id with 16.
std::string random_hex(std::size_t size) {
    auto bytes = crypto::random_bytes(size);
    if (!bytes) {
        throw std::runtime_error("local services: no randomness");
    }
    return encoding::hex_encode_lower(bytes->span());
}

TestReply json_reply(const json::Value& value) {
    return {.body = *json::write_compact(value)};
}

TestReply json_reply(const json::OrderedValue& value) {
    return {.body = *json::write_compact(value)};
}

} // namespace

// Ties the attestation to one bearer by the hash of its text. A new token therefore needs a new
// attestation, which is why both places that issue a session build it after the token is chosen.
std::string routing_attestation_for(std::string_view token) {
    const json::Value attestation = {{"version", native_routing_version},
                                     {"claims", {{"bearerSha256", sha256_hex(token)}}}};
    return *json::write_compact(attestation);
}

namespace {

// What the auth host remembers of a challenge between the two requests. The scope members are kept
// because the bootstrap request is checked against them and the session answer repeats them.
struct Challenge {
    // The challenge as it was made, before edit_challenge touches the copy that leaves. The
    // bootstrap is judged by this one.
    DeviceNativeChallenge sent;
    std::string public_key;
    std::string app_instance_id;
    std::string platform;
    std::string application_id;
    std::string signer_identity;
    rfc3339::Instant expires;
    // Set only once a signature has held, so a bootstrap refused earlier leaves the challenge open
    // for another try until it expires.
    bool used = false;
};

} // namespace

// The handlers below are members of State and do not lock; install_auth_routes takes the mutex
// around each call. Code that calls them from elsewhere must hold it too.
struct LocalRemoteServices::State {
    mutable std::mutex mutex;
    // Made anew for each State, so a proof signed by one set of services fails the signature check
    // of another.
    crypto::Ed25519KeyPair proof_key = *crypto::ed25519_generate();
    std::string proof_key_id = "vidudovu-proof-" + random_hex(4);
    // A challenge counts as spent once its expiry is no later than now, so a lifetime of zero
    // makes each new challenge expire at once.
    std::chrono::nanoseconds challenge_lifetime = std::chrono::seconds(120);
    // The token of the next device-native session, when a test names it.
    std::string next_token;
    // The three edit hooks run while the mutex is held. A hook that calls issue_session,
    // honour_session or another method locking the same mutex would block on itself.
    std::function<void(DeviceNativeChallenge&)> edit_challenge;
    std::function<void(DeviceNativeSessionBootstrap&)> edit_session;
    std::function<void(json::Value&)> edit_proof;
    std::vector<std::string> families{"home"};
    bool with_routing = true;
    bool with_credential_id = true;
    std::map<std::string, Challenge> challenges;
    std::vector<IssuedSession> sessions;
    // Nonces of proofs the hub has accepted. Nothing is taken out again, so a proof serves for one
    // request during the whole life of these services.
    std::set<std::string> used_proof_nonces;
    // One entry for each proof judged, accepted or refused, in the order of judging.
    std::vector<HubProofCheck> hub_checks;
    std::size_t proofs_issued = 0;

    // The first match wins, so if a token is recorded twice the earlier session answers for it.
    // The pointer leads into the vector and holds only until the next session is added, so use it
    // under the same lock.
    const IssuedSession* session_for_token(std::string_view token) const {
        for (const auto& session : sessions) {
            if (session.access_token == token) {
                return &session;
            }
        }
        return nullptr;
    }

    TestReply challenge(const RecordedRequest& request);
    TestReply session_bootstrap(const RecordedRequest& request);
    TestReply desktop_proof(const RecordedRequest& request);
};

// Checks run from form to meaning: JSON, contract, member order, admission work, its age, then the
// scope's own values. Nothing is stored before all of them pass, so a refused request leaves no
// challenge behind.
TestReply LocalRemoteServices::State::challenge(const RecordedRequest& request) {
    // Duplicate names are refused, since otherwise two readers of one body could each pick a
    // different value.
    auto body = json::parse(request.body, {.duplicates = json::Duplicates::Refuse});
    if (!body || !body->is_object()) {
        return refusal_answer(400, "invalid_json");
    }
    const json::Value* work_value = json::member(*body, "admissionWork");
    if (text_member(*body, "contractFamily") != "vidudovu-device-native-challenge-request" ||
        text_member(*body, "contractVersion") != "1" || work_value == nullptr) {
        return refusal_answer(400, "invalid_contract");
    }
    Challenge challenge;
    challenge.platform = text_member(*body, "platform");
    challenge.application_id = text_member(*body, "applicationId");
    challenge.signer_identity = text_member(*body, "signerIdentity");
    challenge.app_instance_id = text_member(*body, "appInstanceId");
    challenge.public_key = text_member(*body, "appInstancePublicKey");
    const DeviceNativeScope scope{challenge.platform, challenge.application_id,
                                  challenge.signer_identity, challenge.app_instance_id,
                                  challenge.public_key};
    const DeviceNativeDesktopAdmissionWork work{text_member(*work_value, "algorithm"),
                                                text_member(*work_value, "issuedAtMinute"),
                                                text_member(*work_value, "nonce")};
    // The members must stand in their declared order: the text is rebuilt and compared.
    if (write_device_native_challenge_request(scope, work).value_or("") != request.body) {
        return refusal_answer(400, "invalid_member_order");
    }
    // The work is tied to the scope it is checked with, so the members read from the body are
    // passed whole.
    if (!admission_work_holds(scope, work)) {
        return refusal_answer(403, "admission_work_insufficient");
    }
    const rfc3339::Instant now = current_instant();
    // Counts whole minutes since the epoch. This minute and the one before are accepted: at
    // 10:05:30, work marked 10:05 or 10:04 passes and 10:03 is stale. That lets a client cross a
    // minute boundary between working and sending. The comparison is by text, so a leading zero or
    // a sign is refused.
    const auto minute = std::chrono::floor<std::chrono::minutes>(now).time_since_epoch().count();
    if (work.issued_at_minute != std::to_string(minute) &&
        work.issued_at_minute != std::to_string(minute - 1)) {
        return refusal_answer(403, "admission_work_stale");
    }
    // The key is checked for its prefix only; whether the rest decodes to a P-256 point comes out
    // in gateway_signature_holds when the bootstrap is signed.
    if (!is_identifier(challenge.app_instance_id) ||
        !challenge.public_key.starts_with(gateway_public_key_prefix)) {
        return refusal_answer(400, "invalid_scope");
    }
    challenge.expires = now + challenge_lifetime;
    // Names the request the client must sign next: the method, the membership path and the digest
    // of the scope. session_bootstrap rebuilds the signed text from these stored values, not from
    // what the client sends back.
    challenge.sent = DeviceNativeChallenge{
        .contract_family = "vidudovu-device-native-challenge",
        .contract_version = "1",
        .challenge_id =
            std::string(challenge_token_tag) + "." + random_b64u(32) + "." + random_b64u(32),
        .nonce = random_b64u(32),
        .request_method = "POST",
        .request_path = std::string(device_native_membership_path),
        .request_body_sha256 = *device_native_scope_digest(scope),
        .expires_at = rfc3339::format_utc(challenge.expires, 9),
    };
    // Copied before the original moves into the map. The edit then changes only what the client
    // sees: if it alters the nonce and the client echoes that, session_bootstrap answers
    // invalid_contract.
    DeviceNativeChallenge sent = challenge.sent;
    challenges[challenge.sent.challenge_id] = std::move(challenge);
    if (edit_challenge) {
        edit_challenge(sent);
    }
    return json_reply(write_device_native_challenge(sent));
}

// Turns a signed challenge into a session. An unknown id gives 404, a wrong contract or nonce 400,
// a used or expired challenge 410 and a bad signature 401, tested in that order, so a spent
// challenge with a wrong nonce reports 400.
TestReply LocalRemoteServices::State::session_bootstrap(const RecordedRequest& request) {
    auto body = json::parse(request.body, {.duplicates = json::Duplicates::Refuse});
    if (!body || !body->is_object()) {
        return refusal_answer(400, "invalid_json");
    }
    auto found = challenges.find(text_member(*body, "challengeId"));
    if (found == challenges.end()) {
        return refusal_answer(404, "unknown_challenge");
    }
    // A reference into the map, so marking it used below changes the stored challenge.
    Challenge& challenge = found->second;
    const json::Value* proof = json::member(*body, "proof");
    if (text_member(*body, "contractFamily") !=
            "vidudovu-device-native-session-bootstrap-request" ||
        text_member(*body, "contractVersion") != "1" ||
        text_member(*body, "nonce") != challenge.sent.nonce || proof == nullptr) {
        return refusal_answer(400, "invalid_contract");
    }
    if (challenge.used || challenge.expires <= current_instant()) {
        return refusal_answer(410, "challenge_spent");
    }
    // The app instance id and key come from the challenge request. The signature thus shows that
    // whoever answers holds the private key named when the challenge was asked for.
    auto text = gateway_request_text({.method = challenge.sent.request_method,
                                      .path = challenge.sent.request_path,
                                      .body_digest = challenge.sent.request_body_sha256,
                                      .nonce = challenge.sent.nonce,
                                      .app_instance_id = challenge.app_instance_id,
                                      .public_key = challenge.public_key});
    if (!text || !gateway_signature_holds(challenge.public_key, *text,
                                          text_member(*proof, "appInstanceProofSignature"))) {
        return refusal_answer(401, "invalid_signature");
    }
    // From here the challenge is gone, even if edit_session spoils the answer; the client has to
    // ask for a new one.
    challenge.used = true;
    // A named next token serves once: std::exchange empties it, and the session after that gets a
    // random one again.
    IssuedSession issued{
        .app_instance_id = challenge.app_instance_id,
        .app_instance_public_key = challenge.public_key,
        .access_token = next_token.empty() ? random_b64u(32) : std::exchange(next_token, {}),
        .routing_attestation = std::nullopt,
        .principal_id = "prn_" + random_hex(8),
    };
    if (with_routing) {
        issued.routing_attestation = routing_attestation_for(issued.access_token);
    }
    DeviceNativeSessionBootstrap answer{
        .contract_family = "vidudovu-device-native-session-bootstrap",
        .contract_version = "1",
        .principal_id = issued.principal_id,
        .account_space_id = "as_" + random_hex(8),
        .account_space_revision = 1,
        .actor_registration_id = "areg_" + random_hex(8),
        .device_credential_id =
            with_credential_id ? std::optional<std::string>("dnc_" + random_hex(8)) : std::nullopt,
        .access_token = issued.access_token,
        .routing_attestation = issued.routing_attestation,
        .device_id = "dev_" + random_hex(8),
        .app_instance_id = challenge.app_instance_id,
        .application_id = challenge.application_id,
        .platform = challenge.platform,
        .signer_identity = challenge.signer_identity,
        .assurance_class = std::string(device_native_assurance_class),
        .runtime_families = families,
        .lantrove_authority_granted = false,
        .lantrove_host_presence_public_key = {},
        .lantrove_host_presence_provider = {},
        .lantrove_host_presence_assurance_class = {},
        .lantrove_host_presence_verified_at = {},
        .expires_at = rfc3339::format_utc(current_instant() + std::chrono::hours(24)),
    };
    // Runs before the session is recorded. Edits to the token and attestation are copied back
    // below; edits to other members, such as the principal id, reach the client but not the
    // recorded session.
    if (edit_session) {
        edit_session(answer);
    }
    // What the client will hold is what was sent, edits included.
    issued.access_token = answer.access_token;
    issued.routing_attestation = answer.routing_attestation;
    sessions.push_back(issued);
    return json_reply(write_device_native_session_bootstrap(answer));
}

// Issues a proof that lets the bearer's app instance make one hub request. The caller must present
// a known bearer, its routing attestation if it has one, and a signature by the session's key over
// the very method, path, digest and nonce that go into the proof.
TestReply LocalRemoteServices::State::desktop_proof(const RecordedRequest& request) {
    const std::string authorization = request.header("Authorization").value_or("");
    if (!authorization.starts_with("Bearer ")) {
        return refusal_answer(401, "missing_bearer");
    }
    // Skips the 7 characters of "Bearer " with its space.
    const IssuedSession* session = session_for_token(std::string_view(authorization).substr(7));
    if (session == nullptr) {
        return refusal_answer(401, "unknown_bearer");
    }
    // The header carries the attestation in base64url. A session without one skips the check; for
    // a session that has one, a missing header is a mismatch too.
    if (session->routing_attestation && request.header(native_routing_header_name) !=
                                            b64u(crypto::bytes_of(*session->routing_attestation))) {
        return refusal_answer(401, "routing_mismatch");
    }
    auto body = json::parse(request.body, {.duplicates = json::Duplicates::Refuse});
    if (!body || !body->is_object()) {
        return refusal_answer(400, "invalid_json");
    }
    const std::string nonce = text_member(*body, "nonce");
    const std::string digest = text_member(*body, "requestBodySha256");
    if (text_member(*body, "audienceRuntimeId") != "corvanthel-actor-hub" ||
        text_member(*body, "requestingRuntimeId") != desktop_application_id ||
        text_member(*body, "appInstancePublicKey") != session->app_instance_public_key ||
        !nonce.starts_with("lantrove-desktop-") || nonce.size() != 17 + 32 ||
        !is_sha256_digest(digest)) {
        return refusal_answer(400, "invalid_proof_request");
    }
    auto text = gateway_request_text({.method = text_member(*body, "requestMethod"),
                                      .path = text_member(*body, "requestPath"),
                                      .body_digest = digest,
                                      .nonce = nonce,
                                      .app_instance_id = session->app_instance_id,
                                      .public_key = session->app_instance_public_key});
    if (!text || !gateway_signature_holds(session->app_instance_public_key, *text,
                                          text_member(*body, "appInstanceProofSignature"))) {
        return refusal_answer(401, "invalid_signature");
    }
    json::Value proof = {
        {"contract", desktop_proof_contract},
        {"keyId", proof_key_id},
        {"appInstanceId", session->app_instance_id},
        {"requestMethod", text_member(*body, "requestMethod")},
        {"requestPath", text_member(*body, "requestPath")},
        {"requestBodySha256", digest},
        {"nonce", nonce},
    };
    // The signature covers the compact text of the proof without its signature member, so it has
    // to be taken before that member is added. check_proof removes the member and writes the rest
    // again, which works only while both sides produce the same text.
    const std::string signed_text = *json::write_compact(proof);
    proof["signature"] =
        encoding::base64_encode(crypto::ed25519_sign(proof_key, crypto::bytes_of(signed_text)));
    // Counts proofs as signed, before any edit, so an answer spoiled by the hook still counts.
    ++proofs_issued;
    json::Value answer = {{"success", true}, {"proof", std::move(proof)}};
    // The hook gets the whole answer, with the proof already signed inside it. Changing a signed
    // member therefore makes the hub refuse the proof with bad_signature.
    if (edit_proof) {
        edit_proof(answer);
    }
    return json_reply(answer);
}

// The key text is a prefix followed by a base64 SEC1 point, and the signature is base64 DER.
// Anything that fails to decode or is not a valid point returns false like a wrong signature, so
// callers need no separate error path.
bool gateway_signature_holds(std::string_view public_key_text, std::string_view text,
                             std::string_view signature_b64) {
    if (!public_key_text.starts_with(gateway_public_key_prefix)) {
        return false;
    }
    auto point = encoding::base64_decode(public_key_text.substr(gateway_public_key_prefix.size()));
    auto der = encoding::base64_decode(signature_b64);
    if (!point || !der) {
        return false;
    }
    auto key = crypto::p256_public_key_from_sec1(*point);
    return key && crypto::p256_verify_message_der(*key, crypto::bytes_of(text), *der);
}

// Reads the id from the proof header without checking the signature. Behind hub_route the same
// header has already passed check_proof. Returns an empty string when the header does not decode
// or parse.
std::string proven_app_instance(const RecordedRequest& request) {
    auto decoded = encoding::base64_decode(request.header(gateway_proof_header).value_or(""),
                                           Base64Alphabet::UrlSafe, Padding::Unpadded);
    if (!decoded) {
        return {};
    }
    auto proof = json::parse(
        std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()));
    return proof ? text_member(*proof, "appInstanceId") : std::string();
}

std::string fake_random_hex(std::size_t size) {
    return random_hex(size);
}

// The code is put into the JSON as it stands, so it must hold no quotes, backslashes or control
// characters. A refused proof, for example, gives {"error":"proof_replayed"}.
TestReply refusal_answer(int status, std::string_view code) {
    return {.status = status, .body = R"({"error":")" + std::string(code) + R"("})"};
}

// Absent and not a string both come back empty, so a contractVersion sent as the number 1 fails
// the comparison with "1". A caller that has to tell absent from empty must look the member up
// itself.
std::string text_member(const json::Value& object, std::string_view name) {
    const json::Value* found = json::member(object, name);
    return found != nullptr && found->is_string() ? found->get<std::string>() : std::string{};
}

TestReply json_answer(int status, const json::Value& value) {
    return {.status = status, .body = *json::write_compact(value)};
}

// Either both servers get names or neither does. The host mapping is set in the body because
// test_hosts() needs both servers, which exist once the delegated constructor is done.
LocalRemoteServices::LocalRemoteServices(const std::optional<ServedNames>& names)
    : LocalRemoteServices(names ? std::make_unique<HttpsTestServer>(names->auth)
                                : std::make_unique<HttpsTestServer>(),
                          names ? std::optional<std::string>(names->hub) : std::nullopt) {
    if (names) {
        hosts_env_ = std::make_unique<EnvGuard>();
        hosts_env_->set(test_hosts_variable, test_hosts());
    }
}

// The int only tells this constructor apart from a copy. The new auth server is built from the
// other's, while state, keys and sessions are new and not shared.
LocalRemoteServices::LocalRemoteServices(const LocalRemoteServices& ca_of, int)
    : LocalRemoteServices(std::make_unique<HttpsTestServer>(*ca_of.auth_, 0)) {}

// The hub is built from *auth_, so auth_ must be declared before hub_ in the class. The callback
// given to the roads keeps a plain pointer to State, whose address stays put because it lives
// behind a unique_ptr.
LocalRemoteServices::LocalRemoteServices(std::unique_ptr<HttpsTestServer> auth,
                                         std::optional<std::string> hub_name)
    : auth_(std::move(auth)),
      hub_(std::make_unique<HttpsTestServer>(*auth_, 0, std::move(hub_name))),
      state_(std::make_unique<State>()) {
    install_auth_routes();
    // Sessions linked over these roads join the same list, so their bearers can ask for proofs
    // like device-native ones. The callback takes the mutex itself, so it must not be called with
    // the mutex held.
    roads_ = std::make_unique<VidudovuRoads>(*auth_, hub_->origin(),
                                             [state = state_.get()](IssuedSession issued) {
                                                 std::lock_guard lock(state->mutex);
                                                 state->sessions.push_back(std::move(issued));
                                             });
}

// Defined here because State is complete only in this source, and the unique_ptr holding it needs
// the full type to delete it.
LocalRemoteServices::~LocalRemoteServices() = default;

void LocalRemoteServices::install_auth_routes() {
    State* state = state_.get();
    // Wraps a State method so that it runs entirely under the mutex, one auth request at a time.
    // This keeps the check of a challenge and the marking of it as used in one step: two
    // bootstraps racing on one challenge cannot both get a session.
    auto locked = [state](TestReply (State::*handler)(const RecordedRequest&)) {
        return [state, handler](const RecordedRequest& request) {
            std::lock_guard lock(state->mutex);
            return (state->*handler)(request);
        };
    };
    auth_->route("POST", std::string(device_native_challenge_path), locked(&State::challenge));
    auth_->route("POST", std::string(device_native_session_bootstrap_path),
                 locked(&State::session_bootstrap));
    auth_->route("POST", std::string(desktop_proof_path), locked(&State::desktop_proof));
}

VidudovuRoads& LocalRemoteServices::roads() {
    return *roads_;
}

Url LocalRemoteServices::auth_url() const {
    return *Url::parse(auth_->origin() + "/");
}

Url LocalRemoteServices::hub_url() const {
    return *Url::parse(hub_->origin() + "/");
}

// Gives the auth and hub mappings joined by a comma, or nothing when the services run without
// names.
std::string LocalRemoteServices::test_hosts() const {
    if (auth_->host_mapping().empty()) {
        return {};
    }
    return auth_->host_mapping() + "," + hub_->host_mapping();
}

TrustRoots LocalRemoteServices::trust() const {
    return {.pem = auth_->ca_pem(), .ca_file = {}};
}

const std::string& LocalRemoteServices::ca_pem() const {
    return auth_->ca_pem();
}

// Read without the mutex, as is the public key below: both are set when State is built and not
// changed afterwards.
std::string LocalRemoteServices::proof_key_id() const {
    return state_->proof_key_id;
}

crypto::Ed25519PublicKey LocalRemoteServices::proof_public_key() const {
    return state_->proof_key.public_key();
}

void LocalRemoteServices::issue_next_token(std::string token) {
    replace(*state_, &State::next_token, std::move(token));
}

void LocalRemoteServices::set_challenge_lifetime(std::chrono::nanoseconds lifetime) {
    replace(*state_, &State::challenge_lifetime, lifetime);
}

void LocalRemoteServices::edit_challenges(std::function<void(DeviceNativeChallenge&)> edit) {
    replace(*state_, &State::edit_challenge, std::move(edit));
}

void LocalRemoteServices::edit_session_answers(
    std::function<void(DeviceNativeSessionBootstrap&)> edit) {
    replace(*state_, &State::edit_session, std::move(edit));
}

void LocalRemoteServices::edit_proof_answers(std::function<void(json::Value&)> edit) {
    replace(*state_, &State::edit_proof, std::move(edit));
}

void LocalRemoteServices::set_runtime_families(std::vector<std::string> families) {
    replace(*state_, &State::families, std::move(families));
}

// Both switches change under one lock, so no session is issued with one old and one new. Sessions
// already issued keep what they have.
void LocalRemoteServices::set_session_extras(bool routing_attestation, bool device_credential_id) {
    std::lock_guard lock(state_->mutex);
    state_->with_routing = routing_attestation;
    state_->with_credential_id = device_credential_id;
}

// The handler runs only after the proof has been accepted, and after check_proof has let go of the
// mutex, so it may call sessions() or issue_session(). A missing header is judged as empty text
// and recorded like any other. The route keeps `this`, so the object must outlive the hub's
// serving.
void LocalRemoteServices::hub_route(std::string method, std::string path, HubHandler handler) {
    hub_->route(std::move(method), std::move(path),
                [this, handler = std::move(handler)](const RecordedRequest& request) {
                    const std::string reason =
                        check_proof(request.header(gateway_proof_header).value_or(""),
                                    request.method, request.target, request.body);
                    if (!reason.empty()) {
                        return refusal_answer(401, "proof_" + reason);
                    }
                    return handler(request);
                });
}

void LocalRemoteServices::hub_route_below(std::string method, std::string prefix,
                                          HubHandler handler) {
    hub_->route_below(std::move(method), std::move(prefix),
                      [this, handler = std::move(handler)](const RecordedRequest& request) {
                          const std::string reason =
                              check_proof(request.header(gateway_proof_header).value_or(""),
                                          request.method, request.target, request.body);
                          if (!reason.empty()) {
                              return refusal_answer(401, "proof_" + reason);
                          }
                          return handler(request);
                      });
}

// The fixed reply still stands behind the proof check, so a request without a valid proof gets a
// 401 instead.
void LocalRemoteServices::hub_reply(std::string method, std::string path, TestReply reply) {
    hub_route(std::move(method), std::move(path),
              [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

// Records a session without any challenge or signature, and edit_session is not applied. The
// public key must be one the caller can sign with, since desktop_proof checks against it.
IssuedSession LocalRemoteServices::issue_session(std::string app_instance_id,
                                                 std::string public_key, std::string principal_id) {
    std::lock_guard lock(state_->mutex);
    IssuedSession issued{.app_instance_id = std::move(app_instance_id),
                         .app_instance_public_key = std::move(public_key),
                         .access_token = random_b64u(32),
                         .routing_attestation = std::nullopt,
                         .principal_id = std::move(principal_id)};
    if (state_->with_routing) {
        issued.routing_attestation = routing_attestation_for(issued.access_token);
    }
    state_->sessions.push_back(issued);
    return issued;
}

// Takes the session exactly as given, with its token and attestation, so a bearer issued elsewhere
// can get proofs here.
void LocalRemoteServices::honour_session(IssuedSession session) {
    std::lock_guard lock(state_->mutex);
    state_->sessions.push_back(std::move(session));
}

// Returned by value: sessions added later do not show in a list already taken.
std::vector<IssuedSession> LocalRemoteServices::sessions() const {
    return snapshot(*state_, &State::sessions);
}

std::vector<HubProofCheck> LocalRemoteServices::hub_proof_checks() const {
    return snapshot(*state_, &State::hub_checks);
}

std::size_t LocalRemoteServices::proofs_issued() const {
    return snapshot(*state_, &State::proofs_issued);
}

// Returns an empty string for an accepted proof, otherwise the reason, which the hub routes put
// after "proof_". The signature is judged before the request members, so a mismatch reason means
// that the proof is genuine but belongs to another request.
std::string LocalRemoteServices::check_proof(std::string_view header, std::string_view method,
                                             std::string_view target, std::string_view body) {
    auto judge = [&]() -> std::string {
        auto decoded = encoding::base64_decode(header, Base64Alphabet::UrlSafe, Padding::Unpadded);
        if (!decoded) {
            return "not_base64url";
        }
        auto proof = json::parse(
            std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()));
        if (!proof || !proof->is_object()) {
            return "not_json";
        }
        json::Value unsigned_proof = *proof;
        unsigned_proof.erase("signature");
        auto signature = encoding::base64_decode(text_member(*proof, "signature"));
        const std::string signed_text = json::write_compact(unsigned_proof).value_or("");
        if (!signature || text_member(*proof, "keyId") != state_->proof_key_id ||
            !crypto::ed25519_verify_strict(state_->proof_key.public_key(),
                                           crypto::bytes_of(signed_text), *signature)) {
            return "bad_signature";
        }
        if (text_member(*proof, "requestMethod") != method) {
            return "method_mismatch";
        }
        if (text_member(*proof, "requestPath") != target) {
            return "path_mismatch";
        }
        // Binds the proof to the body's bytes: the same JSON with one more space has another
        // digest and is refused.
        if (text_member(*proof, "requestBodySha256") != sha256_reference(body)) {
            return "body_mismatch";
        }
        // Must stay the last test, since it uses up the nonce. A proof first sent to the wrong
        // path gets path_mismatch and can still be used on the right one; a second use there gets
        // replayed.
        if (!state_->used_proof_nonces.insert(text_member(*proof, "nonce")).second) {
            return "replayed";
        }
        return {};
    };
    // Held over judging and recording together, so two requests with the same proof cannot both
    // find its nonce unused.
    std::lock_guard lock(state_->mutex);
    std::string reason = judge();
    state_->hub_checks.push_back(
        {std::string(method), std::string(target), reason.empty(), reason});
    return reason;
}

} // namespace corvanthel::testing
