/*
 * Serves a lookup of the caller's personas and the registration of a key for one of them, both
 * over one state the route handlers share. A lookup opens a round: it resets the counter that
 * numbers the registrations after it, and a test's planned refusal is matched against that number.
 * A registration that passes the body check replaces the key stored for its principal and subject
 * and is appended to the accepted list. Successful answers go through the test's hook; refusals
 * bypass it.
 */
#include "hub_private_object_recipients.hpp"

#include "fake_state.hpp"

#include "corvanthel/actor_hub/runtime_private_object.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/validators.hpp"

#include <algorithm>
#include <map>
#include <mutex>

namespace corvanthel::testing {

namespace {

// The two also appear joined: "palavorin:local" is the required runtimeScope, and
// "palavorin/local" ends the lookup path.
constexpr std::string_view recipient_family = "palavorin";
constexpr std::string_view recipient_lane = "local";

// Why the body is not a registration the principal may make; empty when it is.
std::string recipient_body_fault(const json::Value& body, const std::string& principal,
                                 const std::vector<std::string>& personas) {
    // Seventeen is version, the 13 members of the fixed table, and subjectId, recipientRef and
    // publicKeyMaterial.
    if (!body.is_object() || body.size() != 17) {
        return "member_count";
    }
    // Types are settled before any text is read. Apart from version, members are strings, so
    // exclusiveUse has to be the text "true"; a JSON boolean is refused under that member's name.
    for (const auto& [key, value] : body.items()) {
        if (key == "version") {
            if (!value.is_number_unsigned() || value.get<std::uint64_t>() != 1) {
                return "version";
            }
        } else if (!value.is_string()) {
            return key;
        }
    }
    const std::string subject = text_member(body, "subjectId");
    const std::string key_ref = text_member(body, "recipientRef");
    const auto spki = encoding::base64_decode(text_member(body, "publicKeyMaterial"));
    // keyRef is compared with the body's own recipientRef, so the digest check on recipientRef
    // further down binds both.
    const std::pair<std::string_view, std::string> fixed[] = {
        {"principalId", principal},
        {"managedByPrincipalId", principal},
        {"runtimeFamilyId", std::string(recipient_family)},
        {"runtimeNetworkLaneId", std::string(recipient_lane)},
        {"runtimeScope", std::string(recipient_family) + ":" + std::string(recipient_lane)},
        {"subjectKind", "persona"},
        {"recipientKind", "lantrove_private_object"},
        {"keyRef", key_ref},
        {"keyPurpose", "private_object_content_key_wrap"},
        {"keyAlgorithm", "RSA_OAEP_256"},
        {"usageScope", "persona_private_object_recovery_and_delivery"},
        {"exclusiveUse", "true"},
        {"source", "lantrove_non_exportable_device"},
    };
    for (const auto& [key, expected] : fixed) {
        if (text_member(body, key) != expected) {
            return std::string(key);
        }
    }
    // A key whose size cannot be read counts as 0 bits and is refused; exactly 2048 passes. This
    // has to precede the digest check, which dereferences the decoded bytes.
    if (!spki || crypto::rsa_public_key_bits(*spki).value_or(0) < 2048) {
        return "publicKeyMaterial";
    }
    // The reference is derived from the decoded key bytes, not their Base64 text: "ckr_" and the
    // first 24 hex digits of the SHA-256, 28 characters in all.
    if (key_ref != "ckr_" + sha256_hex(std::string_view(reinterpret_cast<const char*>(spki->data()),
                                                        spki->size()))
                                .substr(0, 24)) {
        return "recipientRef";
    }
    if (std::ranges::find(personas, subject) == personas.end()) {
        return "subjectId";
    }
    return {};
}

} // namespace

struct HubPrivateObjectRecipients::State {
    mutable std::mutex mutex;
    AppContextLookup app_instances;
    PersonaLookup personas;
    Edit edit;
    // The position in a round and the status to answer; it stays in force over later rounds until
    // cleared.
    std::optional<std::pair<std::size_t, int>> refusal;
    std::size_t registrations_since_lookup = 0;
    std::map<std::pair<std::string, std::string>, std::string> keys;
    std::vector<json::Value> accepted;
    std::size_t lookups = 0;

    std::optional<ActorAppContext> caller(const RecordedRequest& request) const {
        return app_instances(proven_app_instance(request));
    }

    // Callers hold the mutex, since the hook is read here; a hook that locks it again would
    // deadlock.
    TestReply answer(std::string_view route, json::Value value) const {
        if (edit) {
            edit(route, value);
        }
        return json_answer(200, value);
    }

