/*
 * Answers the two posts by which an app instance registers its first host key: challenge hands out
 * fresh random bytes under a reference, and activation accepts a key whose proof is signed over
 * that challenge. State links the two, keeping each open challenge and the app instance it was
 * issued to until a proof for it holds. Both handlers run entirely under one mutex, including the
 * edits and hooks they call.
 */
#include "hub_first_native_host.hpp"

#include "fake_state.hpp"

#include "corvanthel/actor_hub/first_native_host.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

namespace corvanthel::testing {
namespace {

using encoding::Base64Alphabet;
using encoding::Padding;

TestReply host_answer(int status, const json::Value& value) {
    return {.status = status, .body = *json::write_compact(value)};
}

TestReply host_refusal(int status, std::string_view code) {
    return host_answer(status, json::Value{{"error", std::string(code)}});
}

// Copies the random bytes into a plain vector and throws when the generator fails, since no
// challenge or reference can be made without them.
std::vector<std::uint8_t> host_fresh(std::size_t size) {
    auto bytes = crypto::random_bytes(size);
    if (!bytes) {
        throw std::runtime_error("fake hub: no randomness");
    }
    return {bytes->span().begin(), bytes->span().end()};
}

} // namespace

struct HubFirstNativeHost::State {
    std::string actor_realm;
    // Used only while contexts is empty; each constructor sets one of the two.
    ActorAppContext context;
    AppContextLookup contexts;
    mutable std::mutex mutex;
    std::chrono::seconds lifetime{120};
    std::function<void(json::Value&)> edit_challenge;
    std::function<void(json::Value&)> edit_receipt;
    // Both hooks are called with the mutex held, so they must not call back into anything that
    // locks it; one thread cannot take a std::mutex twice.
    std::function<void(const std::string&)> accepted_hook;
    std::function<void(const ActorAppContext&, const std::string&)> accepted_for_hook;
    // While above zero, each activation takes one off and is refused with failure_status.
    int failures = 0;
    int failure_status = 500;
    // Open challenges by reference. issued_to holds the same references, and entries are added to
    // and removed from both together.
    std::map<std::string, FirstNativeLantroveHostChallenge> issued;
    std::map<std::string, std::string> issued_to; // challenge ref -> app instance
    std::vector<std::string> challenge_bodies;
    std::vector<std::string> activation_bodies;
    std::size_t accepted = 0;

    // The app instance the request stands for: the fixed one, or the one its
    // proof names when the lookup knows it.
    std::optional<ActorAppContext> context_of(const RecordedRequest& request) const {
        if (!contexts) {
            return context;
        }
        return contexts(proven_app_instance(request));
    }

    // Makes a challenge for the requesting app instance and keeps it for activation. Earlier ones
    // stay open, so an app instance may hold several at a time.
    TestReply challenge(const RecordedRequest& request) {
        std::lock_guard lock(mutex);
        challenge_bodies.push_back(request.body);
        const auto requester = context_of(request);
        if (!requester) {
            return host_refusal(404, "unknown_app_instance");
        }
        const auto bytes = host_fresh(32);
        // The digest covers the 32 raw bytes, not their base64 text, so a client has to decode the
        // challenge before comparing.
        const auto digest = crypto::sha256(bytes);
        // With the default lifetime of 120 seconds, a challenge made at 10:00:00.9 expires at
        // 10:02:00, as the fraction is dropped first.
        FirstNativeLantroveHostChallenge c{
            .contract = "corvanthel.lantrove.first-native-host-challenge.v1",
            .challenge_ref = "pnhc_" + encoding::hex_encode_lower(host_fresh(24)),
            .challenge = encoding::base64_encode(bytes, Base64Alphabet::UrlSafe, Padding::Unpadded),
            .challenge_digest = "sha256:" + encoding::hex_encode_lower(digest),
            .expires_at = rfc3339::format_utc(
                std::chrono::floor<std::chrono::seconds>(current_instant()) + lifetime),
        };
        // The proof is checked against this stored copy, so the edit below changes only what the
        // client sees.
        issued[c.challenge_ref] = c;
        issued_to[c.challenge_ref] = requester->app_instance_id;
        json::Value value = json::Value::parse(*json::write_compact(encode_json(c)));
        if (edit_challenge) {
            edit_challenge(value);
        }
        return host_answer(200, value);
    }

