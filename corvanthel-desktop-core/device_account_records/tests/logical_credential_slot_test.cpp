/*
 * Pins down when a credential slot record counts as consistent and how strictly its JSON form is
 * read. Both tests start from one idle record. The first applies a single change per table row and
 * compares the answer of validate. The second writes the idle record, compares the text exactly,
 * reads it back, and then damages the parsed value one member at a time.
 */
#include "corvanthel/device_account_records/logical_credential_slot.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace corvanthel {
namespace {

// The initializers are positional, so they must follow the record's member order: contract,
// physical id, active id, pending candidate, pending expiry, closure id, update time. The three
// empty strings mean no pending candidate and no completed closure.
FreshIdentityCredentialSlotRecord idle_slot() {
    return {std::string(logical_credential_slot_contract),
            "phys-1",
            "phys-1",
            "",
            "",
            "",
            "2026-01-01T00:00:00Z"};
}

TEST(LogicalCredentialSlot, Validation) {
    // The accepted closure id is 4 + 48 = 52 characters long; the rows with 47 and 49 letters give
    // the 51 and 53 in their names.
    const std::string closure = "fic_" + std::string(48, 'a');
    struct Case {
        const char* name;
        std::function<void(FreshIdentityCredentialSlotRecord&)> mutate;
        bool valid;
    };
    // Sets candidate and expiry together, because either one alone is refused. The expiry is
    // judged against updatedAt, 2026-01-01T00:00:00Z: it must be later, and at most seven days
    // later, so 2026-01-08T00:00:00Z passes and one millisecond more fails.
    auto pending = [](const char* expires) {
        return [expires](FreshIdentityCredentialSlotRecord& s) {
            s.pending_candidate_app_instance_id = "cand-1";
            s.pending_expires_at = expires;
        };
    };
    const Case cases[] = {
        {"idle", [](auto&) {}, true},
        {"pending 7 days", pending("2026-01-08T00:00:00Z"), true},
        {"pending 7 days and a millisecond", pending("2026-01-08T00:00:00.001Z"), false},
        {"pending at updatedAt", pending("2026-01-01T00:00:00Z"), false},
        {"pending earlier", pending("2025-12-31T23:59:59Z"), false},
        {"same instant other offset",
         [](auto& s) {
             // 10:00 at +02:00 is 08:00Z, the same instant as the expiry, so the pending lifetime
             // is zero.
             s.updated_at = "2026-01-01T10:00:00+02:00";
             s.pending_candidate_app_instance_id = "cand-1";
             s.pending_expires_at = "2026-01-01T08:00:00Z";
         },
         false},
        {"expired pending is still valid", pending("2026-01-01T00:00:01Z"), true},
        {"candidate equals active",
         [](auto& s) {
             s.pending_candidate_app_instance_id = "phys-1";
             s.pending_expires_at = "2026-01-02T00:00:00Z";
         },
         false},
        {"candidate without expiry",
         [](auto& s) { s.pending_candidate_app_instance_id = "cand-1"; }, false},
        {"expiry without candidate", [](auto& s) { s.pending_expires_at = "2026-01-02T00:00:00Z"; },
         false},
        {"closure", [closure](auto& s) { s.completed_closure_operation_id = closure; }, true},
        {"closure upper",
         [](auto& s) { s.completed_closure_operation_id = "fic_" + std::string(48, 'A'); }, false},
        {"closure 51",
         [](auto& s) { s.completed_closure_operation_id = "fic_" + std::string(47, 'a'); }, false},
        {"closure 53",
         [](auto& s) { s.completed_closure_operation_id = "fic_" + std::string(49, 'a'); }, false},
        {"closure prefix",
         [](auto& s) { s.completed_closure_operation_id = "fio_" + std::string(48, 'a'); }, false},
        {"id of 2", [](auto& s) { s.active_app_instance_id = "ab"; }, false},
        {"id of 3", [](auto& s) { s.active_app_instance_id = "abc"; }, true},
        {"id of 192", [](auto& s) { s.physical_app_instance_id = std::string(192, 'p'); }, true},
        {"id of 193", [](auto& s) { s.physical_app_instance_id = std::string(193, 'p'); }, false},
        {"id leading hyphen", [](auto& s) { s.active_app_instance_id = "-abc"; }, false},
        {"id with slash", [](auto& s) { s.active_app_instance_id = "a/bc"; }, false},
        {"id punctuation", [](auto& s) { s.active_app_instance_id = "a+-.:@_"; }, true},
        {"bad updatedAt", [](auto& s) { s.updated_at = "2026-01-01"; }, false},
        {"contract", [](auto& s) { s.contract += "x"; }, false},
    };
    for (const Case& c : cases) {
        // A fresh slot for each row keeps one row's change from reaching the next.
        auto slot = idle_slot();
        c.mutate(slot);
        EXPECT_EQ(slot.validate(), c.valid) << c.name;
    }
}

TEST(LogicalCredentialSlot, ReaderRefusesNullAndExtraKeys) {
    auto text = json::write_compact(encode_json(idle_slot()));
    ASSERT_TRUE(text);
    EXPECT_EQ(
        *text,
        R"({"contract":"corvanthel.desktop.logical-credential-slot.v1","physicalAppInstanceId":"phys-1",)"
        R"("activeAppInstanceId":"phys-1","pendingCandidateAppInstanceId":"","pendingExpiresAt":"",)"
        R"("completedClosureOperationId":"","updatedAt":"2026-01-01T00:00:00Z"})");
    auto value = json::parse(*text);
    FreshIdentityCredentialSlotRecord read;
    ASSERT_TRUE(decode_json(*value, read));
    EXPECT_EQ(read, idle_slot());
    // An empty string is the written form of "nothing pending", so neither null nor a missing
    // member may stand in for it.
    for (const char* member : {"pendingExpiresAt", "contract"}) {
        json::Value copy = *value;
        copy[member] = nullptr;
        EXPECT_FALSE(decode_json(copy, read)) << member;
        // The same copy is reused: the null member is now removed, which tests absence separately
        // from null.
        copy.erase(member);
        EXPECT_FALSE(decode_json(copy, read)) << member;
    }
    json::Value extra = *value;
    extra["other"] = "";
    EXPECT_FALSE(decode_json(extra, read));
}

} // namespace
} // namespace corvanthel
