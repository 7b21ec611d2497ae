/*
 * Answers the two enrollment requests of a presence key and signs the receipts. Each handler takes
 * the state's mutex, finds the account behind the bearer token, and then either hands out a
 * challenge or has the completion checked and remembers the key. A remembered key turns later
 * challenge requests into receipts that repeat its first data. The edit hooks and the account
 * lookup run while the mutex is held, so they must not send a request to these routes and wait for
 * it.
 */
#include "vidudovu_presence_routes.hpp"

#include "fake_state.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/foundation/validators.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>

namespace corvanthel::testing {

namespace {

constexpr std::string_view challenge_path =
    "/api/device-native/lantrove-host-presence-key/challenge";
constexpr std::string_view routes_complete_path =
    "/api/device-native/lantrove-host-presence-key/complete";

} // namespace

struct VidudovuPresenceRoutes::State {
    explicit State(LocalRemoteServices& s) : services(s) {}
    LocalRemoteServices& services;
    mutable std::mutex mutex;
    // The seed is constant, so the key pair, and with it receipt_public_key, is the same in every
    // run.
    crypto::Ed25519KeyPair key =
        *crypto::ed25519_keypair_from_seed(std::vector<std::uint8_t>(32, 21));
    VidudovuPresenceEnrollment enrollment;
    PresenceReceiptAccount account;
    // When set, it alone decides and `account` is not consulted.
    AccountLookup lookup;
    // Presence keys enrolled, and their receipt's reference and time: what
    // every later receipt for the key repeats.
    struct Enrolled {
        std::string ref;
        std::string verified_at;
    };
    // Keyed by the presence key's text as sent, not by account: a key enrolled under one account
    // is also found when another asks.
    std::map<std::string, Enrolled> enrolled;
    std::function<void(json::Value&)> edit_challenge;
    std::function<void(json::OrderedValue&)> edit_receipt;
    std::size_t challenges = 0;
    std::size_t completions = 0;
    // Overwritten by each completion that gets past the bearer check, so an accepted one clears
    // it, while a 401 leaves the earlier text standing.
    std::string refusal;

    // The account of the bearer's session; none when the host issued no such
    // bearer, or the lookup knows nobody behind it.
    std::optional<PresenceReceiptAccount> bearer_account(const RecordedRequest& request) const {
        // The whole header is compared, so "Bearer " must match in case and spacing; a missing
        // header reads as empty and matches no session.
        const std::string header = request.header("authorization").value_or("");
        for (const auto& session : services.sessions()) {
            if (header == "Bearer " + session.access_token) {
                return lookup ? lookup(session) : std::optional(account);
            }
        }
        return std::nullopt;
    }

    // Signed over the account lines and the receipt's members, in order.
    json::OrderedValue receipt(const PresenceReceiptAccount& account,
                               const std::string& presence_key, const Enrolled& e,
                               bool idempotent) const {
        // Insertion order is signing order. Members set before the signed text is built are
        // covered by the signature; the key id and the signature, added after it, are not.
        json::OrderedValue r = json::OrderedValue::object();
        r["contractFamily"] = "vidudovu-lantrove-host-presence-key-enrollment-receipt";
        r["contractVersion"] = "1";
        r["enrollmentRef"] = e.ref;
        r["provider"] = "desktop_local_account_service";
        r["assuranceClass"] = "desktop_account_service_local_user_presence";
        r["publicKeyDigest"] = sha256_reference(presence_key);
        r["verifiedAt"] = e.verified_at;
        r["state"] = "enrolled";
        r["idempotent"] = idempotent;
        r["sessionRefreshRequired"] = true;
        std::string text = "corvanthel.vidudovu.lantrove-host-presence-key-enrollment-receipt.v1\n";
        // These six lines are signed but do not appear in the receipt, so whoever verifies it has
        // to supply them and a receipt made for another installation does not match.
        for (const std::string* line :
             {&account.principal_id, &account.actor_registration_id, &account.platform,
              &account.application_id, &account.app_instance_id,
              &account.installation_public_key}) {
            text += *line + "\n";
        }
        for (const auto& [member, value] : r.items()) {
            // Booleans are written as true or false and everything else is read as text, so a new
            // signed member has to be a string or a boolean.
            text += (value.is_boolean() ? value.dump() : value.get<std::string>()) + "\n";
        }
        r["authorityKeyId"] = receipt_key_id;
        r["authoritySignature"] =
            encoding::base64_encode(crypto::ed25519_sign(key, crypto::bytes_of(text)));
        // Runs after signing, so changing a signed member here yields a receipt whose signature no
        // longer fits.
        if (edit_receipt) {
            edit_receipt(r);
        }
        return r;
    }

