/*
 * Serves two POST routes on the fake auth host that work as a pair: one checks a target request
 * and issues a signed record, the other admits a request that matches a record issued before. Both
 * handlers run on one shared State under its mutex, and check a request's form and digest first,
 * then its signature, then what the authority knows. The list of issued records links them, so an
 * admission can succeed only after a target was answered. The setters shape later answers, and the
 * getters read back what the handlers recorded.
 */
#include "auth_source_absent.hpp"

#include "fake_state.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/validators.hpp"

#include <mutex>
#include <set>
#include <stdexcept>

namespace corvanthel::testing {
namespace {

TestReply answer(int status, const json::Value& value) {
    return {.status = status, .body = *json::write_compact(value)};
}

} // namespace

// Works on its own copy of the record and fills it in a fixed order: the issuer's members first,
// then the digest, then the signing message, so that each step reads a record whose earlier
// members are final. A digest or message that can't be made throws, so no unsigned record is ever
// returned.
SourceAbsentRecoveryTargetRecord signed_target_record(SourceAbsentRecoveryTargetRecord record,
                                                      const crypto::Ed25519KeyPair& issuer,
                                                      std::string_view issuer_key_id) {
    record.issuer_key_id = std::string(issuer_key_id);
    record.issuer_public_key = encoding::base64_encode(issuer.public_key());
    auto digest = target_record_digest(record);
    if (!digest) {
        throw std::runtime_error("fake authority: record digest");
    }
    record.record_digest = *digest;
    auto message = target_signing_message(record);
    if (!message) {
        throw std::runtime_error("fake authority: signing message");
    }
    record.signature =
        encoding::base64_encode(crypto::ed25519_sign(issuer, crypto::bytes_of(*message)));
    return record;
}

// The facts, issuer key and origin are set at construction and not written again. The members
// below the mutex change while requests are served, so the handlers hold it from start to finish.
struct AuthSourceAbsentRecovery::State {
    State(RecoveryAuthorityFacts f, crypto::Ed25519KeyPair key, Url o)
        : facts(std::move(f)), issuer(std::move(key)), origin(std::move(o)) {}

    RecoveryAuthorityFacts facts;
    crypto::Ed25519KeyPair issuer;
    Url origin;
    mutable std::mutex mutex;
    std::int64_t lifetime = 60;
    // The edit functions and the installation lookup are called with the mutex held. They must not
    // call back into a method of this object that locks it, such as admitted(), because std::mutex
    // is not recursive.
    std::function<void(SourceAbsentRecoveryTargetRecord&)> edit_record;
    std::function<void(json::Value&)> edit_target_answer;
    std::function<void(json::Value&)> edit_admission_answer;
    // Records as they were signed, never trimmed. An admission may therefore match any earlier
    // target, not just the latest one.
    std::vector<SourceAbsentRecoveryTargetRecord> issued;
    std::vector<RecordedRequest> seen;
    RecoveringInstallationLookup installations;
    std::set<std::string> admitted;
    std::size_t target_requests = 0;
    std::size_t admissions = 0;
    std::string refusal;

    // Keeps the reason for last_refusal() and sends the same text as the answer's error. The
    // caller must already hold the mutex.
    TestReply refuse(int status, std::string why) {
        refusal = std::move(why);
        return answer(status, json::Value{{"error", refusal}});
    }

