/*
 * Makes fixed sample values that agree with one another: the JSON is written from the same session
 * record, and the identity repeats that session's platform, application id and signer. The inputs
 * are constants, so repeated calls give equal values.
 */
#include "linked_session_fixture.hpp"

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/product_identity.hpp"

namespace corvanthel::test {

DesktopLinkedSession valid_session() {
    DesktopLinkedSession s;
    s.contract = std::string(linked_session_contract);
    s.principal_id = "principal-1";
    s.account_space_id = "as_space1";
    s.account_space_revision = 7;
    s.actor_registration_id = "actor-reg-1";
    s.actor_base_url = "https://actor.example/hub";
    s.device_id = "device-1";
    s.app_instance_id = std::string(instance_id);
    s.application_id = std::string(app_id);
    s.platform = host_platform_word;
    s.signer_identity = "team.signer";
    s.runtime_families = {"evm", "svm"};
    s.auth_provider = "device_native";
    s.assurance_class = "device_key_unattested_desktop";
    s.linked_at = "2026-01-01T00:00:00Z";
    s.expires_at = "2100-01-01T00:00:00Z";
    return s;
}

json::Value valid_session_json() {
    return json::to_value(write_linked_session(valid_session()));
}

VerifiedApplicationIdentity verified_identity() {
    // Must stay equal to the platform, application_id and signer_identity set in valid_session().
    return {std::string(host_platform_word), std::string(app_id), "team.signer"};
}

std::string test_token() {
    // The length adds up as 4 + 26 + 1 + 7 + 2 = 40 characters.
    return "tok_abcdefghijklmnopqrstuvwxyz-0123456.~";
}

std::string attestation_for(std::string_view token, std::string_view digest) {
    std::string bearer =
        digest.empty() ? encoding::hex_encode_lower(crypto::sha256(token)) : std::string(digest);
    json::OrderedValue value = {{"version", "corvanthel-native-session-route-v1"},
                                {"claims", {{"bearerSha256", bearer}, {"aud", "native"}}},
                                {"signature", "c2ln"}};
    return value.dump();
}

rfc3339::Instant test_now() {
    return rfc3339::parse("2026-06-01T00:00:00Z")->instant;
}

} // namespace corvanthel::test
