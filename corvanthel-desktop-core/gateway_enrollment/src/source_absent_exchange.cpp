// The HTTP side of the source-absent road and the credential-store entry of
// its retained target.
#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/gateway_enrollment/enrollment.hpp"
#include "corvanthel/gateway_enrollment/source_absent_admission.hpp"

#include <string>
#include <utility>

namespace corvanthel {
namespace {

using Kind = DesktopCoreError::Kind;

// Shared by the checks below: a credential id or expectation that does not belong to this
// installation and a failed read of the retained target all report InvalidStoredSession.
DesktopCoreError exchange_invalid_stored() {
    return DesktopCoreError(Kind::InvalidStoredSession);
}

// POSTs the body to `path` under `origin` and reads at most `limit` bytes of
// the answer before its status is looked at, so an oversized refusal reports its size.
std::expected<std::string, DesktopCoreError> post_bounded(const HttpClient& http, const Url& origin,
                                                          std::string_view path, std::string body,
                                                          std::vector<HttpHeader> headers,
                                                          std::size_t limit) {
    // `origin` is the base for resolving `path`; a pair that does not resolve fails as
    // InvalidAlignmentBootstrap before anything is sent.
    auto url = Url::parse(path, &origin);
    if (!url) {
        return std::unexpected(DesktopCoreError(Kind::InvalidAlignmentBootstrap));
    }
    auto response = http.send(HttpRequest{.method = "POST",
                                          .url = std::move(*url),
                                          .headers = std::move(headers),
                                          .body = std::move(body)});
    if (!response) {
        return std::unexpected(response.error());
    }
    // The status is copied out first because the response is moved into bounded_response_bytes on
    // the next line and must not be read afterwards.
    const std::uint16_t status = response->status();
    auto bytes = bounded_response_bytes(std::move(*response), limit);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    std::string text(bytes->begin(), bytes->end());
    // Success means 200 to 299. A 302 or 404 that reaches this point becomes a rejection carrying
    // the status and the text drawn from the body, so callers get a body only from a successful
    // answer.
    if (status < 200 || status > 299) {
        return std::unexpected(DesktopCoreError::actor_hub_rejected(status, reply_text(text)));
    }
    return text;
}

// The credential id remembered for this installation, read afresh, is `credential_id`.
std::expected<void, DesktopCoreError>
is_remembered_credential(const DesktopLantroveGatewayEnrollment& enrollment,
                         std::string_view credential_id) {
    auto remembered = enrollment.source_absent_credential_id();
    if (!remembered) {
        return std::unexpected(remembered.error());
    }
    // A failed read keeps its own error, while an id that was read but differs becomes
    // InvalidStoredSession.
    if (*remembered != credential_id) {
        return std::unexpected(exchange_invalid_stored());
    }
    return {};
}

} // namespace

// Checks the target at `now`, then its credential id, then serializes it, and writes last, so a
// refusal at any step leaves the stored entry as it was. load_source_absent_target finds nothing
// until this has succeeded.
std::expected<void, DesktopCoreError> DesktopLantroveGatewayEnrollment::retain_source_absent_target(
    const SourceAbsentAdmissionTarget& target, rfc3339::Instant now) const {
    if (auto usable = target.validate_at(now); !usable) {
        return usable;
    }
    if (auto same = is_remembered_credential(*this, target.credential_id); !same) {
        return same;
    }
    auto text = write_persisted_target(target.persisted());
    if (!text) {
        return std::unexpected(text.error());
    }
    // The account name is the prefix followed by the app instance id, under the application id.
    // load_source_absent_target builds the same name, so the two must change together or retained
    // targets can no longer be found.
    return store_.set_validated(application_id_,
                                std::string(source_absent_target_prefix) + app_instance_id_,
                                crypto::SecureBuffer(*text));
}

// Takes no instant, so the caller's time plays no part in the result;
// submit_source_absent_admission passes its own `now` to build_request instead.
std::expected<SourceAbsentAdmissionTarget, DesktopCoreError>
DesktopLantroveGatewayEnrollment::load_source_absent_target() const {
    auto stored =
        store_.get(application_id_, std::string(source_absent_target_prefix) + app_instance_id_);
    // An absent entry ends here too, and the store's own error is replaced by
    // InvalidStoredSession.
    if (!stored) {
        return std::unexpected(exchange_invalid_stored());
    }
    auto persisted = read_persisted_target(stored->view());
    // Text that was read but cannot be parsed is reported as a contract error with the parser's
    // message, which keeps it apart from an absent entry.
    if (!persisted) {
        return std::unexpected(
            DesktopCoreError::invalid_actor_hub_contract(persisted.error().message));
    }
    auto target = SourceAbsentAdmissionTarget::from_persisted(*persisted);
    if (!target) {
        return std::unexpected(target.error());
    }
    // The remembered credential may have changed since the target was retained; a target belonging
    // to another credential is refused here.
    if (auto same = is_remembered_credential(*this, target->credential_id); !same) {
        return std::unexpected(same.error());
    }
    return target;
}

// Returns the verified target without storing it. The caller has to pass it to
// retain_source_absent_target before submit_source_absent_admission can use it.
std::expected<SourceAbsentAdmissionTarget, DesktopCoreError>
DesktopLantroveGatewayEnrollment::fetch_source_absent_target(
    const SourceAbsentRecoveryTargetExpectation& expectation, std::string_view issuer_key_id,
    crypto::Bytes issuer_public_key, std::string_view nonce, rfc3339::Instant now) const {
    auto credential_id = source_absent_credential_id();
    if (!credential_id) {
        return std::unexpected(credential_id.error());
    }
    // The credential id, application, instance and public key must all match this enrollment. The
    // comparison comes before the request is built, so a mismatch sends nothing.
    if (expectation.credential_id != *credential_id ||
        expectation.application_id != application_id_ ||
        expectation.app_instance_id != app_instance_id_ ||
        expectation.app_public_key != public_key_) {
        return std::unexpected(exchange_invalid_stored());
    }
    auto request = build_target_request(*this, expectation, nonce, now);
    if (!request) {
        return std::unexpected(request.error());
    }
    auto body = canonical_target_request(*request);
    if (!body) {
        return std::unexpected(body.error());
    }
    // The request goes to the replacement origin named by the expectation, while the later
    // admission goes to the origin held in the retained target.
    auto answer = post_bounded(
        http_, expectation.replacement_vidudovu_origin, source_absent_target_path, std::move(*body),
        {{"content-type", "application/json"}, {"cache-control", "no-store"}},
        source_absent_target_reply_limit);
    if (!answer) {
        return std::unexpected(answer.error());
    }
    // The answer is handed over as the raw bytes received, not as parsed JSON, and is judged by
    // the same expectation and instant that shaped the request.
    return verify_target_response(crypto::bytes_of(*answer), expectation, issuer_key_id,
                                  issuer_public_key, now);
}

// Needs a target retained earlier. On success it returns the whole answer, whose
// `validationBundle` has been checked here only for being an object, so its contents remain for
// the caller to judge.
std::expected<json::Value, DesktopCoreError>
DesktopLantroveGatewayEnrollment::submit_source_absent_admission(std::string_view nonce,
                                                                 rfc3339::Instant now) const {
    auto target = load_source_absent_target();
    if (!target) {
        return std::unexpected(target.error());
    }
    // Reads the id once more although load_source_absent_target has just compared it; a change
    // between the two reads stops the submission before a request is built.
    if (auto same = is_remembered_credential(*this, target->credential_id); !same) {
        return std::unexpected(same.error());
    }
    auto request = build_request(*this, *target, nonce, now);
    if (!request) {
        return std::unexpected(request.error());
    }
    auto body = canonical_json(*request);
    if (!body) {
        return std::unexpected(body.error());
    }
    auto answer =
        post_bounded(http_, target->vidudovu_origin, source_absent_admission_path, std::move(*body),
                     {{"content-type", "application/json"}}, source_absent_admission_reply_limit);
    if (!answer) {
        return std::unexpected(answer.error());
    }
    auto value = json::parse(*answer);
    if (!value) {
        return std::unexpected(DesktopCoreError::invalid_actor_hub_contract(value.error().message));
    }
    // Runs before the shape check, so an answer that fails both reports this error.
    if (auto clean = reject_secret_material(*value); !clean) {
        return std::unexpected(clean.error());
    }
    // Gives null both for an absent member and for one that is not a string, so the check below
    // treats them alike. The pointers lead into `*value` and must not be used after it is moved
    // out at the end.
    const auto text = [&](const char* name) -> const std::string* {
        const json::Value* member = json::member(*value, name);
        return member != nullptr && member->is_string() ? &member->get_ref<const std::string&>()
                                                        : nullptr;
    };
    const json::Value* bundle = json::member(*value, "validationBundle");
    const std::string* contract = value->is_object() ? text("contract") : nullptr;
    const std::string* version = value->is_object() ? text("contractVersion") : nullptr;
    const std::string* digest = value->is_object() ? text("clientRequestDigest") : nullptr;
    // With a size of exactly 4 and all four named members present, no unknown member can slip in:
    // a fifth makes the size 5 and the answer is refused. `contractVersion` must be the string
    // "1", since the number 1 gives null. The digest must equal that of the request just sent,
    // which ties the answer to this submission.
    if (!value->is_object() || value->size() != 4 || contract == nullptr ||
        *contract != source_absent_admission_answer_contract || version == nullptr ||
        *version != "1" || digest == nullptr || *digest != request->request_digest ||
        bundle == nullptr || !bundle->is_object()) {
        return std::unexpected(DesktopCoreError(Kind::InvalidRuntimeContract));
    }
    return std::move(*value);
}

} // namespace corvanthel
