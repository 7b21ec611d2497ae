/*
 * Checks how a single presence key binding is judged and how a store of them behaves, starting
 * from one complete binding that passes. The first test makes a small change to a fresh copy and
 * hands it to the validator together with the registration id it is filed under, so that a refusal
 * can be traced to that change. The second takes the same binding through JSON and back, then puts
 * two bindings in a store to check lookup and removal by app instance.
 */
#include "corvanthel/account_service/presence/presence_binding.hpp"

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace corvanthel::account_service {
namespace {

// The same seed gives the same key text on each call, so bindings built separately compare equal.
// The seed must not be 0, because a zero scalar is no valid P-256 private key and the result is
// dereferenced directly.
std::string p256_text(std::uint8_t seed) {
    std::vector<std::uint8_t> scalar(32, 0);
    scalar[31] = seed;
    auto key = crypto::p256_private_key_from_scalar(scalar);
    auto pub = crypto::p256_public_key(*key);
    return "p256:x963:" + encoding::base64_encode(*pub);
}

// Fills fifteen fields by position, so the values must stay in the struct's declaration order. The
// two keys use seeds 1 and 2 because a binding whose keys are equal is refused.
LantroveHostPresenceEnrollmentBinding valid_binding() {
    return {"realm-1",
            "principal-1",
            "reg-1",
            "macos",
            "com.tessiverde.desktop.corvanthel",
            "inst-1",
            "TEAM.signer",
            p256_text(1),
            p256_text(2),
            "phpe_" + std::string(48, 'a'),
            "desktop_account_service_local_user_presence",
            "macos_keychain_access_control_p256",
            "macos_local_authentication_per_use",
            "2026-01-01T00:00:00Z",
            "active"};
}

TEST(PresenceBinding, ValidationRules) {
    struct Case {
        const char* name;
        std::function<void(LantroveHostPresenceEnrollmentBinding&)> mutate;
        bool valid;
    };
    // The enrollment reference is "phpe_" and 48 characters, 53 in all, so the cases of 52 and 54
    // lie just outside on either side. A verified time may carry three fraction digits but not
    // six.
    const Case cases[] = {
        {"valid", [](auto&) {}, true},
        {"secure enclave",
         [](auto& b) { b.custody_mechanism = "macos_secure_enclave_p256_non_exportable"; }, true},
        {"macos with linux custody",
         [](auto& b) { b.custody_mechanism = "linux_tpm2_p256_non_exportable"; }, false},
        {"macos with linux custody, revoked",
         [](auto& b) {
             // A revoked state does not excuse the mismatch: platform and custody must agree in
             // that state as well.
             b.custody_mechanism = "linux_tpm2_p256_non_exportable";
             b.state = "revoked";
         },
         false},
        {"linux row",
         [](auto& b) {
             // Three fields move together, since the custody mechanism is judged against the
             // platform.
             b.platform = "linux";
             b.custody_mechanism = "linux_tpm2_p256_non_exportable";
             b.user_presence_mechanism = "linux_polkit_pam_one_use";
         },
         true},
        {"equal keys", [](auto& b) { b.presence_public_key = b.installation_public_key; }, false},
        {"key not on curve",
         [](auto& b) {
             // With 65 bytes and a leading 4 this has the length and prefix of an uncompressed
             // point, so it is the check that the point lies on the curve that must refuse it.
             std::vector<std::uint8_t> point(65, 1);
             point[0] = 4;
             b.presence_public_key = "p256:x963:" + encoding::base64_encode(point);
         },
         false},
        {"key unpadded",
         [](auto& b) {
             // The 65 key bytes encode to 88 base64 characters, the last a single "=", so this
             // drops the padding and leaves the key bytes unchanged.
             b.presence_public_key =
                 b.presence_public_key.substr(0, b.presence_public_key.size() - 1);
         },
         false},
        {"ref upper hex", [](auto& b) { b.enrollment_ref = "phpe_" + std::string(48, 'A'); },
         false},
        {"ref 52", [](auto& b) { b.enrollment_ref = "phpe_" + std::string(47, 'a'); }, false},
        {"ref 54", [](auto& b) { b.enrollment_ref = "phpe_" + std::string(49, 'a'); }, false},
        {"verifiedAt offset", [](auto& b) { b.verified_at = "2026-01-01T00:00:00+00:00"; }, false},
        {"verifiedAt six digits", [](auto& b) { b.verified_at = "2026-01-01T00:00:00.000000Z"; },
         false},
        {"verifiedAt three digits", [](auto& b) { b.verified_at = "2026-01-01T00:00:00.120Z"; },
         true},
        {"verifiedAt lower z", [](auto& b) { b.verified_at = "2026-01-01T00:00:00z"; }, false},
        {"state Active", [](auto& b) { b.state = "Active"; }, false},
        {"state enrolled", [](auto& b) { b.state = "enrolled"; }, false},
        {"state revoked", [](auto& b) { b.state = "revoked"; }, true},
        {"realm of two", [](auto& b) { b.actor_realm = "ab"; }, false},
        {"realm with at", [](auto& b) { b.actor_realm = "a+b@c"; }, true},
        {"sibling application",
         [](auto& b) { b.application_id = "com.tessiverde.desktop.palavorin"; }, false},
        {"assurance", [](auto& b) { b.assurance_class += "x"; }, false},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so one mutation cannot carry over into the next.
        auto b = valid_binding();
        c.mutate(b);
        auto r = validate_binding("reg-1", b);
        EXPECT_EQ(r.has_value(), c.valid) << c.name;
        if (!r) {
            // The same message is expected for each refused case; it does not tell which field was
            // at fault.
            EXPECT_EQ(r.error().message(),
                      "invalid public Device Account Vault record: lantrove host "
                      "presence enrollment binding");
        }
    }
    // The id passed beside the binding must equal its own registration id exactly; a difference in
    // case is enough to fail.
    EXPECT_FALSE(validate_binding("REG-1", valid_binding()));
}

TEST(PresenceBinding, ReaderAndStoreOperations) {
    auto text = json::write_compact(encode_json(valid_binding()));
    ASSERT_TRUE(text);
    auto value = json::parse(*text);
    LantroveHostPresenceEnrollmentBinding read;
    ASSERT_TRUE(decode_json(*value, read));
    EXPECT_EQ(read, valid_binding());
    (*value)["sixteenth"] = "x";
    // A member beyond the fifteen known ones makes the read fail instead of being ignored.
    EXPECT_FALSE(decode_json(*value, read));

    PresenceBindings store{{"reg-1", valid_binding()}};
    auto other = valid_binding();
    other.actor_registration_id = "reg-2";
    other.app_instance_id = "inst-2";
    other.state = "revoked";
    store.emplace("reg-2", other);
    EXPECT_TRUE(active_binding_present(store, "com.tessiverde.desktop.corvanthel", "inst-1",
                                       "TEAM.signer"));
    // This instance is in the store, but its binding is revoked.
    EXPECT_FALSE(active_binding_present(store, "com.tessiverde.desktop.corvanthel", "inst-2",
                                        "TEAM.signer"));
    EXPECT_FALSE(
        active_binding_present(store, "com.tessiverde.desktop.corvanthel", "inst-1", "OTHER"));
    // Removal goes by app instance, though the store is keyed by registration id.
    remove_bindings_of_instance(store, "inst-2");
    EXPECT_EQ(store.size(), 1u);
    EXPECT_TRUE(store.contains("reg-1"));
}

} // namespace
} // namespace corvanthel::account_service
