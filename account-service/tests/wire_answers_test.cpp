// The service's answers read back the way the application reads them: every
// record the two ends share arrives with the values the service held.
#include "corvanthel/account_service/requests/ipc_response.hpp"
#include "corvanthel/account_service_client/account_service_protocol.hpp"
#include "corvanthel/device_account_records/device_account.hpp"
#include "corvanthel/device_account_records/device_account_bootstrap.hpp"

#include "vault_fixtures.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace corvanthel::account_service {
namespace {

// Takes an answer through both ends: the service writes it as text, then the text is parsed and
// decoded as the application would. The payload goes back to the test, which applies the reader
// for its own record. EXPECT is used because ASSERT cannot be used in a function that returns a
// value.
json::Value application_reads(const IpcResponse& answer, AccountServiceResponseKind kind) {
    auto text = write_ipc_response(answer);
    EXPECT_TRUE(text.has_value());
    // The fallback lets a failed write go on to a reported parse failure instead of reading a
    // missing text.
    auto value = json::parse(text.value_or(""));
    EXPECT_TRUE(value.has_value());
    auto decoded = decode_account_service_response(value.value_or(json::Value()));
    EXPECT_TRUE(decoded.has_value()) << (decoded ? "" : decoded.error().message);
    if (!decoded) {
        return {};
    }
    EXPECT_EQ(decoded->kind, kind);
    return decoded->payload;
}

DeviceAccountRecord account(const std::string& id, DisplayRecord display, bool selected) {
    DeviceAccountRecord r = testing::account(id);
    // The largest 64-bit value, 18446744073709551615, is far above 2^53, so a reader that passed
    // it through a double would change it.
    r.actor_account_space_revision = std::numeric_limits<std::uint64_t>::max();
    r.selected = selected;
    r.default_account = selected;
    r.display = std::move(display);
    // The fraction of a second shows whether the timestamp arrives as the same text or is
    // rewritten on the way.
    r.app_instances.push_back(
        {"inst-2", testing::sibling_app, "stale", "2026-01-01T00:00:00.123Z"});
    return r;
}

// The summary the application should see for a record: the display as the JSON
// object the service writes, an empty detail left out.
DeviceAccountSummary summary_of(const DeviceAccountRecord& r) {
    json::Value display = {{"label", r.display.label}};
    if (!r.display.detail.empty()) {
        display["detail"] = r.display.detail;
    }
    // The values are matched to members by position, so this order must follow the summary's
    // declaration.
    return {r.contract,
            r.device_account_id,
            r.actor_registration_id,
            r.actor_account_space_id,
            r.actor_account_space_revision,
            r.actor_endpoint_id,
            r.selected,
            r.default_account,
            display,
            r.device_family_id,
            r.enrollment_hosts,
            r.app_instances,
            r.alignment_state,
            r.updated_at};
}

TEST(WireAnswers, AccountsArriveAsTheServiceHoldsThem) {
    // The first label and detail hold quotes, non-ASCII letters, a newline and a control byte,
    // which test escaping both ways. The second has an empty detail, so its display is expected to
    // hold the label alone.
    const std::vector<DeviceAccountRecord> accounts = {
        account("da-1", {"Work \"main\" – é", "detail\n\x01"}, true),
        account("da-2", {"Home", ""}, false),
    };
    auto summaries = read_device_account_summaries(
        application_reads(answer::Accounts{accounts}, AccountServiceResponseKind::Accounts));
    ASSERT_TRUE(summaries) << summaries.error().message;
    // Checked before the loop, which indexes the summaries by the accounts' positions and so also
    // checks their order.
    ASSERT_EQ(summaries->size(), accounts.size());
    for (std::size_t i = 0; i < accounts.size(); ++i) {
        EXPECT_EQ((*summaries)[i], summary_of(accounts[i])) << i;
    }
}

TEST(WireAnswers, ProtocolArrivesAsTheServiceSpeaksIt) {
    auto protocol = read_account_service_protocol(
        application_reads(answer::Protocol{ProtocolDescriptor::service_default()},
                          AccountServiceResponseKind::Protocol));
    ASSERT_TRUE(protocol) << protocol.error().message;
    EXPECT_EQ(*protocol, ProtocolDescriptor::service_default());
}

TEST(WireAnswers, PresenceOutcomeArrivesWithOrWithoutItsAssertion) {
    json::OrderedValue assertion = json::OrderedValue::object();
    // The keys go in as "z" then "a", an order that sorting would reverse, and one value is itself
    // an object.
    assertion["z"] = 1;
    assertion["a"] = {{"y", "x"}};
    // The two outcomes are opposites: one has a code and no assertion, the other an assertion and
    // an empty code.
    const std::vector<account_service::FirstNativeLantroveHostPresenceOutcome> outcomes = {
        {"c", "unavailable", "lantrove_host_presence_cancelled", std::nullopt},
        {"c", "asserted", "", assertion},
    };
    for (const auto& sent : outcomes) {
        auto read = read_first_native_lantrove_host_presence_outcome(
            application_reads(answer::FirstNativeLantroveHostPresence{sent},
                              AccountServiceResponseKind::FirstNativeLantroveHostPresence));
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(read->contract, sent.contract);
        EXPECT_EQ(read->state, sent.state);
        EXPECT_EQ(read->code, sent.code);
        // Stops the test on a mismatch, so the comparison below never opens an assertion that did
        // not arrive.
        ASSERT_EQ(read->assertion.has_value(), sent.assertion.has_value());
        if (sent.assertion) {
            // The sent assertion is converted first, so both sides are compared as the same JSON
            // type.
            EXPECT_TRUE(json::same_value(*read->assertion, json::to_value(*sent.assertion)));
        }
    }
}

TEST(WireAnswers, BootstrapDeliveryArrivesDeliveredOrNot) {
    BootstrapDelivery issued = testing::delivery("grant-1", testing::request("req-1", "da-1"));
    // A whole number, a fraction and a null in one array check that the grant's values keep their
    // types inside nested data.
    issued.actor_grant["nested"] = {1, 2.5, nullptr};
    // Copied after the grant is extended, so the two deliveries differ only in state and delivery
    // time.
    BootstrapDelivery delivered = issued;
    delivered.state = "delivered";
    delivered.delivered_at = "2026-01-01T10:01:00Z";
    for (const BootstrapDelivery& sent : {issued, delivered}) {
        auto read = read_account_bootstrap_delivery(application_reads(
            answer::BootstrapDelivery{sent}, AccountServiceResponseKind::BootstrapDelivery));
        ASSERT_TRUE(read) << read.error().message;
        // Compares the whole record, so the first pass also checks that a delivery not yet made
        // does not gain a delivery time.
        EXPECT_EQ(*read, sent) << sent.state;
    }
}

} // namespace
} // namespace corvanthel::account_service
