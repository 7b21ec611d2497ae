/*
 * Enrolls this device from an invitation link through three signed stages, "propose", "confirm"
 * and "result", and then exchanges the delivered code for a linked session.
 * DesktopEnrollmentTarget ties the invitation to one browser authorization request and one device
 * identity, and each stage signs the digest of that request's query. The result stage is refused
 * until confirm has succeeded and set confirmed_. DeviceEnrollmentHost holds at most one target
 * behind a mutex: begin fills the slot, review refreshes it, and finish confirms the target and
 * uses it up.
 */
#include "corvanthel/gateway_enrollment/invitation_enrollment.hpp"

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/form_urlencoded.hpp"
#include "corvanthel/foundation/https_client.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/gateway_enrollment/session_exchange.hpp"

#include <algorithm>

namespace corvanthel {
namespace {

using Kind = DesktopCoreError::Kind;

// Shared by nearly all the checks here, so a caller learns that the enrollment was refused but not
// which check refused it.
DesktopCoreError invitation_rejected() {
    return DesktopCoreError(Kind::BrowserAuthorizationRejected);
}

bool known_stage(std::string_view stage) {
    return stage == "propose" || stage == "confirm" || stage == "result";
}

// The review members, read leniently: other members are ignored.
std::optional<EnrollmentReview> read_review(const json::Value& answer) {
    EnrollmentReview review;
    // Returns false for a missing or non-string member. The chain below stops at the first
    // failure, and the half-filled review is then discarded.
    auto text = [&](std::string_view name, std::string& out) {
        const json::Value* value = json::member(answer, name);
        if (value == nullptr || !value->is_string()) {
            return false;
        }
        out = value->get<std::string>();
        return true;
    };
    const json::Value* confirmed = json::member(answer, "targetConfirmed");
    if (!text("invitationId", review.invitation_id) || !text("state", review.state) ||
        !text("requestDigest", review.request_digest) ||
        !text("displayCode", review.display_code) || !text("expiresAt", review.expires_at) ||
        !text("targetProductId", review.target_product_id) || !text("platform", review.platform) ||
        confirmed == nullptr || !confirmed->is_boolean()) {
        return std::nullopt;
    }
    review.target_confirmed = confirmed->get<bool>();
    return review;
}

} // namespace

std::string EnrollmentReview::body() const {
    // An ordered value keeps the members in the sequence in which they are set below.
    json::OrderedValue value = json::OrderedValue::object();
    value["invitationId"] = invitation_id;
    value["state"] = state;
    value["requestDigest"] = request_digest;
    value["displayCode"] = display_code;
    value["expiresAt"] = expires_at;
    value["targetProductId"] = target_product_id;
    value["platform"] = platform;
    value["targetConfirmed"] = target_confirmed;
    return json::write_compact(value).value_or("{}");
}

std::expected<std::string, DesktopCoreError> parse_invitation(std::string_view link) {
    // The exact total length is fixed first, so the id that follows the prefix has a fixed length
    // too.
    if (link.size() != invitation_link_size || !link.starts_with(invitation_link_prefix)) {
        return std::unexpected(invitation_rejected());
    }
    const std::string_view id = link.substr(invitation_link_prefix.size());
    // substr(4) skips "den_" and cannot run past the end, because the prefix test before it has
    // already passed.
    if (!id.starts_with("den_") || !is_base64url_text(id.substr(4))) {
        return std::unexpected(invitation_rejected());
    }
    return std::string(id);
}

// Works on the raw query text rather than the decoded pairs, so reordering or re-encoding the same
// parameters gives another digest. The 32 hash bytes become 43 characters without padding.
std::string enrollment_request_digest(std::string_view raw_query) {
    return encoding::base64_encode(crypto::sha256(raw_query), encoding::Base64Alphabet::UrlSafe,
                                   encoding::Padding::Unpadded);
}

std::string enrollment_display_code(std::string_view invitation_id,
                                    std::string_view request_digest) {
    std::string text(invitation_id);
    text += '\n';
    text += request_digest;
    const auto digest = crypto::sha256(text);
    // Six bytes give twelve hex digits, split into three groups: 0A 1B 2C 3D 4E 5F becomes
    // "0A1B-2C3D-4E5F".
    const std::string hex = encoding::hex_encode_upper(std::span(digest).first(6));
    return hex.substr(0, 4) + "-" + hex.substr(4, 4) + "-" + hex.substr(8, 4);
}

// Stores its arguments without checking them; create does the checks before calling it.
DesktopEnrollmentTarget::DesktopEnrollmentTarget(std::string invitation_id,
                                                 DesktopBrowserAuthorization authorization,
                                                 Url vidudovu_origin, std::string app_instance_id,
                                                 std::string public_key)
    : invitation_id_(std::move(invitation_id)), authorization_(std::move(authorization)),
      vidudovu_origin_(std::move(vidudovu_origin)), app_instance_id_(std::move(app_instance_id)),
      public_key_(std::move(public_key)) {}

std::expected<DesktopEnrollmentTarget, DesktopCoreError>
DesktopEnrollmentTarget::create(std::string_view link, Url vidudovu_origin,
                                DesktopBrowserAuthorization authorization,
                                const DesktopLantroveGatewayEnrollment& enrollment) {
    // The origin must be plain https without credentials, query or fragment, and must match the
    // authorization URL's origin, because the enrollment requests and the code exchange both use
    // it.
    if (vidudovu_origin.scheme() != "https" || !vidudovu_origin.host_value() ||
        vidudovu_origin.has_credentials() || vidudovu_origin.has_query() ||
        vidudovu_origin.has_fragment() ||
        !same_origin(authorization.authorize_url.origin(), vidudovu_origin.origin())) {
        return std::unexpected(invitation_rejected());
    }
    const FormPairs pairs = form_urldecode(authorization.query());
    const std::string* instance = last_form_value(pairs, "targetAppInstanceId");
    const std::string* key = last_form_value(pairs, "targetPublicKey");
    // The authorization request must already name this device, by instance id and by public key.
    // Otherwise the enrollment would sign for a request made for another one.
    if (instance == nullptr || *instance != enrollment.app_instance_id() || key == nullptr ||
        *key != enrollment.public_key()) {
        return std::unexpected(invitation_rejected());
    }
    auto invitation = parse_invitation(link);
    if (!invitation) {
        return std::unexpected(invitation.error());
    }
    return DesktopEnrollmentTarget(std::move(*invitation), std::move(authorization),
                                   std::move(vidudovu_origin), enrollment.app_instance_id(),
                                   enrollment.public_key());
}

// Builds the signed request for one stage without sending it. The enrollment passed in must have
// the same instance id and key as the one given to create, since its key makes the signature.
std::expected<json::Value, DesktopCoreError>
DesktopEnrollmentTarget::body(const DesktopLantroveGatewayEnrollment& enrollment,
                              std::string_view stage, rfc3339::Instant now) const {
    if (!known_stage(stage) || app_instance_id_ != enrollment.app_instance_id() ||
        public_key_ != enrollment.public_key() || !authorization_.authorize_url.has_query()) {
        return std::unexpected(invitation_rejected());
    }
    const std::string_view query = authorization_.query();
    const FormPairs pairs = form_urldecode(query);
    const std::string* expires_text = first_form_value(pairs, "requestExpiresAt");
    // A missing or unreadable expiry ends up as an empty optional and is refused like an expired
    // one. A request expiring exactly at now is expired.
    const auto expires = expires_text ? rfc3339::parse(*expires_text) : std::nullopt;
    if (!expires || expires->instant <= now) {
        return std::unexpected(invitation_rejected());
    }
    // confirmed_ is set by confirm alone, so the stages cannot be run out of order.
    if (stage == "result" && !confirmed_) {
        return std::unexpected(invitation_rejected());
    }
    const std::string digest = enrollment_request_digest(query);
    // The stage is part of the signed text, so a signature for "propose" does not fit "confirm".
    // The final newline is signed too.
    auto signature =
        enrollment.sign(std::string(device_enrollment_contract) + "\n" + std::string(stage) + "\n" +
                        invitation_id_ + "\n" + digest + "\n");
    if (!signature) {
        return std::unexpected(invitation_rejected());
    }
    json::Value body = {{"action", std::string(stage)},
                        {"invitationId", invitation_id_},
                        {"authorizationQuery", std::string(query)},
                        {"signature", std::move(*signature)}};
    // The code verifier is included in the last stage only; the earlier ones do not need it.
    if (stage == "result") {
        body["codeVerifier"] = std::string(authorization_.code_verifier.view());
    }
    return body;
}

// Shared by the three stages: builds the body, posts it and returns the parsed answer. What the
// answer means is left to validate_review and delivered_code.
std::expected<json::SecretValue, DesktopCoreError>
DesktopEnrollmentTarget::send(const DesktopLantroveGatewayEnrollment& enrollment,
                              std::string_view stage) const {
    auto http = client_builder().trust_roots(enrollment.trust()).build();
    if (!http) {
        return std::unexpected(http.error());
    }
    auto url = Url::parse(mobile_enrollment_path, &vidudovu_origin_);
    if (!url) {
        return std::unexpected(invitation_rejected());
    }
    auto body = this->body(enrollment, stage);
    if (!body) {
        return std::unexpected(body.error());
    }
    // The result stage carries the code verifier: written without growing
    // copies, and wiped with the request once sent.
    auto text = json::write_compact_secret(*body);
    // Wiped before text is tested, so the early return below does not leave the verifier behind in
    // the JSON value.
    json::wipe(*body);
    if (!text) {
        return std::unexpected(invitation_rejected());
    }
    HttpRequest request{.method = "POST",
                        .url = std::move(*url),
                        .headers = {{"content-type", "application/json"}},
                        .body = std::string(text->view())};
    auto reply = http->send(request);
    // Comes before the reply is tested, so a failed request has its body wiped as well.
    crypto::wipe(request.body);
    if (!reply) {
        return std::unexpected(reply.error());
    }
    if (reply->status() < 200 || reply->status() > 299) {
        return std::unexpected(invitation_rejected());
    }
    auto bytes = bounded_response_bytes(std::move(*reply), enrollment_answer_limit);
    if (!bytes) {
        // A failed transfer keeps its own error, so callers can tell it from a refusal. Other
        // errors while reading the answer become the common rejection.
        return std::unexpected(bytes.error().kind() == Kind::ActorHubRequestFailed
                                   ? bytes.error()
                                   : invitation_rejected());
    }
    // The result stage's answer carries the authorization code.
    auto answer = json::parse_secret(bytes_text(*bytes));
    // The raw bytes are wiped whether or not they could be parsed.
    crypto::wipe(*bytes);
    if (!answer) {
        return std::unexpected(invitation_rejected());
    }
    return std::move(*answer);
}

// Checks an answer to the propose or confirm stage against values computed here. An answer with a
// callbackUri or an accessToken is refused, since neither belongs in a review; the callback is
// read by delivered_code from the result stage.
std::expected<EnrollmentReview, DesktopCoreError>
DesktopEnrollmentTarget::validate_review(const json::Value& answer, rfc3339::Instant now) const {
    const json::Value* contract = json::member(answer, "contract");
    if (contract == nullptr || !contract->is_string() ||
        contract->get_ref<const std::string&>() != device_enrollment_contract ||
        json::member(answer, "callbackUri") != nullptr ||
        json::member(answer, "accessToken") != nullptr) {
        return std::unexpected(invitation_rejected());
    }
    auto review = read_review(answer);
    if (!review || !authorization_.authorize_url.has_query()) {
        return std::unexpected(invitation_rejected());
    }
    // Digest and display code are computed again from the held query and invitation, so a code
    // shown to the user stands for this request and not merely for what the answer claims.
    const std::string digest = enrollment_request_digest(authorization_.query());
    const std::string display = enrollment_display_code(invitation_id_, digest);
    const auto expires = rfc3339::parse(review->expires_at);
    // Only the two states listed count as a review. The expiry must lie after now and no further
    // ahead than the horizon, with the horizon itself allowed.
    if (!expires || review->invitation_id != invitation_id_ || review->request_digest != digest ||
        review->display_code != display || review->platform != authorization_.platform ||
        review->target_product_id != authorization_.target_product_id ||
        (review->state != "approved" && review->state != "target_proposed") ||
        !(now < expires->instant) || expires->instant > now + enrollment_review_horizon) {
        return std::unexpected(invitation_rejected());
    }
    return std::move(*review);
}

// Sends a new "propose" on each call, so it serves both for the first review and for later
// refreshes.
std::expected<EnrollmentReview, DesktopCoreError>
DesktopEnrollmentTarget::review(const DesktopLantroveGatewayEnrollment& enrollment) const {
    auto answer = send(enrollment, "propose");
    if (!answer) {
        return std::unexpected(answer.error());
    }
    return validate_review(**answer);
}

std::expected<void, DesktopCoreError>
DesktopEnrollmentTarget::confirm(const DesktopLantroveGatewayEnrollment& enrollment,
                                 std::string_view accepted_digest) {
    // Asks for a fresh review first, so the request is known to be still valid before the
    // confirmation goes out.
    auto fresh = review(enrollment);
    if (!fresh) {
        return std::unexpected(fresh.error());
    }
    // validate_review has already matched the fresh digest to the held query, so this tests
    // whether what the user accepted is this very request.
    if (fresh->request_digest != accepted_digest) {
        return std::unexpected(invitation_rejected());
    }
    auto answer = send(enrollment, "confirm");
    if (!answer) {
        return std::unexpected(answer.error());
    }
    auto confirmed = validate_review(**answer);
    if (!confirmed) {
        return std::unexpected(confirmed.error());
    }
    // A valid review may still say that the target is not confirmed, and that does not count as
    // success. confirmed_ is set only after this test.
    if (!confirmed->target_confirmed) {
        return std::unexpected(invitation_rejected());
    }
    confirmed_ = true;
    return {};
}

// Takes the authorization code out of the result stage's callback address, after checking that the
// callback belongs to the held authorization.
std::expected<std::string, DesktopCoreError>
DesktopEnrollmentTarget::delivered_code(const json::Value& answer) const {
    const json::Value* state = json::member(answer, "state");
    const json::Value* callback = json::member(answer, "callbackUri");
    if (state == nullptr || !state->is_string() ||
        state->get_ref<const std::string&>() != "delivered" || callback == nullptr ||
        !callback->is_string()) {
        return std::unexpected(invitation_rejected());
    }
    auto url = Url::parse(callback->get_ref<const std::string&>());
    if (!url || url->has_fragment()) {
        return std::unexpected(invitation_rejected());
    }
    const FormPairs pairs = form_urldecode(url->query().value_or(""));
    // Cuts the address at the "?" to compare it with the redirect URI. With no "?", find returns
    // npos and substr keeps the whole text. Exactly two parameters are allowed, which the lookups
    // below require to be code and state.
    auto without_query = Url::parse(url->href().substr(0, url->href().find('?')));
    if (!without_query || without_query->href() != authorization_.redirect_uri ||
        pairs.size() != 2) {
        return std::unexpected(invitation_rejected());
    }
    const std::string* code = first_form_value(pairs, "code");
    const std::string* returned_state = first_form_value(pairs, "state");
    // The returned state must equal the one in the held authorization, which ties the callback to
    // this request.
    if (code == nullptr || returned_state == nullptr || *returned_state != authorization_.state) {
        return std::unexpected(invitation_rejected());
    }
    return *code;
}

// Callable only on an rvalue, which marks the target as used up by this call.
std::expected<DesktopLinkedSession, DesktopCoreError>
DesktopEnrollmentTarget::finish(const DesktopLantroveGatewayEnrollment& enrollment) && {
    auto answer = send(enrollment, "result");
    if (!answer) {
        return std::unexpected(answer.error());
    }
    auto code = delivered_code(**answer);
    if (!code) {
        return std::unexpected(code.error());
    }
    auto session =
        exchange_browser_authorization_code(enrollment, authorization_, vidudovu_origin_, *code);
    // Reached whether the exchange succeeded or failed, so the code is wiped in both cases.
    crypto::wipe(*code);
    return session;
}

std::expected<EnrollmentReview, DesktopCoreError>
DeviceEnrollmentHost::begin(DesktopEnrollmentTarget target,
                            const DesktopLantroveGatewayEnrollment& enrollment) {
    // Held during the network request as well, so the host's other calls, cancel and pending
    // included, wait until it is done.
    std::lock_guard lock(mutex_);
    if (target_) {
        return std::unexpected(invitation_rejected());
    }
    auto review = target.review(enrollment);
    // The target is kept only if its first review succeeds. After a failure the slot stays empty
    // and begin can be called again.
    if (review) {
        target_.emplace(std::move(target));
    }
    return review;
}

std::expected<EnrollmentReview, DesktopCoreError>
DeviceEnrollmentHost::review(const DesktopLantroveGatewayEnrollment& enrollment) {
    std::lock_guard lock(mutex_);
    if (!target_) {
        return std::unexpected(invitation_rejected());
    }
    // A failed refresh leaves the target in place, so the caller can try again or cancel.
    return target_->review(enrollment);
}

// A successful run sends four stage requests: "propose" here, "propose" and "confirm" inside
// confirm, then "result". Failures up to and including confirm leave the target in place for
// another try.
std::expected<DesktopLinkedSession, DesktopCoreError>
DeviceEnrollmentHost::finish(const DesktopLantroveGatewayEnrollment& enrollment,
                             std::string_view accepted_digest) {
    std::lock_guard lock(mutex_);
    if (!target_) {
        return std::unexpected(invitation_rejected());
    }
    // Only a request the other device has approved may be confirmed.
    auto reviewed = target_->review(enrollment);
    if (!reviewed) {
        return std::unexpected(reviewed.error());
    }
    if (reviewed->state != "approved") {
        return std::unexpected(invitation_rejected());
    }
    if (auto confirmed = target_->confirm(enrollment, accepted_digest); !confirmed) {
        return std::unexpected(confirmed.error());
    }
    // Moved out before the result stage, so a failure from here on needs a new begin. The reset is
    // required because an optional still holds a value after being moved from, and pending would
    // go on returning true.
    DesktopEnrollmentTarget target = std::move(*target_);
    target_.reset();
    return std::move(target).finish(enrollment);
}

// Only forgets the local target; no message is sent to the service.
void DeviceEnrollmentHost::cancel() {
    std::lock_guard lock(mutex_);
    target_.reset();
}

bool DeviceEnrollmentHost::pending() const {
    std::lock_guard lock(mutex_);
    return target_.has_value();
}

// One host for the whole process, created on first use, so callers that go through it share a
// single enrollment slot.
DeviceEnrollmentHost& remote_device_enrollment() {
    static DeviceEnrollmentHost host;
    return host;
}

} // namespace corvanthel
