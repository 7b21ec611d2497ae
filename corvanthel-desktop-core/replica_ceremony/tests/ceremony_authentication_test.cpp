// A stored ceremony authenticated again: the retained request, the hub's
// attested intent inside it and the stored approval's signature.
#include "corvanthel/replica_ceremony/ceremony_authentication.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/replica_enrollment/replica_json.hpp"
#include "support/journal_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace corvanthel {
namespace {

using namespace std::chrono_literals;
using json::Value;
using test::JournalFixture;

// Takes the first record, which suffices because the test approves a single ceremony. The copy can
// be altered freely without touching the journal.
CeremonyRecord stored_record(const JournalFixture& f) {
    auto guard = f.journal->lock();
    auto ledger = f.journal->read(f.now);
    return ledger->records.begin()->second;
}

// The same DER signature with a superfluous leading zero in its first integer.
std::string padded_der(const std::string& base64) {
    // Byte 1 is the length of the sequence and byte 3 that of the first integer, so one added zero
    // raises both: lengths 68 and 32 become 69 and 33. This relies on lengths that fit in one
    // byte.
    auto der = *encoding::base64_decode(base64);
    std::vector<std::uint8_t> out{0x30, static_cast<std::uint8_t>(der[1] + 1), 0x02,
                                  static_cast<std::uint8_t>(der[3] + 1), 0x00};
    // Byte 4 is where the old integer's content starts; the rest follows unchanged, so the numbers
    // are the same and only the encoding differs.
    out.insert(out.end(), der.begin() + 4, der.end());
    return encoding::base64_encode(out);
}

TEST(CeremonyAuthentication, StoredRecordRules) {
    JournalFixture f;
    auto approved = f.approved();
    ASSERT_TRUE(approved);
    const CeremonyRecord record = stored_record(f);
    auto scope = authenticated_scope(record, f.binding(), f.context(), f.now);
    ASSERT_TRUE(scope) << scope.error().to_string();
    EXPECT_EQ(*scope, (AuthenticatedScope{"source", "family-1", "lane-1"}));

    using Change = std::function<void(CeremonyRecord&)>;
    // Changes the result alone, so the request and its copy in the approval still agree.
    const auto on_result = [](std::function<void(Value&)> change) {
        return [change](CeremonyRecord& r) { change(r.approval->at("result")); };
    };
    // The altered request is copied into the approval too. Otherwise the case would fail merely
    // because the two differ, and the rule it names would go untested.
    const auto on_request = [](std::function<void(Value&)> change) {
        return [change](CeremonyRecord& r) {
            change(r.request);
            r.approval->at("request") = r.request;
        };
    };
    const std::string created = record.request.at("intent").at("createdAt");
    struct Case {
        const char* name;
        Change change;
        bool authentic;
    };
    // The time cases mark out the accepted window: a decision at the very moment of creation
    // passes, while one at expiry, or one second after `now`, does not.
    const Case cases[] = {
        {"a pending record needs no signature", [](CeremonyRecord& r) { r.approval.reset(); },
         true},
        {"decided exactly at creation",
         [&](CeremonyRecord& r) { r.approval->at("result")["decidedAt"] = created; }, true},
        {"decided at expiresAt", on_result([&](Value& v) {
             v["decidedAt"] = rfc3339::format_utc(replica::from_unix_millis(record.expires_at), 3);
         }),
         false},
        {"decided after now",
         on_result([&](Value& v) { v["decidedAt"] = rfc3339::format_utc(f.now + 1s, 3); }), false},
        {"declined", on_result([](Value& v) { v["outcome"] = "declined"; }), false},
        {"a non-canonical signature",
         on_result([](Value& v) { v["signature"] = padded_der(v["signature"]); }), false},
        {"a ninth result member", on_result([](Value& v) { v["extra"] = 1; }), false},
        {"a sixth request member", on_request([](Value& v) { v["extra"] = 1; }), false},
        {"a 17th intent member", on_request([](Value& v) { v["intent"]["state"] = "pending"; }),
         false},
        {"the request written for the other role",
         on_request([](Value& v) { v["role"] = "target"; }), false},
        {"another operation kind",
         on_request([](Value& v) { v["intent"]["operationKind"] = "web_sign_in"; }), false},
        {"an approval of another request",
         [](CeremonyRecord& r) { r.approval->at("request")["role"] = "target"; }, false},
    };
    // Each case starts from a new copy of the approved record, so changes do not add up.
    for (const Case& c : cases) {
        CeremonyRecord changed = record;
        c.change(changed);
        EXPECT_EQ(authenticated_scope(changed, f.binding(), f.context(), f.now).has_value(),
                  c.authentic)
            << c.name;
    }
}

} // namespace
} // namespace corvanthel
