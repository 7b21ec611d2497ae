#include "auth_authority_transition.hpp"

#include "fake_state.hpp"

#include <chrono>
#include <map>
#include <mutex>

#include "corvanthel/authority_transition/authority_transition.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "remote_services.hpp"

namespace corvanthel::testing {

namespace at = authority_transition;

namespace {

std::string transition_sha256_ref(std::string_view text) {
    const auto digest = crypto::sha256(text);
    return "sha256:" + encoding::hex_encode_lower(digest);
}

std::string transition_bearer(const RecordedRequest& request) {
    const std::string header = request.header("authorization").value_or("");
    return header.starts_with("Bearer ") ? header.substr(7) : std::string{};
}

// The routing attestation of a replacement session, in its full signed shape.
std::string transition_routing_attestation(std::string_view token, std::string_view application_id,
                                           std::chrono::system_clock::time_point issued,
                                           std::chrono::system_clock::time_point expires) {
    const auto seconds = [](std::chrono::system_clock::time_point when) {
        return std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
    };
    auto signature = crypto::random_bytes(64);
    const json::Value attestation = {
        {"version", "corvanthel-native-session-route-v1"},
        {"claims",
         {{"applicationId", std::string(application_id)},
          {"bearerSha256", encoding::hex_encode_lower(crypto::sha256(token))},
          {"expiresAt", seconds(expires)},
          {"issuedAt", seconds(issued)},
          {"issuerKeyId", "transition-issuer-1"},
          {"realmId", "realm-recovery"}}},
        {"signature", encoding::base64_encode(signature->span())},
    };
    return json::write_compact(attestation).value();
}

TestReply transition_refusal(int status, std::string_view detail) {
    return json_answer(status, json::Value{{"error", std::string(detail)}});
}

} // namespace

struct AuthAuthorityTransition::State {
    struct Prepared {
        DesktopLinkedSession session;
        at::AuthorityTransitionPrepareRequest request;
        std::string signing_message;
        json::Value admission;
        std::string answer;
        std::optional<std::string> receipt;
    };

    Sources sources;
    mutable std::mutex mutex;
    std::map<std::string, Prepared, std::less<>> prepared;
    bool offset_times = false;
    int refuse_status = 0;
    int preparations = 0;
    int submissions = 0;
    std::string replacement_token;

    [[nodiscard]] std::string answer_time(std::chrono::system_clock::time_point when) const {
        if (!offset_times) {
            return rfc3339::format_utc(std::chrono::floor<std::chrono::seconds>(when));
        }
        // The same instant two hours east, with half a second more.
        const auto shifted = std::chrono::floor<std::chrono::seconds>(when) + std::chrono::hours(2);
        std::string text = rfc3339::format_utc(shifted);
        text.pop_back();
        return text + ".5+02:00";
    }