    TestReply challenge(const RecordedRequest& request) {
        std::lock_guard lock(mutex);
        // Counted before any check, so refused requests are included; complete() counts the same
        // way.
        ++challenges;
        const auto account = bearer_account(request);
        if (!account) {
            return refusal_answer(401, "unauthorized");
        }
        auto body = json::parse(request.body);
        const std::string key = body ? text_member(*body, "presencePublicKey") : std::string();
        if (key.empty()) {
            return refusal_answer(400, "invalid_request");
        }
        // An enrolled key gets no new challenge. The receipt repeats the stored reference and time
        // with idempotent true, but is signed anew for the account asking now.
        if (auto found = enrolled.find(key); found != enrolled.end()) {
            return {.body = *json::write_compact(receipt(*account, key, found->second, true))};
        }
        json::Value issued = enrollment.issue_challenge();
        // Changes only what is sent. The enrollment keeps the challenge it issued and judges the
        // completion against that.
        if (edit_challenge) {
            edit_challenge(issued);
        }
        return json_answer(200, issued);
    }

    TestReply complete(const RecordedRequest& request) {
        std::lock_guard lock(mutex);
        ++completions;
        const auto account = bearer_account(request);
        if (!account) {
            return refusal_answer(401, "unauthorized");
        }
        // Spends the named challenge whatever the verdict, so after a refusal that got that far
        // the client needs a new one.
        refusal = enrollment.check_completion(request.body, account->app_instance_id,
                                              account->installation_public_key);
        if (!refusal.empty()) {
            return refusal_answer(400, "invalid_completion");
        }
        // The check above has already shown that the body parses and holds an enrollment with a
        // usable publicKey, so the results are used without another test.
        auto body = json::parse(request.body);
        const std::string key = text_member((*body)["enrollment"], "publicKey");
        const Enrolled e{
            "phpe_" + fake_random_hex(24),
            rfc3339::format_utc(
                std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()), 0)};
        // Two challenges may be out for one key before either is completed; the second completion
        // then replaces the reference and time that later receipts repeat.
        enrolled.insert_or_assign(key, e);
        return {.body = *json::write_compact(receipt(*account, key, e, false))};
    }
};

VidudovuPresenceRoutes::VidudovuPresenceRoutes(LocalRemoteServices& services)
    : state_(std::make_shared<State>(services)) {
    // The handlers stay on the server but hold the state weakly: once this object is gone they
    // answer 404, and a request already running keeps the state alive until it ends.
    std::weak_ptr<State> weak = state_;
    services.auth_server().route(
        "POST", std::string(challenge_path), [weak](const RecordedRequest& request) {
            auto state = weak.lock();
            return state ? state->challenge(request) : refusal_answer(404, "not_found");
        });
    services.auth_server().route(
        "POST", std::string(routes_complete_path), [weak](const RecordedRequest& request) {
            auto state = weak.lock();
            return state ? state->complete(request) : refusal_answer(404, "not_found");
        });
}

VidudovuPresenceRoutes::~VidudovuPresenceRoutes() = default;

void VidudovuPresenceRoutes::set_account(PresenceReceiptAccount account) {
    replace(*state_, &State::account, std::move(account));
}

void VidudovuPresenceRoutes::set_account_lookup(AccountLookup lookup) {
    replace(*state_, &State::lookup, std::move(lookup));
}

std::string VidudovuPresenceRoutes::receipt_public_key() const {
    return encoding::base64_encode(state_->key.public_key());
}

// The live object, not a copy, valid as long as this one. It has its own mutex, so it may be used
// while requests are served.
VidudovuPresenceEnrollment& VidudovuPresenceRoutes::enrollment() {
    return state_->enrollment;
}

void VidudovuPresenceRoutes::edit_challenges(std::function<void(json::Value&)> edit) {
    replace(*state_, &State::edit_challenge, std::move(edit));
}

void VidudovuPresenceRoutes::edit_receipts(std::function<void(json::OrderedValue&)> edit) {
    replace(*state_, &State::edit_receipt, std::move(edit));
}

std::size_t VidudovuPresenceRoutes::challenge_requests() const {
    return snapshot(*state_, &State::challenges);
}

std::size_t VidudovuPresenceRoutes::completions() const {
    return snapshot(*state_, &State::completions);
}

std::string VidudovuPresenceRoutes::last_refusal() const {
    return snapshot(*state_, &State::refusal);
}

} // namespace corvanthel::testing