    // Checks the body, the app instance, the challenge and the proof in that order and spends the
    // challenge only when all of them hold. A refused proof leaves it open, so the client can try
    // again with the same reference.
    TestReply activation(const RecordedRequest& request) {
        std::lock_guard lock(mutex);
        activation_bodies.push_back(request.body);
        // Planned failures come before the body is parsed, so a malformed post uses one up too,
        // and no challenge is touched.
        if (failures > 0) {
            --failures;
            return host_refusal(failure_status, "unavailable");
        }
        auto parsed = read_first_native_host_activation_request(request.body);
        if (!parsed) {
            return host_refusal(400, "invalid_request");
        }
        const auto requester = context_of(request);
        if (!requester) {
            return host_refusal(404, "unknown_app_instance");
        }
        // A challenge issued to another app instance is answered like one that does not exist.
        // issued_to is read only for a reference that was found, so its operator[] adds no entry.
        auto found = issued.find(parsed->challenge_ref);
        if (found == issued.end() ||
            issued_to[parsed->challenge_ref] != requester->app_instance_id) {
            return host_refusal(404, "unknown_challenge");
        }
        // The proof text is rebuilt from the realm and context held here, the posted key and
        // evidence, and the stored challenge, so a signature over other values does not verify.
        auto proof = canonical_first_native_lantrove_host_proof(
            actor_realm, *requester, parsed->host_key, parsed->user_presence_evidence,
            found->second);
        // Skips the first ten characters of the key text and decodes the rest. The limit keeps
        // substr from throwing on a short text: with 4 characters it starts at 4 and leaves an
        // empty string.
        const std::string_view key_text = parsed->host_key.public_key;
        auto point =
            encoding::base64_decode(key_text.substr(std::min<std::size_t>(10, key_text.size())));
        auto signature = encoding::base64_decode(parsed->host_proof.signature,
                                                 Base64Alphabet::UrlSafe, Padding::Unpadded);
        // A point that did not decode becomes an InvalidKey error, so the check below covers it
        // together with a point that is no valid key.
        auto key = point ? crypto::p256_public_key_from_sec1(*point)
                         : std::expected<crypto::P256PublicKey, crypto::CryptoError>(
                               std::unexpected(crypto::CryptoError::InvalidKey));
        // All three are tested before they are dereferenced, and a failure of any one is answered
        // like a wrong signature.
        if (!proof || !key || !signature ||
            !crypto::p256_verify_message(*key, crypto::bytes_of(*proof), *signature)) {
            return host_refusal(403, "host_proof_invalid");
        }
        // The challenge is spent from here on, so a repeat of the same activation is answered 404
        // and not with this receipt.
        issued.erase(found);
        issued_to.erase(parsed->challenge_ref);
        ++accepted;
        // When both hooks are set both run, this one first, and before the receipt is built.
        if (accepted_hook) {
            accepted_hook(parsed->host_key.public_key);
        }
        if (accepted_for_hook) {
            accepted_for_hook(*requester, parsed->host_key.public_key);
        }
        const auto& id = requester->app_instance_id;
        // The host and revocation references follow from the app instance id, so app1 gives
        // lantrove-host:app1 and lantrove-app:app1, while the activation reference is random each
        // time.
        json::Value receipt{
            {"contract", "corvanthel.lantrove.first-native-host-activation-receipt.v1"},
            {"activationRef", "pnha_" + encoding::hex_encode_lower(host_fresh(24))},
            {"appInstanceId", id},
            {"hostRef", "lantrove-host:" + id},
            {"state", "active"},
            {"registeredAt",
             rfc3339::format_utc(std::chrono::floor<std::chrono::seconds>(current_instant()))},
            {"revocationRef", "lantrove-app:" + id},
        };
        if (edit_receipt) {
            edit_receipt(receipt);
        }
        return host_answer(200, receipt);
    }
};

HubFirstNativeHost::HubFirstNativeHost(LocalRemoteServices& services, std::string actor_realm,
                                       ActorAppContext context)
    : state_(std::make_shared<State>()) {
    state_->actor_realm = std::move(actor_realm);
    state_->context = std::move(context);
    install(services);
}

HubFirstNativeHost::HubFirstNativeHost(LocalRemoteServices& services, std::string actor_realm,
                                       AppContextLookup contexts)
    : state_(std::make_shared<State>()) {
    state_->actor_realm = std::move(actor_realm);
    state_->contexts = std::move(contexts);
    install(services);
}

// Each constructor calls this last, once State is filled, so that no request can meet a
// half-filled one.
void HubFirstNativeHost::install(LocalRemoteServices& services) {
    services.hub_route("POST", std::string(first_native_host_challenge_path),
                       [state = state_](const RecordedRequest& r) { return state->challenge(r); });
    services.hub_route("POST", std::string(first_native_host_activation_path),
                       [state = state_](const RecordedRequest& r) { return state->activation(r); });
}

HubFirstNativeHost::~HubFirstNativeHost() = default;

void HubFirstNativeHost::set_challenge_lifetime(std::chrono::seconds lifetime) {
    replace(*state_, &State::lifetime, lifetime);
}

void HubFirstNativeHost::edit_challenges(std::function<void(json::Value&)> edit) {
    replace(*state_, &State::edit_challenge, std::move(edit));
}

// Sets both values under one lock, so no activation sees the new count with the old status. The
// count replaces what was left of an earlier one, and 0 ends the failures.
void HubFirstNativeHost::fail_next_activations(int count, int status) {
    std::lock_guard lock(state_->mutex);
    state_->failures = count;
    state_->failure_status = status;
}

void HubFirstNativeHost::edit_receipts(std::function<void(json::Value&)> edit) {
    replace(*state_, &State::edit_receipt, std::move(edit));
}

void HubFirstNativeHost::on_accepted(std::function<void(const std::string&)> accepted) {
    replace(*state_, &State::accepted_hook, std::move(accepted));
}

void HubFirstNativeHost::on_accepted_for(
    std::function<void(const ActorAppContext&, const std::string&)> accepted) {
    replace(*state_, &State::accepted_for_hook, std::move(accepted));
}

// Counts the challenge posts received, so one refused for an unknown app instance is included.
std::size_t HubFirstNativeHost::challenges_issued() const {
    return locked(*state_, [](const State& s) { return s.challenge_bodies.size(); });
}

std::vector<std::string> HubFirstNativeHost::challenge_bodies() const {
    return snapshot(*state_, &State::challenge_bodies);
}

std::vector<std::string> HubFirstNativeHost::activation_bodies() const {
    return snapshot(*state_, &State::activation_bodies);
}

std::size_t HubFirstNativeHost::activations_accepted() const {
    return snapshot(*state_, &State::accepted);
}

} // namespace corvanthel::testing