    TestReply prepare(const RecordedRequest& http) {
        auto session = sources.session(transition_bearer(http));
        if (!session) {
            return transition_refusal(401, "unknown bearer");
        }
        auto body = json::parse(http.body);
        if (!body) {
            return transition_refusal(400, "malformed request");
        }
        auto request = at::prepare_request_record().read(*body);
        if (!request || !at::accept_prepare_request(*request)) {
            return transition_refusal(400, "invalid request");
        }
        const std::string request_digest = transition_sha256_ref(http.body);
        ++preparations;
        // The same request prepared again gets the same preparation.
        if (auto known = prepared.find(request_digest); known != prepared.end()) {
            return {.status = 200, .body = known->second.answer};
        }
        const auto now = std::chrono::system_clock::now();
        const std::string issued =
            rfc3339::format_utc(std::chrono::floor<std::chrono::seconds>(now));
        const std::string expires = rfc3339::format_utc(
            std::chrono::floor<std::chrono::seconds>(now) + std::chrono::minutes(10));
        const std::string approval_id = "ata_" + request_digest.substr(7);
        json::Value signed_body = {
            {"contract", at::native_approval_contract},
            {"approvalId", approval_id},
            {"requestDigest", request_digest},
            {"sessionRef", "session-" + session->app_instance_id},
            {"issuedAt", issued},
            {"expiresAt", expires},
            {"principalId", session->principal_id},
            {"applicationId", session->application_id},
            {"appInstanceId", session->app_instance_id},
        };
        json::Value native_approval = {
            {"contract", at::native_approval_contract},
            {"approvalId", approval_id},
            {"requestDigest", request_digest},
            {"sessionRef", signed_body["sessionRef"]},
            {"issuedAt", issued},
            {"expiresAt", expires},
        };
        json::Value admission = {
            {"contract", at::admission_contract},
            {"transition",
             {{"transitionId", request->transition_id},
              {"actorPrincipalId", session->principal_id},
              {"actorAccountSpaceId", session->account_space_id},
              {"actorAccountSpaceRevision", session->account_space_revision},
              {"oldActorOrigin", session->actor_base_url},
              {"oldActorRegistrationId", session->actor_registration_id},
              {"newActorOrigin", request->new_actor_origin},
              {"newActorRuntimeId", request->new_actor_runtime_id},
              {"newActorRegistrationId", request->new_actor_registration_id},
              {"configurationJson", request->configuration_json}}},
            {"nativeApproval", native_approval},
        };
        const std::string message = std::string(at::native_approval_contract) + "\n" +
                                    json::write_compact(signed_body).value();
        json::Value answer = {
            {"contract", at::preparation_contract},
            {"requestDigest", request_digest},
            {"review",
             {{"operation", at::review_operation},
              {"principalId", session->principal_id},
              {"fromActorOrigin", session->actor_base_url},
              {"toActorOrigin", request->new_actor_origin},
              {"expiresAt", expires}}},
            {"signingMessage", message},
            {"admission", admission},
            {"preparationDigest", at::preparation_digest(request_digest, message)},
        };
        TestReply reply = json_answer(200, answer);
        prepared[request_digest] = Prepared{.session = *session,
                                            .request = *request,
                                            .signing_message = message,
                                            .admission = std::move(admission),
                                            .answer = reply.body,
                                            .receipt = std::nullopt};
        return reply;
    }

