/*
 * Checks caller validation and the desktop policy with tables of small changes to one valid
 * caller. Each row starts from a new copy and alters at most one field, so a failure points at
 * that field and rows cannot affect each other. Refusals must also carry the Unauthorized kind,
 * not just fail.
 */
#include "corvanthel/account_service/vault/trusted_application_policy.hpp"

#include <gtest/gtest.h>

namespace corvanthel::account_service {
namespace {

VerifiedCaller desktop_caller() {
    return {"macos", "com.tessiverde.desktop.corvanthel", "inst-1", "TEAM.signer"};
}

TEST(VerifiedCaller, Validate) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*mutate)(VerifiedCaller&);
        bool valid;
    };
    // The two instance rows sit on either side of the length limit: 128 characters pass and 129 do
    // not. "MacOS" fails although "macos" passes, so the platform is compared with case.
    const Case cases[] = {
        {"desktop", [](VerifiedCaller&) {}, true},
        {"linux", [](VerifiedCaller& c) { c.platform = "linux"; }, true},
        {"windows", [](VerifiedCaller& c) { c.platform = "windows"; }, true},
        {"ios", [](VerifiedCaller& c) { c.platform = "ios"; }, false},
        {"platform case", [](VerifiedCaller& c) { c.platform = "MacOS"; }, false},
        {"empty application", [](VerifiedCaller& c) { c.application_id = ""; }, false},
        {"instance 128", [](VerifiedCaller& c) { c.app_instance_id = std::string(128, 'i'); },
         true},
        {"instance 129", [](VerifiedCaller& c) { c.app_instance_id = std::string(129, 'i'); },
         false},
        {"signer leading dot", [](VerifiedCaller& c) { c.signer_identity = ".signer"; }, false},
        {"signer with space", [](VerifiedCaller& c) { c.signer_identity = "a b"; }, false},
    };
    for (const Case& c : cases) {
        VerifiedCaller caller = desktop_caller();
        c.mutate(caller);
        auto result = caller.validate();
        EXPECT_EQ(result.has_value(), c.valid) << c.name;
        // error() may only be read when there is no value, hence the guard.
        if (!result) {
            EXPECT_EQ(result.error().kind(), VaultError::Kind::Unauthorized);
        }
    }
}

TEST(TrustedApplicationPolicy, AdmitsOnlyTheFamilySignedByTheIdentity) {
    const auto policy = TrustedApplicationPolicy::corvanthel_desktop("macos", "TEAM.signer");
    // Pins the size of the family. With the three admitted rows below, it catches an id that is
    // added or dropped.
    EXPECT_EQ(policy.application_ids.size(), 3u);
    struct Case {
        const char* name;
        void (*mutate)(VerifiedCaller&);
        bool admitted;
    };
    // Linux and Windows are valid platforms for a caller, yet this policy was made for "macos" and
    // refuses them. The last row has the right application and signer but an empty instance id, so
    // a matching identity alone does not admit a malformed caller.
    const Case cases[] = {
        {"desktop", [](VerifiedCaller&) {}, true},
        {"service",
         [](VerifiedCaller& c) { c.application_id = "com.tessiverde.desktop.accountservice"; },
         true},
        {"sibling",
         [](VerifiedCaller& c) { c.application_id = "com.tessiverde.desktop.palavorin"; }, true},
        {"other app", [](VerifiedCaller& c) { c.application_id = "com.example.other"; }, false},
        {"case differs",
         [](VerifiedCaller& c) { c.application_id = "com.tessiverde.desktop.Corvanthel"; }, false},
        {"linux", [](VerifiedCaller& c) { c.platform = "linux"; }, false},
        {"windows", [](VerifiedCaller& c) { c.platform = "windows"; }, false},
        {"other signer", [](VerifiedCaller& c) { c.signer_identity = "OTHER.signer"; }, false},
        {"invalid caller", [](VerifiedCaller& c) { c.app_instance_id = ""; }, false},
    };
    for (const Case& c : cases) {
        VerifiedCaller caller = desktop_caller();
        c.mutate(caller);
        auto result = policy.verify(caller);
        EXPECT_EQ(result.has_value(), c.admitted) << c.name;
        if (!result) {
            EXPECT_EQ(result.error().kind(), VaultError::Kind::Unauthorized) << c.name;
        }
    }
}

} // namespace
} // namespace corvanthel::account_service
