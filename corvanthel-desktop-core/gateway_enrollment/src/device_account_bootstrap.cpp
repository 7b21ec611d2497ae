/*
 * Turns a delivered account grant into an installed linked session. The delivery and its grant are
 * first matched against the enrollment, then a signed proof of the grant goes to the Actor
 * service, whose answer carries an assertion. That assertion is checked in turn and traded at
 * Vidudovu for an access token, and the session is handed to an installer before it is returned.
 * The validators compare JSON members with the enrollment, while the payload builders lay out text
 * line by line, so the order of the lines is part of the contract. The enrollment, passed along by
 * reference, supplies the identity, the key and the HTTP client.
 */
#include "corvanthel/gateway_enrollment/device_account_bootstrap.hpp"

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/gateway_enrollment/session_exchange.hpp"

#include <array>

namespace corvanthel {
namespace {

using Kind = DesktopCoreError::Kind;

// Mismatched bindings, missing members and malformed values in this file share this one error
// kind, so a caller cannot tell from the kind which check refused the input.
std::unexpected<DesktopCoreError> invalid_delivered_bootstrap() {
    return std::unexpected(DesktopCoreError(Kind::InvalidAlignmentBootstrap));
}

// False both for an absent member and for one of another type, which makes it the guard that
// identity_of needs.
bool has_object_member(const json::Value& object, std::string_view name) {
    const json::Value* found = json::member(object, name);
    return found != nullptr && found->is_object();
}

// Dereferences the lookup without a test, so has_object_member must already have held for the same
// object. The condition chains below put that test first and rely on short-circuiting.
const json::Value& identity_of(const json::Value& object) {
    return *json::member(object, "targetApplicationIdentity");
}

// Reads the named members by the line-value rule, appending each as a line.
bool append_lines(const json::Value& object, std::initializer_list<std::string_view> names,
                  std::vector<std::string>& lines) {
    for (std::string_view name : names) {
        auto value = line_value(object, name);
        // Lines added before the failing name stay in the vector, so callers must give up the
        // whole text on false and not continue with a partial one.
        if (!value) {
            return false;
        }
        lines.push_back(std::move(*value));
    }
    return true;
}

// An assertion of the family, version "1", for this audience, account space
// and revision, naming this app instance, key and application.
bool assertion_names_enrollment(const DesktopLantroveGatewayEnrollment& enrollment,
                                const json::Value& assertion, std::string_view family) {
    // May be null here; the chain below tests the pointer, then the type, before it reads the
    // string.
    const json::Value* space = json::member(assertion, "accountSpaceId");
    // The object test has to stay first, because the last condition calls identity_of on the same
    // assertion.
    return has_object_member(assertion, "targetApplicationIdentity") &&
           member_text_is(assertion, "contractFamily", family) &&
           member_text_is(assertion, "contractVersion", "1") && space != nullptr &&
           space->is_string() &&
           is_account_space_identifier(space->get_ref<const std::string&>()) &&
           positive_revision(json::member(assertion, "accountSpaceRevision")) &&
           member_text_is(assertion, "audience", vidudovu_audience) &&
           member_text_is(assertion, "targetAppInstanceId", enrollment.app_instance_id()) &&
           member_text_is(assertion, "targetPublicKey", enrollment.public_key()) &&
           member_text_is(identity_of(assertion), "applicationId", enrollment.application_id());
}

} // namespace

// Removes the whole run of slashes at the end, so "base//" becomes "base"; a text of slashes alone
// becomes empty, which the loop's empty test allows for.
std::string without_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

std::expected<void, DesktopCoreError>
validate_delivered_grant(const DesktopLantroveGatewayEnrollment& enrollment,
                         const AccountBootstrapDelivery& delivery) {
    const json::Value& grant = delivery.actor_grant;
    // Most values are compared with the enrollment, but the grant id and signer identity are
    // compared with the delivery that wrapped the grant. The id match matters later: the
    // delivery's copy goes into the request path while the grant's copy goes into the signed text,
    // and both must name one grant.
    if (!has_object_member(grant, "targetApplicationIdentity") ||
        !member_text_is(grant, "contract", device_account_grant_contract) ||
        !member_text_is(grant, "grantId", delivery.grant_id) ||
        !member_text_is(grant, "targetAppInstanceId", enrollment.app_instance_id()) ||
        !member_text_is(grant, "targetPublicKey", enrollment.public_key()) ||
        !member_text_is(grant, "audience", vidudovu_audience) ||
        !member_text_is(grant, "scope", "app_bootstrap") ||
        !member_text_is(grant, "state", "issued") ||
        !member_text_is(identity_of(grant), "applicationId", enrollment.application_id()) ||
        !member_text_is(identity_of(grant), "signerIdentity", delivery.audience_signer_identity)) {
        return invalid_delivered_bootstrap();
    }
    return {};
}

std::expected<std::string, DesktopCoreError>
device_account_grant_proof_payload(const json::Value& grant) {
    // Families are tested for being a non-empty array before any line is built, and their entries
    // are checked by identifier_families further down.
    const json::Value* families = json::member(grant, "runtimeFamilies");
    if (families == nullptr || !families->is_array() || families->empty()) {
        return invalid_delivered_bootstrap();
    }
    // The fixed first line differs from the one in device_account_exchange_payload, so a text made
    // for one purpose does not match a text made for the other.
    std::vector<std::string> lines{"corvanthel.device-account.app-bootstrap-proof.v1"};
    if (!append_lines(grant,
                      {"grantId", "requestId", "actorRegistrationId", "targetAppInstanceId",
                       "audience", "challenge", "challengeHash", "expiresAt"},
                      lines)) {
        return invalid_delivered_bootstrap();
    }
    auto checked = identifier_families(families);
    if (!checked) {
        return invalid_delivered_bootstrap();
    }
    // Families go last because their number varies: the tag and eight members keep their
    // positions, and two families give 1 + 8 + 2 = 11 lines.
    lines.insert(lines.end(), checked->begin(), checked->end());
    return signed_lines(lines);
}

std::expected<void, DesktopCoreError>
validate_device_account_assertion_target(const DesktopLantroveGatewayEnrollment& enrollment,
                                         const json::Value& assertion) {
    if (!assertion_names_enrollment(enrollment, assertion,
                                    "actor-device-account-session-bootstrap-assertion")) {
        return invalid_delivered_bootstrap();
    }
    // Safe to dereference only because assertion_names_enrollment has just confirmed that the
    // identity is an object.
    const auto& identity = identity_of(assertion);
    constexpr std::array<std::string_view, 3> platforms = {"macos", "linux", "windows"};
    // One match is enough. A missing platform or any other name runs through the loop and reaches
    // the refusal after it.
    for (std::string_view platform : platforms) {
        if (member_text_is(identity, "platform", platform)) {
            return {};
        }
    }
    return invalid_delivered_bootstrap();
}

// Lays out twelve fixed lines followed by the families, so two families give fourteen lines.
// Reordering the blocks below changes the text even when each value stays the same.
std::expected<std::string, DesktopCoreError>
device_account_exchange_payload(const DesktopLantroveGatewayEnrollment& enrollment,
                                const json::Value& assertion) {
    const json::Value* families = json::member(assertion, "runtimeFamilies");
    if (families == nullptr || !families->is_array() || families->empty()) {
        return invalid_delivered_bootstrap();
    }
    std::vector<std::string> lines{"corvanthel.vidudovu.device-account-exchange.v1"};
    if (!append_lines(assertion, {"bootstrapGrantId", "accountSpaceId"}, lines)) {
        return invalid_delivered_bootstrap();
    }
    // The revision is a number, so it takes its own path instead of append_lines: it must pass
    // positive_revision and is then written in decimal, 7 becoming "7".
    auto revision = positive_revision(json::member(assertion, "accountSpaceRevision"));
    if (!revision) {
        return invalid_delivered_bootstrap();
    }
    lines.push_back(std::to_string(*revision));
    if (!append_lines(assertion, {"actorRegistrationId", "deviceId"}, lines)) {
        return invalid_delivered_bootstrap();
    }
    // Instance id and key come from the enrollment and not from the assertion. In the exchange
    // below the two are already known to agree, because the target check runs before this
    // function.
    lines.push_back(enrollment.app_instance_id());
    lines.push_back(enrollment.public_key());
    if (!append_lines(assertion, {"audience", "actorRuntimeId", "actorSignature", "expiresAt"},
                      lines)) {
        return invalid_delivered_bootstrap();
    }
    auto checked = identifier_families(families);
    if (!checked) {
        return invalid_delivered_bootstrap();
    }
    lines.insert(lines.end(), checked->begin(), checked->end());
    // The text must exist before the lines are wiped. It holds its own copy of the signature,
    // which is left for the caller to wipe after use.
    auto text = signed_lines(lines);
    // The lines carry the assertion's signature, spent once the text is sent.
    for (auto& line : lines) {
        crypto::wipe(line);
    }
    return text;
}

std::expected<void, DesktopCoreError>
validate_actor_assertion_target(const DesktopLantroveGatewayEnrollment& enrollment,
                                const json::Value& assertion) {
    // Takes a different family from the device account check and asks for the align_account
    // outcome instead of testing the platform.
    if (!assertion_names_enrollment(enrollment, assertion,
                                    "actor-alignment-session-bootstrap-assertion") ||
        !member_text_is(assertion, "requestedOutcome", "align_account")) {
        return invalid_delivered_bootstrap();
    }
    return {};
}

std::expected<DesktopLinkedSession, DesktopCoreError>
consume_account_service_delivery(const DesktopLantroveGatewayEnrollment& enrollment,
                                 const Url& actor_base_url, const Url& vidudovu_base_url,
                                 const AccountBootstrapDelivery& delivery,
                                 GrantConsumeTarget target) {
    // The lambda holds the enrollment by reference, which is sufficient because the installer is
    // called before this function returns.
    return consume_account_service_delivery_with(
        enrollment, actor_base_url, vidudovu_base_url, delivery,
        [&enrollment](std::string_view token, std::optional<std::string_view> routing,
                      const DesktopLinkedSession& session) {
            return enrollment.install_linked_session_with_routing(token, routing, session);
        },
        target);
}

std::expected<DesktopLinkedSession, DesktopCoreError> consume_account_service_delivery_with(
    const DesktopLantroveGatewayEnrollment& enrollment, const Url& actor_base_url,
    const Url& vidudovu_base_url, const AccountBootstrapDelivery& delivery,
    const LinkedSessionInstaller& install, GrantConsumeTarget target) {
    // These tests come before signing, so the enrollment's key is not used for a delivery that is
    // in another state or addressed to another application or instance. The reference must be
    // exactly the prefix followed by this delivery's grant id.
    if (delivery.state != "delivered" ||
        delivery.audience_application_id != enrollment.application_id() ||
        delivery.audience_app_instance_id != enrollment.app_instance_id() ||
        delivery.actor_grant_ref !=
            std::string(device_account_grant_ref_prefix) + delivery.grant_id) {
        return invalid_delivered_bootstrap();
    }
    if (auto valid = validate_delivered_grant(enrollment, delivery); !valid) {
        return std::unexpected(valid.error());
    }
    auto proof_text = device_account_grant_proof_payload(delivery.actor_grant);
    if (!proof_text) {
        return std::unexpected(proof_text.error());
    }
    // Signing happens before a request is sent, so a signing failure leaves the grant unconsumed
    // by this call.
    auto proof = enrollment.sign(*proof_text);
    if (!proof) {
        return std::unexpected(proof.error());
    }
    // The grant id becomes a path segment: only the identifier grammar may
    // enter it, so no id can lead the request to another path or query.
    if (!is_identifier(delivery.grant_id)) {
        return invalid_delivered_bootstrap();
    }
    // The prefix decides how the base URL's own path counts. With a base path of /a/b/, "/" gives
    // /actor/public/..., while "./" gives /a/b/actor/public/... . Without the final slash, /a/b
    // and "./" give /a/actor/public/..., since the last segment is replaced.
    const std::string_view from = target == GrantConsumeTarget::OriginPath ? "/" : "./";
    auto consume_url =
        Url::parse(std::string(from) + "actor/public/device-account/bootstrap-grants/" +
                       delivery.grant_id + "/consume",
                   &actor_base_url);
    if (!consume_url) {
        return invalid_delivered_bootstrap();
    }
    auto body = json::write_compact(json::Value{{"proofSignature", *proof}});
    if (!body) {
        return std::unexpected(DesktopCoreError::invalid_actor_hub_contract(body.error().message));
    }
    auto bytes = post_gateway_json(enrollment.http(), std::move(*consume_url), std::move(*body),
                                   "Actor rejected the pre-session target proof");
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    // The answer carries the assertion that is traded for the session's token.
    auto answer = read_exchange_answer(*bytes);
    // Wiped before the result is tested, so the raw bytes are cleared whether or not they could be
    // read.
    crypto::wipe(*bytes);
    if (!answer) {
        return std::unexpected(answer.error());
    }
    if (auto screened = reject_secret_material(**answer); !screened) {
        return std::unexpected(screened.error());
    }
    // Points into the answer, which must therefore stay alive until the exchange below has
    // returned.
    const json::Value* assertion = json::member(**answer, "actorAssertion");
    if (assertion == nullptr) {
        return invalid_delivered_bootstrap();
    }
    return exchange_device_account_assertion_with(enrollment, actor_base_url, vidudovu_base_url,
                                                  *assertion, install);
}

std::expected<DesktopLinkedSession, DesktopCoreError>
exchange_device_account_assertion_with(const DesktopLantroveGatewayEnrollment& enrollment,
                                       const Url& actor_base_url, const Url& vidudovu_base_url,
                                       const json::Value& assertion,
                                       const LinkedSessionInstaller& install) {
    // Has to precede the payload, which takes the instance id and key from the enrollment and so
    // would not itself notice an assertion made for another one.
    if (auto valid = validate_device_account_assertion_target(enrollment, assertion); !valid) {
        return std::unexpected(valid.error());
    }
    auto text = device_account_exchange_payload(enrollment, assertion);
    if (!text) {
        return std::unexpected(text.error());
    }
    auto answer = post_assertion_exchange(enrollment, vidudovu_base_url,
                                          device_account_exchange_path, assertion, *text,
                                          "Vidudovu rejected the Actor Device Account assertion");
    // The text carries the Actor signature, so it is cleared as soon as the post returns, ahead of
    // the error test.
    crypto::wipe(*text);
    if (!answer) {
        return std::unexpected(answer.error());
    }
    const json::Value& a = **answer;
    const json::Value* token = json::member(a, "accessToken");
    // The string test here is what allows get_ref to read the token further down.
    if (token == nullptr || !token->is_string() ||
        !member_text_is(a, "contractFamily", "vidudovu-native-session-bootstrap") ||
        !member_text_is(a, "contractVersion", "1")) {
        return invalid_delivered_bootstrap();
    }
    // The session must describe the same principal, space, revision and device as the assertion
    // that paid for it: an assertion at revision 7 answered with revision 8 is refused.
    for (std::string_view name : {"principalId", "accountSpaceId", "accountSpaceRevision",
                                  "actorRegistrationId", "deviceId"}) {
        if (!same_member(a, assertion, name)) {
            return invalid_delivered_bootstrap();
        }
    }
    if (!member_text_is(a, "appInstanceId", enrollment.app_instance_id()) ||
        !member_text_is(a, "applicationId", enrollment.application_id()) ||
        !same_member(a, assertion, "runtimeFamilies") ||
        !is_exchange_access_token(token->get_ref<const std::string&>())) {
        return invalid_delivered_bootstrap();
    }
    auto exchanged = exchanged_session(enrollment, a, assertion, device_account_bootstrap_kind);
    if (!exchanged) {
        return std::unexpected(exchanged.error());
    }
    // Set before the installer runs, so the installed session and the returned one carry the same
    // base URL.
    exchanged->session.actor_base_url = without_trailing_slashes(actor_base_url.href());
    // An installer failure ends the call with its error, so a caller that receives a session knows
    // the installer accepted it.
    if (auto installed =
            install(exchanged->access_token, exchanged->routing_attestation, exchanged->session);
        !installed) {
        return std::unexpected(installed.error());
    }
    return std::move(exchanged->session);
}

} // namespace corvanthel