    TestReply submit(const RecordedRequest& http) {
        ++submissions;
        if (refuse_status != 0) {
            const int status = std::exchange(refuse_status, 0);
            return transition_refusal(status, "refused");
        }
        auto session = sources.session(transition_bearer(http));
        auto body = json::parse(http.body);
        if (!session || !body || !body->is_object()) {
            return transition_refusal(401, "unknown bearer");
        }
        const json::Value* approval = json::member(*body, "nativeApproval");
        if (approval == nullptr || !approval->is_object()) {
            return transition_refusal(400, "no approval");
        }
        auto found = prepared.find(text_member(*approval, "requestDigest"));
        if (found == prepared.end()) {
            return transition_refusal(404, "unknown transition");
        }
        Prepared& entry = found->second;
        if (entry.receipt) {
            return {.status = 200, .body = *entry.receipt};
        }
        if (*session != entry.session) {
            return transition_refusal(403, "another session");
        }
        // The admission as prepared, with only the proof added.
        json::Value unproven = *body;
        const json::Value* proof = json::member(*approval, "proof");
        if (proof == nullptr || !proof->is_object() ||
            text_member(*proof, "algorithm") != "ES256") {
            return transition_refusal(400, "no proof");
        }
        const std::string signature_text = text_member(*proof, "signature");
        unproven["nativeApproval"].erase("proof");
        if (unproven != entry.admission) {
            return transition_refusal(409, "admission changed");
        }
        auto signature = encoding::base64_decode(signature_text, encoding::Base64Alphabet::UrlSafe,
                                                 encoding::Padding::Unpadded);
        auto key = sources.host_key(entry.session);
        const auto digest = crypto::sha256(entry.signing_message);
        if (!signature || signature->size() != 64 || !key ||
            !crypto::p256_verify_digest(*key, digest, *signature)) {
            return transition_refusal(403, "proof refused");
        }

        const auto now = std::chrono::system_clock::now();
        replacement_token = random_b64u(32);
        const DesktopLinkedSession& old = entry.session;
        const std::string routing = transition_routing_attestation(
            replacement_token, old.application_id, now, now + std::chrono::hours(24));
        if (sources.replacement_issued) {
            sources.replacement_issued(old, replacement_token, routing);
        }
        json::Value receipt = {
            {"contract", at::receipt_contract},
            {"transitionId", entry.request.transition_id},
            {"status", at::applied_status},
            {"requestDigest", found->first},
            {"evidenceDigest", transition_sha256_ref(entry.request.promotion_evidence_json)},
            {"configurationDigest", at::configuration_digest(entry.request.configuration_json)},
            {"promotionTerm", 2},
            {"committedLogPosition", 17},
            {"newActorRuntimeId", entry.request.new_actor_runtime_id},
            {"appliedAt", answer_time(now)},
            {"idempotent", false},
            {"replacementSession",
             {{"contract", at::replacement_session_contract},
              {"accessToken", replacement_token},
              {"principalId", old.principal_id},
              {"accountSpaceId", old.account_space_id},
              {"accountSpaceRevision", old.account_space_revision},
              {"actorRegistrationId", entry.request.new_actor_registration_id},
              {"actorBaseUrl", entry.request.new_actor_origin},
              {"deviceId", old.device_id},
              {"appInstanceId", old.app_instance_id},
              {"applicationId", old.application_id},
              {"platform", old.platform},
              {"signerIdentity", old.signer_identity},
              {"assuranceClass", old.assurance_class},
              {"runtimeFamilies", old.runtime_families},
              {"expiresAt", answer_time(now + std::chrono::hours(24))},
              {"routingAttestation", routing}}},
        };
        entry.receipt = json::write_compact(receipt).value();
        return {.status = 200, .body = *entry.receipt};
    }
};

AuthAuthorityTransition::AuthAuthorityTransition(Sources sources)
    : state_(std::make_shared<State>()) {
    state_->sources = std::move(sources);
}

AuthAuthorityTransition::~AuthAuthorityTransition() = default;

void AuthAuthorityTransition::install(HttpsTestServer& server) {
    std::weak_ptr<State> weak = state_;
    server.route("POST", std::string(at::prepare_path), [weak](const RecordedRequest& request) {
        auto state = weak.lock();
        if (!state) {
            return TestReply{.status = 503};
        }
        std::lock_guard lock(state->mutex);
        return state->prepare(request);
    });
    server.route("POST", std::string(at::submit_path), [weak](const RecordedRequest& request) {
        auto state = weak.lock();
        if (!state) {
            return TestReply{.status = 503};
        }
        std::lock_guard lock(state->mutex);
        return state->submit(request);
    });
}

void AuthAuthorityTransition::set_offset_times(bool offset) {
    replace(*state_, &State::offset_times, offset);
}

void AuthAuthorityTransition::refuse_next_submission(int status) {
    replace(*state_, &State::refuse_status, status);
}

void AuthAuthorityTransition::serve_failure_switch(HttpsTestServer& server) {
    std::weak_ptr<State> weak = state_;
    server.route("POST", std::string(transition_failure_path), [weak](const RecordedRequest&) {
        auto state = weak.lock();
        if (!state) {
            return TestReply{.status = 503};
        }
        replace(*state, &State::refuse_status, 503);
        return json_answer(201, json::Value{{"failingSubmissions", 1}});
    });
}

int AuthAuthorityTransition::preparations() const {
    return snapshot(*state_, &State::preparations);
}

int AuthAuthorityTransition::submissions() const {
    return snapshot(*state_, &State::submissions);
}

std::string AuthAuthorityTransition::replacement_token() const {
    return snapshot(*state_, &State::replacement_token);
}

} // namespace corvanthel::testing