    TestReply target(const RecordedRequest& http) {
        std::lock_guard lock(mutex);
        // Recorded and counted before any check, so refused requests show up in both. Clearing the
        // refusal here keeps an earlier reason from outliving a request that succeeds.
        seen.push_back(http);
        ++target_requests;
        refusal.clear();
        // Both values are compared whole: a missing header is refused, and so is a content type
        // with a parameter such as "application/json; charset=utf-8".
        if (http.header("content-type") != "application/json" ||
            http.header("cache-control") != "no-store") {
            return refuse(400, "headers");
        }
        auto request = read_target_request(http.body);
        if (!request) {
            return refuse(400, "unreadable request: " + request.error().message);
        }
        // Writes the parsed request out again and compares it with the received bytes, so a body
        // that parses but is written differently is still refused.
        auto canonical = canonical_target_request(*request);
        if (!canonical || *canonical != http.body) {
            return refuse(400, "body is not canonical");
        }
        // The digest is recomputed from the request, and tested for failure before it is read. The
        // window must be exactly 30 seconds: issued at 1000, the request has to expire at 1030,
        // and 1029 or 1031 is refused.
        auto digest = target_request_digest(*request);
        if (request->contract != source_absent_target_request_contract ||
            request->contract_version != "1" ||
            request->request_path != source_absent_target_path ||
            request->audience != vidudovu_audience || !digest ||
            *digest != request->request_digest || request->expires_at != request->issued_at + 30) {
            return refuse(400, "request does not hold");
        }
        // The signature covers a text made from the digest alone. It speaks for the request's
        // contents because the digest was matched against them just above, so this check has to
        // come second.
        if (!gateway_signature_holds(request->installation.app_public_key,
                                     target_request_proof_text(request->request_digest),
                                     request->application_proof_signature)) {
            return refuse(401, "gateway signature");
        }
        // The facts name the one known installation unless a lookup was given, which then replaces
        // all three ids.
        RecoveringInstallation known{facts.principal_id, facts.credential_id, facts.device_id};
        if (installations) {
            auto found = installations(request->installation.app_instance_id);
            if (!found) {
                return refuse(404, "unknown credential");
            }
            known = std::move(*found);
        }
        // The credential is named twice in a request, at the top and inside the installation, and
        // both must match. The source realm is compared with the facts even when a lookup supplied
        // the ids.
        if (request->credential_id != known.credential_id ||
            request->installation.credential_id != known.credential_id ||
            request->installation.device_id != known.device_id ||
            request->principal_id != known.principal_id ||
            request->source_vidudovu_realm_id != facts.source_vidudovu_realm_id) {
            return refuse(404, "unknown credential");
        }
        // Times derive from the request's issue time: issued at 100000 with the default lifetime,
        // the record expires at 100060 and the loss boundary is one day earlier, 13600. The
        // members left empty here are filled in by signed_target_record.
        SourceAbsentRecoveryTargetRecord record{
            .contract = std::string(source_absent_target_contract),
            .contract_version = "1",
            .credential_id = known.credential_id,
            .device_id = known.device_id,
            .expires_at = request->issued_at + lifetime,
            .installation = request->installation,
            .principal_id = known.principal_id,
            .replacement_actor_member_id = facts.replacement_actor_member_id,
            .replacement_actor_origin = facts.replacement_actor_origin,
            .replacement_actor_runtime_id = facts.replacement_actor_runtime_id,
            .replacement_actor_trust_key_ref = facts.replacement_actor_trust_key_ref,
            .replacement_vidudovu_origin = origin.href(),
            .source_loss_boundary_at = request->issued_at - 86'400,
            .source_vidudovu_realm_id = facts.source_vidudovu_realm_id,
            .witness_digest = sha256_reference("witness of " + known.credential_id),
            .record_digest = {},
            .issuer_realm_id = facts.issuer_realm_id,
            .issuer_runtime_id = facts.issuer_runtime_id,
            .issuer_key_id = {},
            .issuer_public_key = {},
            .signature = {},
        };
        // Editing before signing gives the changed record a matching digest and signature. Edits
        // to the digest, the signature or the issuer's key members are lost, since signing
        // overwrites them.
        if (edit_record) {
            edit_record(record);
        }
        record = signed_target_record(std::move(record), issuer, facts.issuer_key_id);
        // Stored before the answer is edited, so an admission is compared with the record as
        // signed, whatever the edited JSON said.
        issued.push_back(record);
        json::Value value = json::to_value(write_target_record(record));
        if (edit_target_answer) {
            edit_target_answer(value);
        }
        return answer(200, value);
    }