    TestReply subjects(const RecordedRequest& request) {
        const auto context = caller(request);
        if (!context) {
            return refusal_answer(403, "unknown_app_instance");
        }
        std::lock_guard lock(mutex);
        // Counted after the caller check, so an unknown instance neither adds a lookup nor starts
        // a new round.
        ++lookups;
        registrations_since_lookup = 0;
        json::Value listed = json::Value::array();
        for (const auto& id : personas(context->principal_id)) {
            listed.push_back({{"subjectKind", "persona"}, {"subjectId", id}});
        }
        return answer("subjects", {{"contract", runtime_private_object_subjects_contract},
                                   {"principalId", context->principal_id},
                                   {"runtimeFamilyId", recipient_family},
                                   {"runtimeNetworkLaneId", recipient_lane},
                                   {"subjects", std::move(listed)}});
    }

    TestReply registration(const RecordedRequest& request) {
        const auto context = caller(request);
        if (!context) {
            return refusal_answer(403, "unknown_app_instance");
        }
        auto body = json::parse(request.body, {.duplicates = json::Duplicates::Refuse});
        if (!body) {
            return refusal_answer(400, "invalid_json");
        }
        const auto known = personas(context->principal_id);
        std::lock_guard lock(mutex);
        // Refused and faulty registrations use up a number too, though unparsable JSON does not.
        // With refuse_registration(1, 503), the first registration after a lookup goes on to the
        // body check, the second gets 503, and a retry without a new lookup is number 2 and
        // escapes the refusal.
        const std::size_t nth = registrations_since_lookup++;
        if (refusal && refusal->first == nth) {
            return refusal_answer(refusal->second, "registration_refused");
        }
        if (auto fault = recipient_body_fault(*body, context->principal_id, known);
            !fault.empty()) {
            // The fault is a member name or "member_count", so a wrong keyPurpose is answered as
            // "invalid_keyPurpose".
            return refusal_answer(400, "invalid_" + fault);
        }
        const std::string subject = text_member(*body, "subjectId");
        const std::string key = text_member(*body, "publicKeyMaterial");
        keys[{context->principal_id, subject}] = key;
        accepted.push_back(*body);
        return answer("registration", {{"recipientKey",
                                        {{"recipientRef", text_member(*body, "recipientRef")},
                                         {"subjectId", subject},
                                         {"runtimeFamilyId", recipient_family},
                                         {"runtimeNetworkLaneId", recipient_lane},
                                         {"algorithm", "RSA_OAEP_256"},
                                         {"publicKeySpki", key}}}});
    }
};

HubPrivateObjectRecipients::HubPrivateObjectRecipients(LocalRemoteServices& services,
                                                       AppContextLookup app_instances,
                                                       PersonaLookup personas)
    : state_(std::make_shared<State>()) {
    state_->app_instances = std::move(app_instances);
    state_->personas = std::move(personas);
    services.hub_route("GET",
                       std::string(runtime_private_object_subjects_path) +
                           std::string(recipient_family) + "/" + std::string(recipient_lane),
                       [state = state_](const RecordedRequest& r) { return state->subjects(r); });
    services.hub_route(
        "POST", std::string(runtime_private_object_recipients_path),
        [state = state_](const RecordedRequest& r) { return state->registration(r); });
}

HubPrivateObjectRecipients::~HubPrivateObjectRecipients() = default;

void HubPrivateObjectRecipients::edit_answers(Edit edit) {
    replace(*state_, &State::edit, std::move(edit));
}

void HubPrivateObjectRecipients::refuse_registration(std::size_t nth, int status) {
    // Replaces an earlier planned refusal. The count is shared by all app instances, so requests
    // from another one shift which registration is hit.
    replace(*state_, &State::refusal, std::pair(nth, status));
}

void HubPrivateObjectRecipients::accept_registrations() {
    // Leaves the counter alone: the round goes on, just without the refusal.
    std::lock_guard lock(state_->mutex);
    state_->refusal.reset();
}

std::optional<std::string>
HubPrivateObjectRecipients::registered_key(std::string_view principal_id,
                                           std::string_view subject_id) const {
    return record_of(*state_, &State::keys,
                     std::pair{std::string(principal_id), std::string(subject_id)});
}

std::vector<json::Value> HubPrivateObjectRecipients::registrations() const {
    // Bodies as received, repeats for one subject included, whereas registered_key gives just the
    // latest key.
    return snapshot(*state_, &State::accepted);
}

std::size_t HubPrivateObjectRecipients::subject_lookups() const {
    return snapshot(*state_, &State::lookups);
}

} // namespace corvanthel::testing
