/*
 * Checks how the service's account list becomes the choices offered to a user, and how one is
 * selected. list_device_account_choices keeps aligned accounts, checks their labels, sorts them
 * and limits their number. select_device_account accepts an id from those choices, sends the
 * selection to the service and answers with a fresh status. FakeSessionSources supplies the
 * accounts as JSON and records the selections that reach the service.
 */
#include "commands/session/device_account_choice.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "connection_fakes.hpp"
#include "session_fakes.hpp"

namespace corvanthel::app {
namespace {

using testing::FakeSessionSources;

json::Value account(std::string id, json::Value display, std::string alignment = "aligned") {
    auto summary = testing::account_summary(id, false, true);
    summary["display"] = std::move(display);
    summary["alignmentState"] = std::move(alignment);
    return summary;
}

// Leaves detail out altogether when none is given, so a label alone stands for an absent detail,
// not a null one.
json::Value labelled(std::string label, json::Value detail = nullptr) {
    json::Value display = {{"label", std::move(label)}};
    if (!detail.is_null()) {
        display["detail"] = std::move(detail);
    }
    return display;
}

SessionResult<std::vector<DeviceAccountChoice>> listing(std::vector<json::Value> accounts) {
    FakeSessionSources sources;
    sources.service->accounts = json::Value(std::move(accounts));
    return list_device_account_choices(sources);
}

TEST(DeviceAccountChoices, LabelAndDetailBounds) {
    const std::string invalid = "The Device Account label is invalid.";
    struct Case {
        std::string name;
        json::Value display;
        // An error means the whole listing is refused, an empty optional that the account is
        // listed without a detail, and a string that the detail is kept.
        std::expected<std::optional<std::string>, std::string> detail;
    };
    const std::string three_byte = "\xe2\x82\xac"; // one euro sign, three bytes
    std::string label_81;
    // 27 characters of three bytes make 81 bytes, so the refusal shows that the limit of 80 counts
    // bytes and not characters.
    for (int i = 0; i < 27; ++i) {
        label_81 += three_byte;
    }
    const std::vector<Case> cases = {
        {"80-byte label", labelled(std::string(80, 'a')), std::optional<std::string>()},
        {"81-byte label", labelled(std::string(81, 'a')), std::unexpected(invalid)},
        {"81 bytes of three-byte characters", labelled(label_81), std::unexpected(invalid)},
        {"empty label", labelled(""), std::unexpected(invalid)},
        {"numeric label", json::Value{{"label", 7}}, std::unexpected(invalid)},
        {"display not an object", json::Value("Account"), std::unexpected(invalid)},
        {"no display", json::Value(), std::unexpected(invalid)},
        {"120-byte detail", labelled("A", std::string(120, 'd')),
         std::optional<std::string>(std::string(120, 'd'))},
        {"121-byte detail is dropped", labelled("A", std::string(121, 'd')),
         std::optional<std::string>()},
        {"numeric detail is dropped", labelled("A", 5), std::optional<std::string>()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fine account beside it does not save a listing with a bad label.
        auto listed =
            listing({account("dacc_fine", labelled("Fine")), account("dacc_x", c.display)});
        if (!c.detail) {
            ASSERT_FALSE(listed);
            EXPECT_EQ(listed.error(), c.detail.error());
            continue;
        }
        ASSERT_TRUE(listed) << listed.error();
        ASSERT_EQ(listed->size(), 2u);
        // Sorting puts dacc_x on either side of Fine: the label A comes before it, a run of small
        // a after it, as capitals have lower byte values.
        const auto& choice =
            listed->at(0).device_account_id == "dacc_x" ? listed->at(0) : listed->at(1);
        EXPECT_EQ(choice.detail, *c.detail);
    }
}

TEST(DeviceAccountChoices, OnlyAlignedAccountsInByteOrderUpTo32) {
    // Labels sort by bytes, then by id: Beta precedes beta, the two beta accounts go by id, and
    // the accented label is last because its first byte lies above ASCII. Alignment must match
    // exactly, so a trailing space or a capital excludes an account. dacc_g has no label, yet the
    // listing succeeds, so unaligned accounts are set aside before labels are checked.
    auto listed = listing({account("dacc_b", labelled("beta")), account("dacc_a", labelled("beta")),
                           account("dacc_c", labelled("Beta")),
                           account("dacc_d", labelled("alpha"), "aligned "),
                           account("dacc_e", labelled("alpha"), "Aligned"),
                           account("dacc_f", labelled("\xc3\xa9t\xc3\xa9")),
                           account("dacc_g", json::Value(), "pending")});
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::string> order;
    for (const auto& choice : *listed) {
        order.push_back(choice.device_account_id);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"dacc_c", "dacc_a", "dacc_b", "dacc_f"}));
    EXPECT_TRUE(listing({})->empty());

    // 33 aligned accounts are an error, not a shortened list. With one removed, 32 aligned and one
    // pending remain and pass, so the limit counts aligned accounts alone.
    std::vector<json::Value> many;
    for (int i = 0; i < 33; ++i) {
        many.push_back(account("dacc_" + std::to_string(100 + i), labelled("Account")));
    }
    many.push_back(account("dacc_unaligned", labelled("Account"), "pending"));
    EXPECT_EQ(listing(many).error(), "The Device Account chooser exceeds its bounded inventory.");
    many.erase(many.begin());
    EXPECT_EQ(listing(many)->size(), 32u);
}

TEST(DeviceAccountChoices, BodyHoldsAllFiveMembersInOrder) {
    auto text = json::write_compact(
        device_account_choice_body({"dacc_1", "Home", std::nullopt, true, false}));
    EXPECT_EQ(*text, R"({"deviceAccountId":"dacc_1","label":"Home","detail":null,)"
                     R"("selected":true,"defaultAccount":false})");
}

TEST(DeviceAccountSelection, OnlyAnOfferedAccountIsSelected) {
    FakeSessionSources sources;
    // After a selection the status is asked afresh; here there is no session.
    testing::ConnectionInputs no_session;
    // This state is scripted apart from the selection, so finding it in the result below shows
    // that the answer comes from the status.
    no_session.disposition = {"account_choice_required", "dacc_1", ""};
    testing::FakeConnectionSources status(no_session);
    sources.service->accounts = json::Value::array(
        {account("dacc_on", labelled("On")), account("dacc_off", labelled("Off"), "pending")});
    // An unaligned account, an id in another letter case and an unknown id get the same refusal,
    // and it comes before the service is sent a selection.
    for (const auto* id : {"dacc_off", "DACC_ON", "dacc_missing"}) {
        EXPECT_EQ(select_device_account(sources, status, id).error(),
                  "The selected Device Account is not available to this installation.")
            << id;
    }
    EXPECT_TRUE(sources.service->selections.empty());

    auto selected = select_device_account(sources, status, "dacc_on");
    ASSERT_TRUE(selected) << selected.error();
    EXPECT_EQ(selected->state, "account_choice_required");
    ASSERT_EQ(sources.service->selections.size(), 1u);
    EXPECT_EQ(sources.service->selections[0]["deviceAccountId"], "dacc_on");
    // regex_match has to fit the whole text, so the time needs exactly three fractional digits and
    // a closing Z.
    EXPECT_TRUE(std::regex_match(sources.service->selections[0]["now"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));

    sources.service->select_answer = "accounts";
    EXPECT_EQ(select_device_account(sources, status, "dacc_on").error(),
              "desktop account service returned an unexpected response");
}

} // namespace
} // namespace corvanthel::app