    TestReply admission(const RecordedRequest& http) {
        std::lock_guard lock(mutex);
        seen.push_back(http);
        refusal.clear();
        auto request = read_admission_request(http.body);
        if (!request) {
            return refuse(400, "unreadable request: " + request.error().message);
        }
        // The digest is taken over the request without its proof, since the proof signs a text
        // made from that digest and could not be part of it.
        auto canonical = canonical_json(*request);
        auto without_proof = canonical_without_proof(*request);
        if (!canonical || *canonical != http.body || !without_proof ||
            admission_request_digest(*without_proof) != request->request_digest ||
            request->contract != source_absent_admission_contract ||
            request->contract_version != "1" ||
            request->request_path != source_absent_admission_path ||
            request->audience != vidudovu_audience) {
            return refuse(400, "request does not hold");
        }
        if (!gateway_signature_holds(request->installation.app_public_key,
                                     admission_request_proof_text(request->request_digest),
                                     request->application_proof_signature)) {
            return refuse(401, "gateway signature");
        }
        // Looks for an issued record with the same installation, replacement member, expiry and
        // loss boundary. A request that mixes values from two records matches neither.
        bool known = false;
        for (const auto& record : issued) {
            known = known ||
                    (record.installation == request->installation &&
                     record.replacement_actor_member_id == request->replacement_actor_member_id &&
                     record.expires_at == request->expires_at &&
                     record.source_loss_boundary_at == request->source_loss_boundary_at);
        }
        // The expiry itself is already too late: for a target that expires at 1060, a request
        // issued at 1059 passes and one issued at 1060 is refused.
        if (!known || request->issued_at >= request->expires_at) {
            return refuse(404, "no such target");
        }
        // A repeated admission raises the count again, while the set holds the app instance once.
        ++admissions;
        admitted.insert(request->installation.app_instance_id);
        json::Value value = {
            {"contract", std::string(source_absent_admission_answer_contract)},
            {"contractVersion", "1"},
            {"clientRequestDigest", request->request_digest},
            {"validationBundle", {{"admittedMemberId", request->replacement_actor_member_id}}}};
        if (edit_admission_answer) {
            edit_admission_answer(value);
        }
        return answer(200, value);
    }
};

// Passes an empty lookup, which makes target() fall back to the ids in the facts.
AuthSourceAbsentRecovery::AuthSourceAbsentRecovery(LocalRemoteServices& services,
                                                   RecoveryAuthorityFacts facts)
    : AuthSourceAbsentRecovery(services, std::move(facts), nullptr) {}

AuthSourceAbsentRecovery::AuthSourceAbsentRecovery(LocalRemoteServices& services,
                                                   RecoveryAuthorityFacts facts,
                                                   RecoveringInstallationLookup installations)
    : state_(std::make_shared<State>(std::move(facts), *crypto::ed25519_generate(),
                                     services.auth_url())) {
    // Set before the routes are registered, so no request can arrive while the lookup is still
    // missing.
    state_->installations = std::move(installations);
    // The handlers hold the state weakly, so they don't keep it alive after this object is
    // destroyed and answer 410 from then on. A request already running holds a strong pointer
    // until it returns.
    std::weak_ptr<State> weak = state_;
    services.auth_server().route("POST", std::string(source_absent_target_path),
                                 [weak](const RecordedRequest& r) {
                                     auto state = weak.lock();
                                     return state ? state->target(r) : TestReply{.status = 410};
                                 });
    services.auth_server().route("POST", std::string(source_absent_admission_path),
                                 [weak](const RecordedRequest& r) {
                                     auto state = weak.lock();
                                     return state ? state->admission(r) : TestReply{.status = 410};
                                 });
}

AuthSourceAbsentRecovery::~AuthSourceAbsentRecovery() = default;

// The reference points into the state, so it must not be used after this object is destroyed.
const RecoveryAuthorityFacts& AuthSourceAbsentRecovery::facts() const {
    return state_->facts;
}
const std::string& AuthSourceAbsentRecovery::issuer_key_id() const {
    return state_->facts.issuer_key_id;
}
crypto::Ed25519PublicKey AuthSourceAbsentRecovery::issuer_public_key() const {
    return state_->issuer.public_key();
}
Url AuthSourceAbsentRecovery::origin() const {
    return state_->origin;
}

// Applies to targets answered from now on; records already issued keep their expiry. With 0 a
// record expires at the moment its request was issued, so an admission issued then or later is
// refused.
void AuthSourceAbsentRecovery::set_target_lifetime(std::int64_t seconds) {
    replace(*state_, &State::lifetime, seconds);
}
void AuthSourceAbsentRecovery::edit_records(
    std::function<void(SourceAbsentRecoveryTargetRecord&)> edit) {
    replace(*state_, &State::edit_record, std::move(edit));
}
void AuthSourceAbsentRecovery::edit_target_answers(std::function<void(json::Value&)> edit) {
    replace(*state_, &State::edit_target_answer, std::move(edit));
}
void AuthSourceAbsentRecovery::edit_admission_answers(std::function<void(json::Value&)> edit) {
    replace(*state_, &State::edit_admission_answer, std::move(edit));
}

std::size_t AuthSourceAbsentRecovery::target_requests() const {
    return snapshot(*state_, &State::target_requests);
}
std::size_t AuthSourceAbsentRecovery::admissions_accepted() const {
    return snapshot(*state_, &State::admissions);
}
bool AuthSourceAbsentRecovery::admitted(std::string_view app_instance_id) const {
    std::lock_guard lock(state_->mutex);
    return state_->admitted.contains(std::string(app_instance_id));
}
std::string AuthSourceAbsentRecovery::last_refusal() const {
    return snapshot(*state_, &State::refusal);
}
std::vector<RecordedRequest> AuthSourceAbsentRecovery::requests() const {
    return snapshot(*state_, &State::seen);
}

} // namespace corvanthel::testing
