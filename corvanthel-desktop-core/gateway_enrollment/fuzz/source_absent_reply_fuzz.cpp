// The readers of what a recovery authority and the credential store hand the
// source-absent road: the signed target record with every check up to its
// signature, the retained target, and the first native host user-presence
// assertion the proof provider judges.
#include "corvanthel/actor_hub/first_native_host.hpp"
#include "corvanthel/gateway_enrollment/source_absent_admission.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Gives the same bytes to three independent readers: the signed target response, the retained
// target and the host presence assertion. Results are dropped, since refusing an input is a normal
// outcome; a run fails only by crashing, hanging or tripping a sanitizer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanthel;
    // Borrows the fuzzer's buffer without copying it. The length is explicit, so zero bytes inside
    // the input do not end the view.
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // A fixed time instead of the clock makes a saved input take the same path when it is
    // replayed.
    const rfc3339::Instant now = rfc3339::parse("2026-06-01T00:00:00Z")->instant;
    // Built once and kept, because its values do not depend on the input.
    static const SourceAbsentRecoveryTargetExpectation expectation{
        .replacement_vidudovu_origin = *Url::parse("https://vidudovu.example/"),
        .replacement_actor_origin = *Url::parse("https://actor.example/"),
        .issuer_realm_id = "realm-issuer",
        .issuer_runtime_id = "runtime-issuer",
        .source_vidudovu_realm_id = "realm-source",
        .principal_id = "principal-1",
        .credential_id = "cred-1",
        .application_id = "com.tessiverde.desktop.corvanthel",
        .app_instance_id = "instance-1",
        .app_public_key = "p256:x963:key",
        .device_id = "device-1",
        .platform = "macos",
        .signer_identity = "signer-1",
        .replacement_actor_runtime_id = "actor-runtime-1",
        .replacement_actor_trust_key_ref = "ed25519:trust-1"};
    const std::array<std::uint8_t, 32> issuer_key{};
    (void)verify_target_response(crypto::bytes_of(bytes), expectation, "issuer-key-1", issuer_key,
                                 now);
    // Each step needs the one before: the text must read, then convert to a target, before the
    // time check and the write back run.
    if (auto persisted = read_persisted_target(bytes)) {
        if (auto target = SourceAbsentAdmissionTarget::from_persisted(*persisted)) {
            (void)target->validate_at(now);
            (void)write_persisted_target(target->persisted());
        }
    }
    // The assertion check takes a parsed value, so bytes that are not JSON end here.
    if (auto value = json::parse(bytes)) {
        const FirstNativeLantroveHostKey host_key{"P-256", "lantrove_vault", "p256:x963:host",
                                                  true};
        (void)validate_first_native_lantrove_host_presence_assertion(
            *value,
            {.actor_realm = "realm-1",
             .principal_id = "principal-1",
             .actor_registration_id = "registration-1",
             .platform = "macos",
             .application_id = "com.tessiverde.desktop.corvanthel",
             .app_instance_id = "instance-1",
             .installation_public_key = "p256:x963:installation",
             .host_key = host_key},
            now);
    }
    return 0;
}
