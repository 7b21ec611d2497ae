/*
 * Tests how an installation's identity is carried across an upgrade. prepare turns the installed
 * policy into identities with anchors, a plan stores them with the digest of that policy, and
 * merge_replacement uses the plan to fill in the policy of the new executables. Digests tie the
 * steps together, so the same policy string must be passed along unchanged; even a reformatted
 * copy is refused. The fixture puts real files in a temporary directory, because anchors are
 * captured from executables on disk. The remaining tests cover the bounded file reader and the
 * command line check.
 */
#include "corvanthel/account_service/release/continuity_preparation.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/installation_integrity/installation_continuity.hpp"

namespace corvanthel::account_service {
namespace {

namespace fs = std::filesystem;
namespace cp = continuity_preparation;

constexpr const char* app_id = "com.tessiverde.desktop.corvanthel";
constexpr const char* sibling_app_id = "com.tessiverde.desktop.palavorin";
constexpr const char* identity_name = "corvanthel-local-installation-v1";
// m1 is the usual refusal from prepare and m2 the one from merge_replacement. Rows where the
// executable itself fails its check expect the text of installation_continuity::invalid() instead.
const std::string m1 = "Credential-preserving upgrade requires the previous verified installation "
                       "and executable. No account or vault was changed.";
const std::string m2 =
    "Installation continuity preflight is missing, stale, or changes an existing identity";

// Lower-case matters: merge_replacement refuses a pin with the same digits in capitals.
std::string hex(std::string_view bytes) {
    return encoding::hex_encode_lower(crypto::sha256(bytes));
}

class Continuity : public ::testing::Test {
  protected:
    // mkdtemp overwrites the X characters in place, so it needs a writable string and not a
    // literal. The unique name keeps tests that run side by side apart.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "continuity-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        old_exe = write("old/Corvanthel", "old executable bytes");
        new_exe = write("new/Corvanthel", "new executable bytes");
        sibling_exe = write("new/Palavorin", "sibling executable bytes");
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string write(const std::string& name, const std::string& bytes) {
        fs::path path = dir / name;
        fs::create_directories(path.parent_path());
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before its path is returned.
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    // The digest comes from the bytes passed in, not from the file, so a test can describe an
    // executable that doesn't match what is on disk. Without a path the key is left out
    // altogether.
    static json::Value entry(const std::string& app, const std::string& executable_bytes,
                             const std::string& executable = {}) {
        json::Value e = {{"sha256", hex(executable_bytes)},
                         {"applicationId", app},
                         {"installationIdentity", identity_name}};
        if (!executable.empty()) {
            e["executable"] = executable;
        }
        return e;
    }

    // The record pins the policy by hashing its exact text, so adding a single space to the policy
    // afterwards breaks the match.
    static json::Value record_for(std::string_view policy) {
        return {{"contract", "corvanthel.desktop.local-installation.v1"},
                {"installationIdentity", identity_name},
                {"executableIdentitiesSha256", hex(policy)}};
    }

    // An installed policy of one unanchored entry and its prepared plan.
    std::pair<std::string, json::Value> prepared() {
        // The policy is turned into text once, and that same string is pinned by the record,
        // handed to prepare and hashed into the plan.
        std::string policy =
            json::Value::array({entry(app_id, "old executable bytes", old_exe)}).dump(2);
        auto identities = cp::prepare("macos", record_for(policy), policy, {{app_id, old_exe}});
        EXPECT_TRUE(identities) << identities.error();
        json::Value plan = {{"contract", cp::plan_contract},
                            {"identities", json::parse(*identities).value()},
                            {"sourcePolicySha256", hex(policy)}};
        return {policy, plan};
    }

    fs::path dir;
    std::string old_exe, new_exe, sibling_exe;
};

TEST_F(Continuity, PrepareAnchorsAnUnanchoredEntry) {
    auto [policy, plan] = prepared();
    const json::Value& first = plan["identities"][0];
    EXPECT_EQ(first["executable"], old_exe);
    // The expected anchor is captured separately from the same inputs, so the whole anchor is
    // compared and not just a few of its fields.
    auto anchor = InstallationIdentityAnchor::capture("macos", app_id, identity_name, old_exe,
                                                      hex("old executable bytes"));
    ASSERT_TRUE(anchor);
    EXPECT_EQ(first["identityAnchor"], json::to_value(encode_json(*anchor)));

    // The plan text has sorted keys, at the top level and inside the anchor, and no final newline.
    const std::string text = cp::pretty(plan);
    EXPECT_FALSE(text.ends_with("\n"));
    EXPECT_LT(text.find("\"contract\": "), text.find("\"identities\": "));
    EXPECT_LT(text.find("\"identities\": "), text.find("\"sourcePolicySha256\": "));
    EXPECT_LT(text.find("\"appInstanceId\""), text.find("\"platform\""));

    // Already anchored: no pair is needed, and a pair for it is ignored.
    std::string anchored = plan["identities"].dump(2);
    EXPECT_TRUE(cp::prepare("macos", record_for(anchored), anchored, {}));
    // new_exe holds other bytes than the digest in the entry, so this call would fail if the pair
    // were checked at all.
    EXPECT_TRUE(cp::prepare("macos", record_for(anchored), anchored, {{app_id, new_exe}}));
}

TEST_F(Continuity, PrepareRefusals) {
    const std::string one = json::Value::array({entry(app_id, "old executable bytes")}).dump();
    // The byte 0xFF can't occur in UTF-8. The file's contents match the digest, which leaves the
    // path as the only reason to refuse.
    const std::string not_utf8_exe = write("old/\xff", "old executable bytes");
    const std::string same_twice = json::Value::array({entry(app_id, "old executable bytes"),
                                                       entry(app_id, "old executable bytes")})
                                       .dump();
    // The record is built for this altered policy, so its pin is right; it is the identity name,
    // v2 against v1 in the record, that disagrees.
    json::Value off_by_one = entry(app_id, "old executable bytes");
    off_by_one["installationIdentity"] = "corvanthel-local-installation-v2";
    const std::string off = json::Value::array({off_by_one}).dump();
    json::Value wrong_record = record_for(one);
    // Pins the same policy with one extra space, so the entries agree but the digest doesn't.
    wrong_record["executableIdentitiesSha256"] = hex(one + " ");

    struct Case {
        std::string name;
        json::Value record;
        std::string policy;
        std::vector<std::pair<std::string, std::string>> pairs;
        std::string message = m1;
    };
    // Each unanchored entry needs exactly one pair and each pair needs an entry, so none, a repeat
    // and an unknown application are all refused. The empty policy has a correct pin and is
    // refused for having no entries.
    const std::vector<Case> cases = {
        {"no pair for an unanchored entry", record_for(one), one, {}},
        {"pair for an unknown application",
         record_for(one),
         one,
         {{app_id, old_exe}, {sibling_app_id, old_exe}}},
        {"two pairs for one entry", record_for(one), one, {{app_id, old_exe}, {app_id, old_exe}}},
        {"three pairs",
         record_for(one),
         one,
         {{app_id, old_exe}, {app_id, old_exe}, {app_id, old_exe}}},
        {"policy pin differs", wrong_record, one, {{app_id, old_exe}}},
        {"empty policy", record_for("[]"), "[]", {}},
        {"duplicate application", record_for(same_twice), same_twice, {{app_id, old_exe}}},
        {"other installation identity", record_for(off), off, {{app_id, old_exe}}},
        {"executable path that is not UTF-8",
         record_for(one),
         one,
         {{app_id, not_utf8_exe}},
         std::string(installation_continuity::invalid())},
        {"executable digest differs",
         record_for(one),
         one,
         {{app_id, new_exe}},
         std::string(installation_continuity::invalid())},
    };
    for (const auto& c : cases) {
        auto result = cp::prepare("macos", c.record, c.policy, c.pairs);
        // ASSERT stops here on an unexpected success, since there would be no error to read on the
        // next line.
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.message) << c.name;
    }
}

TEST_F(Continuity, MergeCarriesPlannedAnchorsAndCapturesNewOnes) {
    auto [policy, plan] = prepared();
    // The first entry replaces the executable of a planned application; the second adds one that
    // the old policy didn't contain.
    std::string replacement =
        json::Value::array({entry(app_id, "new executable bytes", new_exe),
                            entry(sibling_app_id, "sibling executable bytes", sibling_exe)})
            .dump(2);
    auto merged = cp::merge_replacement("macos", policy, plan, replacement);
    ASSERT_TRUE(merged) << merged.error();
    json::Value list = json::parse(*merged).value();
    // The anchor stays the one from the plan while the digest moves to the new bytes: the identity
    // goes on pointing at the old executable although the program has changed.
    EXPECT_EQ(list[0]["identityAnchor"], plan["identities"][0]["identityAnchor"]);
    EXPECT_EQ(list[0]["sha256"], hex("new executable bytes"));
    // The sibling has no planned anchor, so one is captured from its own new file.
    EXPECT_EQ(list[1]["identityAnchor"]["originalExecutable"], sibling_exe);
    EXPECT_FALSE(merged->ends_with("\n"));
}

TEST_F(Continuity, MergeRefusals) {
    auto [policy, plan] = prepared();
    const std::string replacement =
        json::Value::array({entry(app_id, "new executable bytes", new_exe)}).dump();
    // The same digest in capitals: the pin is compared as text, not as a number.
    json::Value upper_pin = plan;
    upper_pin["sourcePolicySha256"] = [&] {
        std::string s = hex(policy);
        for (char& c : s) {
            // The cast to unsigned char is required, because toupper is undefined for negative
            // values other than EOF.
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return s;
    }();
    json::Value changed_identity = entry(app_id, "new executable bytes", new_exe);
    changed_identity["installationIdentity"] = "corvanthel-local-installation-v2";
    // The file holds "sibling executable bytes", so this digest can't match when the new anchor is
    // captured.
    json::Value bad_sibling = entry(sibling_app_id, "other bytes", sibling_exe);

    struct Case {
        std::string name;
        std::string previous;
        json::Value plan;
        std::string replacement;
        std::string message = m2;
    };
    const std::vector<Case> cases = {
        {"previous differs by whitespace", policy + " ", plan, replacement},
        {"upper-case source pin", policy, upper_pin, replacement},
        {"changed installation identity", policy, plan,
         json::Value::array({changed_identity}).dump()},
        {"wrong contract", policy, json::Value{{"contract", "x"}}, replacement},
        {"new application with a wrong digest", policy, plan,
         json::Value::array({bad_sibling}).dump(), std::string(installation_continuity::invalid())},
    };
    for (const auto& c : cases) {
        auto result = cp::merge_replacement("macos", c.previous, c.plan, c.replacement);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.message) << c.name;
    }
}

TEST_F(Continuity, BoundedInputs) {
    // The limit itself is still accepted, and one byte more is refused.
    std::string exact = write("exact", std::string(cp::max_input_bytes, 'a'));
    std::string over = write("over", std::string(cp::max_input_bytes + 1, 'a'));
    // The link leads to a file that is accepted when named directly, so its refusal is about being
    // a link, not about size or contents.
    fs::create_symlink(exact, dir / "link");
    EXPECT_TRUE(cp::read_bounded(exact));
    EXPECT_EQ(cp::read_bounded(over).error(), "continuity input is not a bounded regular file");
    EXPECT_EQ(cp::read_bounded((dir / "link").string()).error(),
              "continuity input is not a bounded regular file");
    EXPECT_EQ(cp::read_bounded((dir / "missing").string()).error(), "continuity input is missing");
}

TEST_F(Continuity, UsageIsCheckedBeforeAnyFile) {
    // One argument is given where at least two are needed, and it names a path that doesn't exist.
    // Getting the usage text and not the message for missing input shows that the arguments are
    // counted before a file is opened.
    auto outcome = cp::run_if_requested({"--prepare-installation-continuity", "/missing"});
    ASSERT_TRUE(std::holds_alternative<std::string>(outcome));
    EXPECT_EQ(std::get<std::string>(outcome),
              "--prepare-installation-continuity requires installation-record policy "
              "[application-id=previous-executable ...]");
    EXPECT_TRUE(std::holds_alternative<cp::NotRequested>(cp::run_if_requested({})));
    // The option counts when it comes first; here it follows --socket, so the call is left to
    // normal startup.
    EXPECT_TRUE(std::holds_alternative<cp::NotRequested>(
        cp::run_if_requested({"--socket", "--prepare-installation-continuity"})));
}

} // namespace
} // namespace corvanthel::account_service
