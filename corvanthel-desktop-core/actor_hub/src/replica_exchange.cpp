/*
 * Carries out the replica enrollment exchanges with the hub: binding, issue, preparation, receipt
 * and reconstruction review. Each first checks that the client stands for the expected host, then
 * posts through replica_post_raw_checked and gives the raw answer to the model or journal handle
 * to judge. The caller passes the time once and ExchangeClock moves it on, so checks made later in
 * an exchange see the time it has taken. Preparation, receipt and review also check their retained
 * data again after the proof is obtained and just before sending.
 */
#include "corvanthel/actor_hub/replica_exchange.hpp"

#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/foundation/unicode_text.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/replica_enrollment/replica_json.hpp"

#include <chrono>
#include <limits>

namespace corvanthel {
namespace {

using Kind = DesktopCoreError::Kind;

std::unexpected<DesktopCoreError> exchange_mismatched() {
    return std::unexpected(DesktopCoreError(Kind::InvalidSigningIntent));
}

bool is_role(std::string_view role) {
    return role == "source" || role == "target";
}

// The caller's wall-clock reading moved on by the monotonic time elapsed since
// the exchange started, in whole milliseconds; the wall clock is not read again.
class ExchangeClock {
  public:
    // `now` is taken to be true at the moment of construction, so the clock must be created before
    // the work whose duration should count.
    explicit ExchangeClock(rfc3339::Instant now)
        : now_(now), started_(std::chrono::steady_clock::now()) {}
    // The steady clock does not run backwards, so the result is never earlier than the starting
    // time. Starting at 12:00:00, 1.2509 seconds later it gives 12:00:01.250.
    [[nodiscard]] rfc3339::Instant current() const {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started_);
        return now_ + std::chrono::duration_cast<rfc3339::Nanoseconds>(elapsed);
    }

