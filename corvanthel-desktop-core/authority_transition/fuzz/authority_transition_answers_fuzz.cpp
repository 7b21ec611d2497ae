// Feeds arbitrary bytes to the readers of vidudovu's two transition
// answers: the preparation's answer, checked against one request and linked
// session, and the receipt that carries the replacement token, checked against
// the expectation that request pins and installed over that session's
// credential in a store of its own. An answer that is accepted must hold what
// the checks promise: the request's transition; the installed session stored
// in place of the current one, which a refused receipt leaves untouched.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvanthel/authority_transition/authority_transition.hpp"
#include "corvanthel/credential_store/credential_store.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/linked_session/session_credential.hpp"

namespace {

using namespace corvanthel;
namespace at = authority_transition;

DesktopLinkedSession linked_session() {
    DesktopLinkedSession s;
    s.contract = std::string(linked_session_contract);
    s.principal_id = "principal-1";
    s.account_space_id = "as_space1";
    s.account_space_revision = 7;
    s.actor_registration_id = "actor-reg-1";
    s.actor_base_url = "https://actor.example/hub";
    s.device_id = "device-1";
    s.app_instance_id = "desktop-instance-0001";
    s.application_id = std::string(desktop_application_id);
    s.platform = std::string(host_platform_word);
    s.signer_identity = "team.signer";
    s.runtime_families = {"evm", "svm"};
    s.auth_provider = "device_native";
    s.assurance_class = "device_key_unattested_desktop";
    s.linked_at = "2026-01-01T00:00:00Z";
    s.expires_at = "2100-01-01T00:00:00Z";
    return s;
}

at::AuthorityTransitionPrepareRequest prepare_request() {
    return {
        .contract = std::string(at::prepare_request_contract),
        .transition_id = "transition-0001",
        .protected_authority_realm_id = "realm-north",
        .new_actor_origin = "https://replacement.example",
        .new_actor_runtime_id = "runtime-south",
        .new_actor_registration_id = "registration-south",
        .configuration_json = R"({"members":["a","b"]})",
        .promotion_evidence_json = R"({"term":2})",
        .expires_at = "2026-06-01T00:10:00Z",
    };
}

// What the seeded preparation answer pins for the request above.
at::AuthorityTransitionExpectation pinned(const at::AuthorityTransitionPrepareRequest& request) {
    return {
        .transition_id = request.transition_id,
        .request_digest = "sha256:" + std::string(64, 'c'),
        .configuration_digest = at::configuration_digest(request.configuration_json),
        .new_actor_runtime_id = request.new_actor_runtime_id,
        .new_actor_registration_id = request.new_actor_registration_id,
        .new_actor_base_url = request.new_actor_origin,
    };
}

// The session's current token.
constexpr std::string_view current_token = "tok_abcdefghijklmnopqrstuvwxyz-0123456.~";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static const DesktopLinkedSession session = linked_session();
    static const VerifiedApplicationIdentity identity{
        std::string(host_platform_word), std::string(desktop_application_id), "team.signer"};
    static const at::AuthorityTransitionPrepareRequest request = prepare_request();
    static const at::AuthorityTransitionExpectation expectation = pinned(request);
    static const rfc3339::Instant now = rfc3339::parse("2026-06-01T00:00:00Z")->instant;

    if (auto prepared = at::PreparedAuthorityTransition::accept(text, request, session)) {
        if (prepared->review.principal_id != session.principal_id ||
            prepared->review.to_actor_origin != request.new_actor_origin) {
            __builtin_trap();
        }
        if (auto expected = prepared->expectation()) {
            if (expected->transition_id != request.transition_id ||
                expected->request_digest != prepared->request_digest ||
                expected->new_actor_runtime_id != request.new_actor_runtime_id ||
                expected->new_actor_registration_id != request.new_actor_registration_id ||
                expected->new_actor_base_url != request.new_actor_origin ||
                !at::expectation_well_formed(*expected)) {
                __builtin_trap();
            }
        }
    }

    // A store of this input's own, holding the session's current credential.
    const CredentialStore store = CredentialStore::in_memory();
    const std::string account = linked_session_account(session.app_instance_id);
    {
        auto current = DesktopInstalledSessionCredential::new_with_routing(
            current_token, std::nullopt, session, now);
        if (!current) {
            __builtin_trap();
        }
        auto serialized = current->serialize();
        if (!serialized ||
            !store.set_validated(session.application_id, account, std::move(*serialized))) {
            __builtin_trap();
        }
    }
    auto installed = at::install_from_store(text, expectation, session, identity, now, store);
    auto stored = store.get(session.application_id, account);
    if (!stored) {
        __builtin_trap();
    }
    auto credential = DesktopInstalledSessionCredential::decode(stored->view());
    if (!credential) {
        __builtin_trap();
    }
    if (!installed) {
        // A refused receipt leaves the current credential as it was.
        if (credential->access_token() != current_token || credential->session() != session) {
            __builtin_trap();
        }
        return 0;
    }
    if (credential->session() != installed->session ||
        installed->session.actor_base_url != expectation.new_actor_base_url ||
        installed->session.actor_registration_id != expectation.new_actor_registration_id ||
        installed->session.principal_id != session.principal_id ||
        installed->session.app_instance_id != session.app_instance_id ||
        installed->evidence.transition_id != expectation.transition_id ||
        installed->evidence.request_digest != expectation.request_digest) {
        __builtin_trap();
    }
    return 0;
}
