// Installing an authority transition's receipt must leave no piece of the
// replacement bearer token in freed heap memory, nor in a block still allocated
// once the installation has returned; preparing and submitting a transition
// must leave none of the installed token they send.
#include "corvanthel/authority_transition/authority_transition.hpp"

#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "corvanthel/foundation/https_client.hpp"
#include "corvanthel/linked_session/session_credential.hpp"
#include "corvanthel/platform/keychain.hpp"
#include "freed_memory_watch.hpp"
#include "https_test_server.hpp"
#include "linked_session_fixture.hpp"
#include "scratch_environment.hpp"

namespace corvanthel::authority_transition {
namespace {

using test_support::FreedMemoryWatch;

// Everything that holds the new token, such as new_token, receipt and body, is built before the
// watch starts, so install_from_store is the only work done between its start and the first
// findings. The result must be a real installation: a refused receipt could return early and leave
// the copies made on the success path unexamined.
TEST(BearerScrub, ReplacementTokenLeavesNoPieceBehind) {
    // Without a working watch both lists of findings would prove nothing, so the test reports a
    // skip instead of a pass.
    if (!FreedMemoryWatch::available()) {
        GTEST_SKIP() << "a sanitizer owns the allocator in this build";
    }
    testing::TempDir dir;
    // On disk, so the stored credential is not a heap copy of the token.
    CredentialStore store(platform::make_file_keychain(dir.path() / "keychain"));
    const DesktopLinkedSession session = test::valid_session();
    const rfc3339::Instant now = test::test_now();
    // The store is seeded with a credential for the same session that is handed to
    // install_from_store below, filed under its application id and the account derived from its
    // app instance id.
    auto current = DesktopInstalledSessionCredential::new_with_routing(
        test::test_token(), test::attestation_for(test::test_token()), session, now);
    ASSERT_TRUE(current);
    ASSERT_TRUE(store.set_validated(session.application_id,
                                    linked_session_account(session.app_instance_id),
                                    current->serialize().value()));
    // No character occurs twice in these 42, so a piece found in memory is unlikely to be there by
    // chance. The length also exceeds the small-string buffer of the common standard libraries, so
    // a std::string copy of the token lands on the heap, where the watch can see it.
    const std::string new_token = "tok_Zq8yLw3Rv5Nx1Kp7Hd2Jf6Tb9Mc4Gs0-Xe.~ua";
    const AuthorityTransitionExpectation expectation{
        .transition_id = "transition-0001",
        .request_digest = "sha256:" + std::string(64, 'c'),
        .configuration_digest = "sha256:" + std::string(64, 'd'),
        .new_actor_runtime_id = "runtime-south",
        .new_actor_registration_id = "registration-south",
        .new_actor_base_url = "https://replacement.example",
    };
    // Values that also appear in expectation or session are taken from there instead of being
    // typed again, so the receipt agrees with both. The routing attestation is made for new_token,
    // not for the token already in the store.
    const json::Value receipt = {
        {"contract", receipt_contract},
        {"transitionId", expectation.transition_id},
        {"status", "applied"},
        {"requestDigest", expectation.request_digest},
        {"evidenceDigest", "sha256:" + std::string(64, 'e')},
        {"configurationDigest", expectation.configuration_digest},
        {"promotionTerm", 3},
        {"committedLogPosition", 42},
        {"newActorRuntimeId", expectation.new_actor_runtime_id},
        {"appliedAt", "2026-05-31T23:59:50Z"},
        {"idempotent", false},
        {"replacementSession",
         {
             {"contract", replacement_session_contract},
             {"accessToken", new_token},
             {"principalId", session.principal_id},
             {"accountSpaceId", session.account_space_id},
             {"accountSpaceRevision", session.account_space_revision},
             {"actorRegistrationId", expectation.new_actor_registration_id},
             {"actorBaseUrl", expectation.new_actor_base_url},
             {"deviceId", session.device_id},
             {"appInstanceId", session.app_instance_id},
             {"applicationId", session.application_id},
             {"platform", session.platform},
             {"signerIdentity", session.signer_identity},
             {"assuranceClass", session.assurance_class},
             {"runtimeFamilies", session.runtime_families},
             {"expiresAt", "2026-06-02T00:00:00Z"},
             {"routingAttestation", test::attestation_for(new_token)},
         }},
    };
    // The installation receives the receipt as text, so parsing it happens under the watch and the
    // parser's own copies of the token count too.
    const std::string body = json::write_compact(receipt).value();

    FreedMemoryWatch watch;
    // An assertion, because with no secret registered the empty lists expected below would say
    // nothing.
    ASSERT_TRUE(watch.watch_secret("the replacement bearer token", new_token));
    {
        // The result lives in its own scope so that whatever it owns is released before
        // live_findings runs. A token piece in a block still allocated after that is a leftover,
        // not part of the returned value.
        auto installed =
            install_from_store(body, expectation, session, test::verified_identity(), now, store);
        ASSERT_TRUE(installed) << installed.error().to_string();
    }
    // Live blocks are examined while the watch is still running, then stop ends it and hands over
    // the freed ones. Both lists are complete before the expectations build any message text.
    const auto live = watch.live_findings();
    const auto freed = watch.stop();
    EXPECT_TRUE(live.empty()) << test_support::describe(live);
    EXPECT_TRUE(freed.empty()) << test_support::describe(freed);
}

// A request that carries the installed bearer to the auth host; the host's
// refusal is enough, as the token is spent once the request is sent.
struct BearerFlow {
    // Also becomes the suffix of the generated test name, so it must be unique and hold only
    // letters, digits and underscores, as GoogleTest requires.
    const char* name;
    std::string_view path;
    // Returns true when the host accepted the request; the test expects false.
    std::function<bool(const Url&, const DesktopLinkedSession&, const CredentialStore&)> send;
};

// GoogleTest finds this by argument-dependent lookup; otherwise it would print a failing parameter
// as raw bytes.
void PrintTo(const BearerFlow& flow, std::ostream* out) {
    *out << flow.name;
}

class BearerRequestScrub : public ::testing::TestWithParam<BearerFlow> {};

// Runs one flow against a local HTTPS server that answers 503, then checks both the memory left
// behind and that the token really went out.
TEST_P(BearerRequestScrub, InstalledTokenLeavesNoPieceBehind) {
    if (!FreedMemoryWatch::available()) {
        GTEST_SKIP() << "a sanitizer owns the allocator in this build";
    }
    testing::TempDir dir;
    testing::HttpsTestServer server;
    testing::EnvGuard env;
    const auto ca = dir.path() / "ca.pem";
    // The temporary stream closes at the end of this statement, so the certificate is fully on
    // disk before the variable points at it and the flow connects.
    std::ofstream(ca) << server.ca_pem();
    env.set(std::string(extra_trust_ca_variable), ca.string());
    server.reply("POST", std::string(GetParam().path), {.status = 503, .body = "{}"});
    CredentialStore store(platform::make_file_keychain(dir.path() / "keychain"));
    const DesktopLinkedSession session = test::valid_session();
    {
        // The credential object is destroyed at the end of this block, before the watch starts;
        // the flow is given the store, not the credential.
        auto credential = DesktopInstalledSessionCredential::new_with_routing(
            test::test_token(), std::nullopt, session);
        ASSERT_TRUE(credential);
        ASSERT_TRUE(store.set_validated(session.application_id,
                                        linked_session_account(session.app_instance_id),
                                        credential->serialize().value()));
    }
    const Url vidudovu = Url::parse(server.origin()).value();
    const std::string token = test::test_token();

    // The fake server keeps what it was sent on its own thread.
    FreedMemoryWatch watch(FreedMemoryWatch::Threads::ThisOne);
    ASSERT_TRUE(watch.watch_secret("the installed bearer token", token));
    EXPECT_FALSE(GetParam().send(vidudovu, session, store)) << "the host refused it";
    const auto live = watch.live_findings();
    const auto freed = watch.stop();
    EXPECT_TRUE(live.empty()) << test_support::describe(live);
    EXPECT_TRUE(freed.empty()) << test_support::describe(freed);

    // Guards against an empty success: a flow that failed before sending would leave no trace of
    // the token either. One recorded request with the exact bearer header shows that the token was
    // read and used.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer " + token);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, BearerRequestScrub,
    ::testing::Values(BearerFlow{"preparation", prepare_path,
                                 [](const Url& vidudovu, const DesktopLinkedSession& session,
                                    const CredentialStore& store) {
                                     // The refusal is registered by method and path, so the
                                     // members need not mean anything to a host. They still have
                                     // to get as far as a sent request, or the count of recorded
                                     // requests fails.
                                     const AuthorityTransitionPrepareRequest request{
                                         .contract = std::string(prepare_request_contract),
                                         .transition_id = "transition-0001",
                                         .protected_authority_realm_id = "realm-north",
                                         .new_actor_origin = "https://replacement.example",
                                         .new_actor_runtime_id = "runtime-south",
                                         .new_actor_registration_id = "registration-south",
                                         .configuration_json = R"({"members":["a","b"]})",
                                         .promotion_evidence_json = R"({"term":2})",
                                         .expires_at = "2026-06-01T00:10:00Z",
                                     };
                                     return prepare_from_store(vidudovu, request, session,
                                                               test::verified_identity(), store)
                                         .has_value();
                                 }},
                      BearerFlow{"submission", submit_path,
                                 [](const Url& vidudovu, const DesktopLinkedSession& session,
                                    const CredentialStore& store) {
                                     const json::Value request = {{"contract", admission_contract},
                                                                  {"nativeApproval", {{"z", 1}}}};
                                     return submit_from_store(store, vidudovu, request, {}, session,
                                                              test::verified_identity())
                                         .has_value();
                                 }}),
    [](const ::testing::TestParamInfo<BearerFlow>& info) { return std::string(info.param.name); });

} // namespace
} // namespace corvanthel::authority_transition