  private:
    rfc3339::Instant now_;
    std::chrono::steady_clock::time_point started_;
};

// A JSON integer that fits a signed 64-bit value; no fraction, no string.
std::optional<std::int64_t> signed_seconds(const json::Value* value) {
    // A missing member, a string and a number with a fraction all end here, so callers need only
    // one test.
    if (!value || !value->is_number_integer()) {
        return std::nullopt;
    }
    // An unsigned value may exceed the signed range: 9223372036854775808 is refused here, where a
    // bare cast would make it negative.
    if (value->is_number_unsigned()) {
        const auto unsigned_value = value->get<std::uint64_t>();
        if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(unsigned_value);
    }
    return value->get<std::int64_t>();
}

bool exchange_text_member_is(const json::Value& object, std::string_view name,
                             std::string_view expected) {
    // A missing member or one that is not a string counts as a mismatch. The type is tested first
    // because get_ref throws on any other type.
    const json::Value* value = json::member(object, name);
    return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// The proposal's side for the role names exactly the binding's actor, origin,
// principal, controller and replica signing key; its window holds `now`.
bool proposal_names_binding(const json::Value& proposal, std::string_view role,
                            const ReplicaEnrollmentBinding& binding, rfc3339::Instant now) {
    // The role doubles as the member name, so "source" reads the proposal's "source" object. The
    // caller must already have limited it to the two known roles.
    const json::Value* side = json::member(proposal, role);
    if (!side || !side->is_object() ||
        !exchange_text_member_is(*side, "actorRef", binding.actor_ref) ||
        !exchange_text_member_is(*side, "origin", binding.origin) ||
        !exchange_text_member_is(*side, "principalId", binding.principal_id) ||
        !exchange_text_member_is(*side, "controllerKey", binding.controller_key) ||
        !exchange_text_member_is(*side, "signingKey", binding.replica_signing_key)) {
        return false;
    }
    const auto issued = signed_seconds(json::member(proposal, "issuedAt"));
    const auto expires = signed_seconds(json::member(proposal, "expiresAt"));
    // Compared in whole seconds, with the start included and the end excluded: for a window from
    // 100 to 200, the seconds 100 and 199 pass and 200 fails.
    const std::int64_t seconds = replica::unix_seconds(now);
    return issued && expires && *issued <= seconds && *expires > seconds;
}

} // namespace

// The host state serves only as a gate here. The expectation itself is built from the verified
// authority, the context and the caller's key and runtime ids.
std::expected<ReplicaBindingExpectation, DesktopCoreError> replica_binding_expectation(
    const VerifiedAuthorityBinding& authority, const ActorAppContext& context,
    const NativeHostState& host, std::string_view controller_key, std::string_view key_ref,
    std::string_view runtime_family_id, std::string_view runtime_network_lane_id) {
    if (!ReplicaBindingExpectation::usable_context(context) || host.state != "ready") {
        return std::unexpected(replica::mismatch());
    }
    if (auto valid = host.validate(context); !valid) {
        return std::unexpected(valid.error());
    }
    // require_key lets a missing key ref through, but a "ready" host that passed validate has one,
    // so both the key and its ref are really compared at this point.
    if (auto held = host.require_key(controller_key, key_ref); !held) {
        return std::unexpected(held.error());
    }
    return ReplicaBindingExpectation::from_verified_authority(
        authority, context, controller_key, key_ref, runtime_family_id, runtime_network_lane_id);
}

// The path is looked at only when `root_path` is set, in which case it must be "/". Credentials,
// query and fragment are not part of an origin, so they are excluded one by one.
bool ActorBrokerClient::names_replica_host(std::string_view origin, std::string_view principal_id,
                                           std::string_view app_instance_id,
                                           std::string_view actor_registration_ref,
                                           bool root_path) const {
    return base_url_.scheme() == "https" && base_url_.serialize_origin() == origin &&
           (!root_path || base_url_.pathname() == "/") && !base_url_.has_credentials() &&
           !base_url_.has_query() && !base_url_.has_fragment() &&
           context_.application_id == desktop_application_id &&
           context_.principal_id == principal_id && context_.app_instance_id == app_instance_id &&
           context_.actor_registration_id == actor_registration_ref;
}

std::expected<void, DesktopCoreError>
ActorBrokerClient::preparation_local_context(const ReplicaEnrollmentBinding& binding) const {
    // Passes true for the root path, which makes this stricter than the binding and issue
    // exchanges; both pass false and so accept a base URL with a path.
    if (!names_replica_host(binding.origin, binding.principal_id, binding.app_instance_id,
                            binding.actor_registration_ref, true)) {
        return exchange_mismatched();
    }
    return {};
}

std::expected<std::string, DesktopCoreError>
ActorBrokerClient::replica_post_raw(std::string_view path, const json::Value& body,
                                    std::uint16_t expected_status) const {
    // For exchanges with nothing to check again before sending; the callback always succeeds.
    return replica_post_raw_checked(path, body, expected_status,
                                    []() -> std::expected<void, DesktopCoreError> { return {}; });
}

std::expected<std::string, DesktopCoreError> ActorBrokerClient::replica_post_raw_checked(
    std::string_view path, const json::Value& body, std::uint16_t expected_status,
    const std::function<std::expected<void, DesktopCoreError>()>& check) const {
    // Encoded once: the size check, the proof and the request all use these same bytes. Encoding
    // again after the proof would risk sending bytes the proof was not made for.
    auto bytes = json::write_compact(body);
    if (!bytes) {
        return std::unexpected(DesktopCoreError::invalid_actor_hub_contract(bytes.error().message));
    }
    // Preparation requests have a limit of their own; every other path shares the general one.
    const std::size_t limit =
        path == replica_prepare_path ? replica_prepare_request_limit : replica_request_limit;
    if (auto valid = validate_encoded_request_limit(true, *bytes, limit); !valid) {
        return std::unexpected(valid.error());
    }
    auto proof = proof_provider_->proof_header("POST", path, *bytes);
    if (!proof) {
        return std::unexpected(proof.error());
    }
    // A proof of white space alone counts as missing. The lossy decoding serves this test only,
    // and the proof is sent as it was obtained.
    if (trim_unicode_white_space(decode_utf8_lossy(*proof)).empty()) {
        return std::unexpected(DesktopCoreError(Kind::GatewayProofUnavailable));
    }
    // Placed after the proof and before the request, so whatever changed while the proof was being
    // obtained still stops the send.
    if (auto checked = check(); !checked) {
        return std::unexpected(checked.error());
    }
    const auto http = fresh_http();
    if (!http) {
        return std::unexpected(http.error());
    }
    auto response = request_encoded(*http, "POST", path, *bytes, true, *proof);
    if (!response) {
        return std::unexpected(response.error());
    }
    // Refuses an answer that is too long by its own account before its body is read. The declared
    // length may be absent, so the read below applies the bound again.
    if (auto declared = response->content_length(); declared && *declared > replica_answer_limit) {
        return exchange_mismatched();
    }
    // Has to be taken now, because the response is moved away on the next line.
    const std::uint16_t status = response->status();
    auto answer = bounded_response_bytes(std::move(*response), replica_answer_limit);
    if (!answer) {
        // Past the bound is a refusal of the exchange, not of the contract.
        if (answer.error().kind() == Kind::InvalidRuntimeContract) {
            return exchange_mismatched();
        }
        return std::unexpected(answer.error());
    }
    std::string text(answer->begin(), answer->end());
    // Only the exact status will do: a 200 where 201 is expected is a rejection. The body is read
    // before this test so that the error can carry the hub's text.
    if (status != expected_status) {
        return std::unexpected(DesktopCoreError::actor_hub_rejected(status, reply_text(text)));
    }
    return text;
}

std::expected<ReplicaEnrollmentBinding, DesktopCoreError>
ActorBrokerClient::exchange_replica_binding(const ReplicaEnrollmentModel& model,
                                            std::string_view role,
                                            const ReplicaBindingExpectation& expectation,
                                            rfc3339::Instant now) const {
    if (auto valid = model.validate_expectation(expectation); !valid) {
        return std::unexpected(valid.error());
    }
    // Besides an unknown role or another host, a time before the zero instant is refused.
    if (!is_role(role) || now < rfc3339::Instant{} ||
        !names_replica_host(expectation.origin, expectation.principal_id,
                            expectation.app_instance_id, expectation.actor_registration_ref,
                            false)) {
        return exchange_mismatched();
    }
    // Started before the random bytes are drawn and the request is made, so both count towards the
    // time at which the assertion is judged.
    const ExchangeClock clock(now);
    // Drawn anew for every exchange; the 32 bytes become 44 characters of Base64. The same text
    // goes into the request and into verify_binding_assertion, which lets the answer be held
    // against this one request. If no random bytes can be had, nothing is sent.
    auto random = crypto::random_bytes(32);
    if (!random) {
        return std::unexpected(DesktopCoreError(Kind::GatewayProofUnavailable));
    }
    const std::string challenge = encoding::base64_encode(random->span());
    const json::Value body{
        {"audience", expectation.app_instance_id},
        {"challenge", challenge},
        {"contract", replica_binding_request_contract},
        {"role", std::string(role)},
        {"runtimeFamilyId", expectation.runtime_family_id},
        {"runtimeNetworkLaneId", expectation.runtime_network_lane_id},
    };
    auto answer = replica_post_raw(replica_binding_path, body, 200);
    if (!answer) {
        return std::unexpected(answer.error());
    }
    return model.verify_binding_assertion(*answer, expectation, role, challenge, clock.current());
}

std::expected<ReplicaEnrollmentReview, DesktopCoreError>
ActorBrokerClient::issue_replica_enrollment(const ReplicaEnrollmentModel& model,
                                            const json::Value& proposal, std::string_view role,
                                            std::string_view runtime_family_id,
                                            std::string_view runtime_network_lane_id,
                                            const ReplicaEnrollmentBinding& binding,
                                            rfc3339::Instant now) const {
    auto text = json::write_compact(proposal);
    if (!text) {
        return std::unexpected(DesktopCoreError::invalid_actor_hub_contract(text.error().message));
    }
    // parse_proposal takes text, so the compact form written above is what gets judged, at the
    // caller's `now`.
    auto parsed = model.parse_proposal(*text, now);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    auto digest = model.binding_digest(binding, role);
    if (!digest) {
        return std::unexpected(digest.error());
    }
    // The binding's digest is compared with the proposal's digest for the same side, so a source
    // binding cannot stand in for the target. A role other than these two leaves this false.
    const bool digest_matches = (role == "source" && *digest == parsed->source_binding_digest) ||
                                (role == "target" && *digest == parsed->target_binding_digest);
    // digest_matches must stay in front: evaluation stops there for an unknown role, so
    // proposal_names_binding only ever uses "source" or "target" as a member name. The runtime ids
    // have to equal the binding's and be well-formed identifiers too.
    if (!digest_matches ||
        !names_replica_host(binding.origin, binding.principal_id, binding.app_instance_id,
                            binding.actor_registration_ref, false) ||
        runtime_family_id != binding.runtime_family_id ||
        runtime_network_lane_id != binding.runtime_network_lane_id ||
        !is_identifier(runtime_family_id) || !is_identifier(runtime_network_lane_id) ||
        !proposal_names_binding(proposal, role, binding, now)) {
        return exchange_mismatched();
    }
    const json::Value body{
        {"proposal", proposal},
        {"role", std::string(role)},
        {"runtimeFamilyId", std::string(runtime_family_id)},
        {"runtimeNetworkLaneId", std::string(runtime_network_lane_id)},
    };
    const ExchangeClock clock(now);
    // Issuing expects 201, where the other exchanges in this file expect 200.
    auto answer = replica_post_raw(replica_issue_path, body, 201);
    if (!answer) {
        return std::unexpected(answer.error());
    }
    // Judged at the moved-on time, so an answer that came too late is not measured by the time the
    // exchange began.
    auto review = model.prepare_enrollment(*answer, binding, clock.current());
    if (!review) {
        return std::unexpected(review.error());
    }
    // The hub must have issued the intent for exactly what was sent.
    const json::Value* issued = json::member(review->request, "proposal");
    if (!issued || !json::same_value(*issued, body.at("proposal")) || review->role() != role) {
        return exchange_mismatched();
    }
    return std::move(*review);
}

namespace {

// The preparation and receipt exchanges differ only in their path and in
// which journal handle builds and observes the request.
template <class Retained>
std::expected<LocalPreparationObservation, DesktopCoreError>
post_preparation(const ActorBrokerClient& client, std::string_view path, const Retained& retained,
                 const ReplicaEnrollmentBinding& binding, rfc3339::Instant now) {
    // Comes before the request is built, so a client that does not stand for the binding never
    // touches the retained journal handle.
    if (auto ours = client.preparation_local_context(binding); !ours) {
        return std::unexpected(ours.error());
    }
    const ExchangeClock clock(now);
    auto body = retained.request(binding, client.context(), now);
    if (!body) {
        return std::unexpected(body.error());
    }
    // A reservation that lapsed or changed while the proof was obtained is not sent.
    auto unchanged = [&]() -> std::expected<void, DesktopCoreError> {
        // Builds the whole request again at the later time. A reservation that has lapsed can then
        // show as an error, and one that has changed as a different body.
        auto rebuilt = retained.request(binding, client.context(), clock.current());
        if (!rebuilt) {
            return std::unexpected(rebuilt.error());
        }
        if (*rebuilt != *body) {
            return exchange_mismatched();
        }
        return {};
    };
    // The proof already covers the encoded body when `unchanged` runs. That is why a differing
    // rebuild ends the exchange and does not replace the body.
    auto answer = client.replica_post_raw_checked(path, *body, 200, unchanged);
    if (!answer) {
        return std::unexpected(answer.error());
    }
    return retained.observe(*answer, binding, client.context(), clock.current());
}

} // namespace

std::expected<LocalPreparationObservation, DesktopCoreError>
ActorBrokerClient::prepare_replica_enrollment(const ReservedPreparation& reserved,
                                              const ReplicaEnrollmentBinding& binding,
                                              rfc3339::Instant now) const {
    // Sent under the preparation path, for which replica_post_raw_checked applies the separate
    // request limit.
    return post_preparation(*this, replica_prepare_path, reserved, binding, now);
}

std::expected<LocalPreparationObservation, DesktopCoreError>
ActorBrokerClient::replica_preparation_receipt(const PreparationLookup& retained,
                                               const ReplicaEnrollmentBinding& binding,
                                               rfc3339::Instant now) const {
    return post_preparation(*this, replica_receipt_path, retained, binding, now);
}

std::expected<ReconstructionReview, DesktopCoreError>
ActorBrokerClient::exchange_reconstruction_review(
    const ReplicaEnrollmentModel& model, const PreparationLookup& retained,
    const ReplicaEnrollmentBinding& binding, std::string_view descriptor_digest,
    std::string_view manifest_digest, std::uint64_t through_sequence, rfc3339::Instant now) const {
    if (auto ours = preparation_local_context(binding); !ours) {
        return std::unexpected(ours.error());
    }
    // Sequences run from 1 to replica_sequence_max, both included, so 0 is refused. Both digests
    // must be well formed, although only one of them is sent.
    if (!is_sha256_digest(descriptor_digest) || !is_sha256_digest(manifest_digest) ||
        through_sequence < 1 || through_sequence > replica_sequence_max) {
        return exchange_mismatched();
    }
    const ExchangeClock clock(now);
    auto bindings = retained.reconstruction_bindings(binding, context_, now);
    if (!bindings) {
        return std::unexpected(bindings.error());
    }
    auto unchanged = [&]() -> std::expected<void, DesktopCoreError> {
        // Takes the bindings again at the later time and compares them with the first reading. It
        // runs twice: just before the request goes out and once more after the answer is in.
        auto again = retained.reconstruction_bindings(binding, context_, clock.current());
        if (!again) {
            return std::unexpected(again.error());
        }
        if (*again != *bindings) {
            return exchange_mismatched();
        }
        return {};
    };
    // The manifest digest is not part of the request; it is kept back and goes to
    // reconstruction_review together with the hub's answer.
    const json::Value body{
        {"descriptorDigest", std::string(descriptor_digest)},
        {"throughSequence", through_sequence},
    };
    auto answer = replica_post_raw_checked(replica_manifest_path, body, 200, unchanged);
    if (!answer) {
        return std::unexpected(answer.error());
    }
    // The review below uses the bindings read at the start, so they must still hold now that the
    // answer has arrived. If they lapsed or changed during the request, the answer is discarded.
    if (auto still = unchanged(); !still) {
        return std::unexpected(still.error());
    }
    auto review = model.reconstruction_review(*answer, descriptor_digest, manifest_digest,
                                              bindings->first, bindings->second);
    if (!review) {
        return std::unexpected(review.error());
    }
    // The checkpoint must end exactly where asked: for a request through sequence 40, an answer at
    // 39 or 41 is refused.
    if (review->checkpoint_sequence != through_sequence) {
        return exchange_mismatched();
    }
    return std::move(*review);
}

} // namespace corvanthel
