/*
 * Tests the Account Space partition, carrier listing and self-unlink commands by sending them
 * through a real Dispatcher and comparing the answers. The fixture supplies a fixed clock, a fixed
 * linked session, a scratch home folder and an in-memory keychain, and no test reaches a hub. Most
 * tests write review or consent carriers into the carrier folder, call a command by name and then
 * check the answer or the exact error text. Bindings and tests share one keychain, so a test can
 * plant or inspect the records that the commands see.
 */
#include "commands/account_space/account_space_commands.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "commands/account_space/carrier_files.hpp"
#include "commands/account_space/pending_operations.hpp"
#include "scratch_environment.hpp"
#include "shell_test_host.hpp"

namespace corvanthel::app {
namespace {

namespace fs = std::filesystem;
using namespace account_space;
using namespace std::chrono_literals;

// The instant that every bound command takes as now. The expiries are chosen around it: 03:04:00
// is four minutes ahead and 02:55:00 is five minutes past.
const auto clock_now = rfc3339::parse("2026-12-15T03:00:00Z")->instant;
const std::string digest_e = "sha256:" + std::string(64, 'e');

// The session that each binding answers with. Its space and revision are the ones sealed_review
// puts in its source, and its app instance and principal are the ones under which the tests save
// and load pending operations.
DesktopLinkedSession linked() {
    DesktopLinkedSession s;
    s.principal_id = "principal-me";
    s.account_space_id = "as_shared";
    s.account_space_revision = 4;
    s.actor_registration_id = "registration-1";
    s.app_instance_id = "app-instance-1";
    return s;
}

// Members "principal-me" (keeping the space) and `others` more in a second group.
AccountSpacePartitionReview sealed_review(std::size_t others) {
    // Needs others to be at least 1, since the second group takes its primary from the front of
    // its member list.
    AccountSpacePartitionReview r;
    r.contract = std::string(partition_review_contract);
    r.source = {"as_shared", 4, digest_e};
    r.review_token = "partition-review-1";
    AccountSpacePartitionGroup mine{{"principal-me"}, "principal-me", "", true};
    AccountSpacePartitionGroup rest;
    for (std::size_t i = 0; i < others; ++i) {
        // Counting from 1000 keeps the number at four digits for up to 9000 members, so the ids
        // have equal length and rise in text order. With others at 2 they end in 1000 and 1001.
        rest.member_principal_ids.push_back("principal-" + std::string(22, 'o') +
                                            std::to_string(1000 + i));
    }
    rest.primary_principal_id = rest.member_principal_ids.front();
    r.groups = {mine, rest};
    r.membership_count = 1 + others;
    // partition_digest_of is given the whole review, so the groups are completed first. A test
    // that alters a review afterwards has to take the partition digest again.
    for (auto& g : r.groups) {
        g.membership_digest = *group_membership_digest(g);
    }
    r.partition_digest = *partition_digest_of(r);
    return r;
}

// Googletest builds a new fixture for each test, so held reviews, keychain records and carrier
// files do not pass from one test to the next. Within a test they do persist between calls, which
// the tests that import and then execute or cancel rely on.
class AccountSpaceCommands : public ::testing::Test {
  protected:
    // This runs after the members are built, so the bindings already exist when HOME is set. That
    // works because the commands look up the folder when called; a test may also change HOME
    // halfway.
    AccountSpaceCommands() { env_.set("HOME", home_.path().string()); }

    // Takes the keychain as a parameter so that a test can bind the commands to another one. The
    // pointer is shared, so whatever a test saves through keychain_ is visible to the fixture's
    // own commands.
    static CommandBindings bound(std::shared_ptr<platform::Keychain> keychain) {
        CommandBindings bindings;
        AccountSpaceSources sources;
        sources.linked_session = [] { return SessionResult<DesktopLinkedSession>(linked()); };
        // A client that is never asked to send: these tests stop before the hub.
        sources.client_for_session = [](const DesktopLinkedSession& s) {
            ActorAppContext context{s.principal_id,
                                    s.account_space_id,
                                    s.actor_registration_id,
                                    s.app_instance_id,
                                    "linux",
                                    "app",
                                    "signer",
                                    s.account_space_revision};
            // The .invalid domain is reserved and never resolves, so even an attempted request
            // could not reach a real host.
            return SessionResult<ActorBrokerClient>(
                ActorBrokerClient(*Url::parse("https://hub.invalid/"), context, nullptr));
        };
        sources.actor_realm = [] { return SessionResult<std::string>("realm-1"); };
        sources.keychain = std::move(keychain);
        sources.now = [] { return clock_now; };
        bind_account_space_commands(bindings, std::move(sources));
        return bindings;
    }

    CommandOutcome call(std::string name, json::Value arguments = json::Value::object()) {
        return call_on(dispatcher_, std::move(name), std::move(arguments));
    }
    // Sends one command and waits for its reply, which makes the dispatcher's callback interface
    // read like a plain function call. get() blocks until the callback has run.
    static CommandOutcome call_on(Dispatcher& dispatcher, std::string name,
                                  json::Value arguments = json::Value::object()) {
        // Held by shared pointer because a promise cannot be copied, while the callback that
        // captures it may be, and may also be kept beyond this call.
        auto replied = std::make_shared<std::promise<CommandOutcome>>();
        auto answer = replied->get_future();
        EXPECT_TRUE(dispatcher.dispatch(
            {std::move(name),
             std::move(arguments),
             {"main"},
             [replied](const CommandOutcome& outcome) { replied->set_value(outcome); }}));
        return answer.get();
    }
    std::string put_carrier(const std::string& name, const std::string& bytes) {
        return put_carrier_in(home_.path(), name, bytes);
    }
    // Writes a carrier below any home folder, so that tests can use one other than the fixture's.
    // An existing file of that name is emptied and rewritten, which the full folder test depends
    // on.
    static std::string put_carrier_in(const fs::path& home, const std::string& name,
                                      const std::string& bytes) {
        const fs::path folder = home / carrier_folder_name;
        fs::create_directories(folder);
        // Replaces the mode outright, giving owner-only access whatever the umask of the test run
        // was.
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the next command reads the complete file.
        std::ofstream(folder / name, std::ios::binary) << bytes;
        return name;
    }
    // Each call takes the next number for the file name, so several reviews can lie in the folder
    // at once. The default expiry is four minutes after clock_now.
    std::string review_carrier(const AccountSpacePartitionReview& review,
                               std::string expires = "2026-12-15T03:04:00Z") {
        return put_carrier("corvanthel-account-partition-r" + std::to_string(++carriers_) + ".json",
                           write_review_carrier({std::string(review_carrier_contract),
                                                 std::string(carrier_version), "realm-1",
                                                 "aspartition_1", std::move(expires), review}));
    }
    // The id goes into both the file name and the consent id. Calling again with the same id
    // therefore rewrites the same file, and a different issuer then presents a consent id already
    // used. The partition digest ties the consent to the review passed in.
    std::string consent_carrier(const std::string& issuer, const std::string& id,
                                const AccountSpacePartitionReview& review) {
        return put_carrier("corvanthel-account-partition-c" + id + ".json",
                           write_consent_carrier({std::string(consent_carrier_contract),
                                                  std::string(carrier_version),
                                                  "aspartition_1",
                                                  review.partition_digest,
                                                  {issuer, "aspartitionconsent_" + id, digest_e,
                                                   "2026-12-15T03:04:00Z"}}));
    }
    static json::Value file(const std::string& name) { return json::Value{{"fileName", name}}; }
    // A fresh store over the shared keychain, so it reads and writes the same records as the
    // commands do.
    PendingOperationStore partition_store() const {
        return PendingOperationStore(keychain_, PendingKind::Partition);
    }

    corvanthel::testing::TempDir home_;
    corvanthel::testing::EnvGuard env_;
    std::shared_ptr<platform::Keychain> keychain_ = platform::make_memory_keychain();
    int carriers_ = 0;
    PendingState state_;
    testing::RecordingHost host_;
    // Members are initialised in the order they are declared: the bindings need keychain_, and the
    // dispatcher needs the bindings, the state and the host. Moving one of these up would hand it
    // something not yet built.
    CommandBindings bindings_ = bound(keychain_);
    Dispatcher dispatcher_{bindings_, state_, host_};
};

// The carrier's path is answered as text even when the home folder's name is
// not UTF-8, and the review stays pending across the answer.
TEST_F(AccountSpaceCommands, AHomeNameThatIsNotTextIsAnsweredLossily) {
    // The byte e9 opens a multi-byte sequence in UTF-8, but the letter m after it cannot continue
    // one, so the name is not valid text.
    const fs::path home = home_.path() / "h\xe9me";
    fs::create_directory(home);
    env_.set("HOME", home.string());
    const fs::path folder = home / carrier_folder_name;
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    const std::string name = "corvanthel-account-partition-r1.json";
    std::ofstream(folder / name, std::ios::binary) << write_review_carrier(
        {std::string(review_carrier_contract), std::string(carrier_version), "realm-1",
         "aspartition_1", "2026-12-15T03:04:00Z", sealed_review(2)});
    const auto imported = call("import_account_space_partition_review_file", file(name));
    ASSERT_TRUE(imported) << imported.error();
    // Just the one bad byte becomes U+FFFD; the rest of the path is unchanged. The carrier was
    // still found, so the real bytes, not this text, were used to open it.
    EXPECT_EQ(imported->at("invitationFile"),
              (home_.path() / "h\uFFFDme" / carrier_folder_name / name).string());
    EXPECT_NO_THROW((void)imported->dump());
    const auto status = call("account_space_partition_status");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->at("invitationFile"), imported->at("invitationFile"));
}

// Follows one review from import to cancel. Each refusal is caused by a single wrong detail, and
// the count is checked at the end to show that the refused consents left no trace.
TEST_F(AccountSpaceCommands, AReviewIsImportedAndConsentsAreCollectedOncePerMember) {
    EXPECT_EQ(call("account_space_partition_status")->at("state"), "idle");
    const auto review = sealed_review(2);
    const auto imported =
        call("import_account_space_partition_review_file", file(review_carrier(review)));
    ASSERT_TRUE(imported) << imported.error();
    // One member in the group of principal-me and two in the other.
    EXPECT_EQ(imported->at("groupCounts"), json::Value::array({1, 2}));
    EXPECT_EQ(imported->at("requiredConfirmation"), "PARTITION CONNECTED VIEW");

    const auto& other = review.groups[1].member_principal_ids;
    auto added = call("import_account_space_partition_consent_file",
                      file(consent_carrier(other[0], "1", review)));
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(added->at("approvalCount"), 1);
    const std::string refused =
        "The partition approval is expired, duplicated, or bound to another review.";
    // The same member again under a new consent id: a second approval from one person does not
    // count.
    EXPECT_EQ(call("import_account_space_partition_consent_file",
                   file(consent_carrier(other[0], "2", review)))
                  .error(),
              refused);
    // The member has not approved yet, but the consent id is the one already collected.
    EXPECT_EQ(call("import_account_space_partition_consent_file",
                   file(consent_carrier(other[1], "1", review)))
                  .error(),
              refused);
    // The digest matches, but the issuer is in neither group of the review.
    EXPECT_EQ(call("import_account_space_partition_consent_file",
                   file(consent_carrier("principal-stranger", "3", review)))
                  .error(),
              refused);
    // The phrase is right, so the refusal is about approvals: other[1] has given none that was
    // accepted.
    EXPECT_EQ(call("execute_account_space_partition",
                   json::Value{{"confirmation", "PARTITION CONNECTED VIEW"}})
                  .error(),
              "Every affected identity must approve the exact review.");
    EXPECT_EQ(call("account_space_partition_status")->at("approvalCount"), 1);
    EXPECT_EQ(call("cancel_account_space_partition")->at("state"), "idle");
    // This consent would fit the review, but cancelling has dropped it, so there is nothing left
    // to match against.
    EXPECT_EQ(call("import_account_space_partition_consent_file",
                   file(consent_carrier(other[1], "4", review)))
                  .error(),
              "Import the matching partition review first.");
}

// Checks the refusals of a review import, first for what the carrier says and then for an
// operation left over in the keychain.
TEST_F(AccountSpaceCommands, ImportRefusesWhatIsNotOursOrNotCurrent) {
    const std::string refused =
        "The partition review is expired, substituted, or belongs to another Actor realm.";
    // The digests are taken again after the space is changed, so that the review is consistent in
    // itself and the refusal can only come from the space it names.
    auto foreign = sealed_review(2);
    foreign.source.account_space_id = "as_other";
    for (auto& g : foreign.groups) {
        g.membership_digest = *group_membership_digest(g);
    }
    foreign.partition_digest = *partition_digest_of(foreign);
    struct Case {
        const char* what;
        std::string carrier;
        std::string error;
    };
    // The expiry is bounded on both sides. Six minutes ahead is refused, although the four minutes
    // used elsewhere are accepted, and one second in the past is refused too. An expiry that
    // cannot be parsed and a file that is no carrier have messages of their own.
    const Case cases[] = {
        {"expires in six minutes", review_carrier(sealed_review(2), "2026-12-15T03:06:00Z"),
         refused},
        {"expired a second ago", review_carrier(sealed_review(2), "2026-12-15T02:59:59Z"), refused},
        {"another space", review_carrier(foreign), refused},
        {"expiry not a time", review_carrier(sealed_review(2), "soon"),
         "The partition review carrier has invalid expiry."},
        {"not a carrier", put_carrier("corvanthel-account-partition-x.json", "{}"),
         "The partition review carrier is malformed."},
    };
    for (const auto& c : cases) {
        const auto answer = call("import_account_space_partition_review_file", file(c.carrier));
        // An import that wrongly succeeds has no error to read, so it is turned into a word that
        // no row expects and fails with the row's name.
        EXPECT_EQ(answer ? std::string("imported") : answer.error(), c.error) << c.what;
    }
    // Plants the record of an operation begun earlier, under the app instance and principal of
    // linked(). From here on even a valid review is refused.
    ASSERT_TRUE(partition_store().save(
        "app-instance-1",
        {1, "aspartition_0", principal_digest("principal-me"), rfc3339::format_utc(clock_now)}));
    EXPECT_EQ(
        call("import_account_space_partition_review_file", file(review_carrier(sealed_review(2))))
            .error(),
        "A prior partition still needs verification.");
    // Cancelling must not discard the record, as it is what the later verification goes by.
    EXPECT_EQ(call("cancel_account_space_partition").error(),
              "An interrupted partition must be verified before it can be dismissed.");
}

// Checks that a request refused for its size leaves no pending operation behind; such a record
// would block the next import until it was verified.
TEST_F(AccountSpaceCommands, AFullSpaceTooLargeToSendRecordsNothing) {
    // 256 members with their consents: a valid review whose request exceeds the body bound.
    const auto review = sealed_review(255);
    PartitionForeground f{"realm-1", "aspartition_1", "2026-12-15T03:04:00Z", review, {}, {}, {}};
    std::size_t n = 0;
    for (const auto& g : review.groups) {
        for (const auto& m : g.member_principal_ids) {
            std::string id = std::to_string(n++);
            // Pads the number to 36 characters, so 7 becomes 35 zeros and a 7. The ids are all
            // distinct and equally long.
            id.insert(0, 36 - id.size(), '0');
            f.consents.push_back({m, "aspartitionconsent_" + id, digest_e, f.expires_at});
        }
    }
    json::Value consents = json::Value::array();
    for (const auto& c : f.consents) {
        consents.push_back(json::to_value(encode_json(c)));
    }
    // Puts the review and all 256 consents straight into the state that the commands read, instead
    // of importing 256 files one by one. The keys must be the ones the execute command expects
    // there.
    ASSERT_TRUE(state_.account_space_partition_review.with([&](std::optional<json::Value>& v) {
        v = json::Value{{"actorRealm", f.actor_realm}, {"operationId", f.operation_id},
                        {"expiresAt", f.expires_at},   {"review", write_partition_review(review)},
                        {"consents", consents},        {"invitationFile", nullptr},
                        {"consentFile", nullptr}};
    }));
    const auto answer = call("execute_account_space_partition",
                             json::Value{{"confirmation", "PARTITION CONNECTED VIEW"}});
    ASSERT_FALSE(answer);
    // The outer dereference takes the load result, and the inner optional is empty: the store
    // could be read and holds no record.
    EXPECT_EQ(*partition_store().load("app-instance-1", "principal-me", clock_now), std::nullopt);
    // The review is still held with all its consents, so the wrong phrase alone explains this
    // answer.
    EXPECT_EQ(
        call("execute_account_space_partition", json::Value{{"confirmation", "partition"}}).error(),
        "Type the exact partition confirmation.");
}

// The folder is resolved before the keychain is read, and the keychain only
// once a review carrier is there to check against the spent reviews: under the
// file keychain a home that cannot be resolved is said as such, and a folder
// that does not exist is no carrier at all, whatever the keychain can read.
TEST_F(AccountSpaceCommands, TheListingResolvesTheFolderBeforeReadingTheKeychain) {
    env_.set("CORVANTHEL_KEYCHAIN", "file");
    const std::string unresolved = "Could not resolve the Account Space carrier folder.";
    const fs::path profile = home_.path() / "profile";
    // Only the profile folder is made. The carrier folder below it appears when a row puts a
    // carrier there, which leaves the row without carriers to test a missing folder.
    fs::create_directory(profile);
    const std::string consent = "corvanthel-account-partition-consent-1.json";
    const std::string review = "corvanthel-account-partition-review-1.json";
    const std::string review_bytes = write_review_carrier(
        {std::string(review_carrier_contract), std::string(carrier_version), "realm-1",
         "aspartition_1", "2026-12-15T03:04:00Z", sealed_review(2)});
    struct Case {
        const char* what;
        // No value means the variable is unset, while an empty string means it is set to nothing.
        // The rows depend on the difference: an empty HOME fails even beside a usable USERPROFILE,
        // whereas an unset HOME falls back to it.
        std::optional<std::string> home;
        std::optional<std::string> profile;
        std::vector<std::pair<std::string, std::string>> carriers; // put under the profile
        std::string answer;                                        // the names, or the failure
    };
    // The approval row is listed although its content is just {}, and it needs no keychain. Adding
    // a review to the same folder makes the whole listing fail, because only then is the keychain
    // read.
    const Case cases[] = {
        {"HOME empty", "", std::nullopt, {}, unresolved},
        {"HOME empty beside USERPROFILE", "", profile.string(), {}, unresolved},
        {"neither set", std::nullopt, std::nullopt, {}, unresolved},
        {"HOME unset, no folder under USERPROFILE", std::nullopt, profile.string(), {}, "[]"},
        {"HOME unset, an approval carrier under USERPROFILE",
         std::nullopt,
         profile.string(),
         {{consent, "{}"}},
         json::Value::array({consent}).dump()},
        // The keychain has no home to keep its files in, so a review cannot be
        // told spent or not.
        {"HOME unset, a review carrier under USERPROFILE",
         std::nullopt,
         profile.string(),
         {{consent, "{}"}, {review, review_bytes}},
         "Partition recovery storage is unavailable."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the previous row's carriers together with their folder, so that each row starts
        // without one.
        fs::remove_all(profile / carrier_folder_name);
        for (const auto& [name, bytes] : c.carriers) {
            put_carrier_in(profile, name, bytes);
        }
        c.home ? env_.set("HOME", *c.home) : env_.unset("HOME");
        c.profile ? env_.set("USERPROFILE", *c.profile) : env_.unset("USERPROFILE");
        // The keychain the installed sources would choose in this environment.
        CommandBindings bindings = bound(platform::make_default_keychain());
        // State and dispatcher are new for each row too, so nothing held by one row can affect the
        // next.
        PendingState state;
        Dispatcher dispatcher{bindings, state, host_};
        const auto listed = call_on(dispatcher, "list_account_space_partition_carriers");
        EXPECT_EQ(listed ? listed->at("carriers").dump() : listed.error(), c.answer);
    }
}

// The listing takes the first 64 carriers in the folder's order; past them it
// says how many it did not read and names the carriers, read or not, that have
// expired, so the person knows which to remove. A link, a folder or a name
// outside the rule is no carrier and counts for nothing.
TEST_F(AccountSpaceCommands, AFolderOfMoreCarriersThanTheListingTakesNamesTheExpiredOnes) {
    struct Case {
        std::size_t expired;
        std::size_t current;
        std::uint64_t unread;
        std::size_t named; // how many of the expired are named
    };
    // What is unread is the total less 64: 60 and 4 just fit, 66 and 4 leave 6, and 300 and 1
    // leave 237. Expired carriers are named only if something went unread, so the first row names
    // none of its 60, and at most 256 are named, as the last row shows.
    const Case cases[] = {
        {60, 4, 0, 0},
        {66, 4, 6, 66},
        {300, 1, 237, 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.expired) + " expired, " + std::to_string(c.current) +
                     " current");
        const fs::path folder = home_.path() / carrier_folder_name;
        fs::remove_all(folder);
        std::vector<std::string> expired;
        const auto review = sealed_review(2);
        for (std::size_t i = 0; i < c.expired + c.current; ++i) {
            char id[40];
            // Zero padding to 36 digits makes the text order of the names the same as their number
            // order. The expired names are thus collected already sorted, as the comparison with
            // removable needs.
            std::snprintf(id, sizeof id, "%036zu", i);
            const std::string name =
                "corvanthel-account-partition-consent-" + std::string(id) + ".json";
            const bool lapsed = i < c.expired;
            put_carrier(name,
                        write_consent_carrier(
                            {std::string(consent_carrier_contract),
                             std::string(carrier_version),
                             "aspartition_1",
                             review.partition_digest,
                             {"principal-two", "aspartitionconsent_" + std::string(id), digest_e,
                              lapsed ? "2026-12-15T02:55:00Z" : "2026-12-15T03:04:00Z"}}));
            if (lapsed) {
                expired.push_back(name);
            }
        }
        // Three entries that must not count: a link to a real carrier, a folder with a fitting
        // name, and a file with an underscore in its name. If one of them did, the unread numbers
        // would be too high.
        fs::create_symlink(folder / expired.front(),
                           folder / "corvanthel-account-partition-l.json");
        fs::create_directory(folder / "corvanthel-account-partition-d.json");
        put_carrier("corvanthel-account-partition-x_y.json", "{}");
        // Cut down only after the link above has used the first name, since the first row leaves
        // the list empty.
        expired.resize(c.named);

        const auto listed = call("list_account_space_partition_carriers");
        ASSERT_TRUE(listed) << listed.error();
        EXPECT_EQ(listed->at("carriers").size(), std::min<std::size_t>(64, c.expired + c.current));
        EXPECT_EQ(listed->at("folder"), folder.string());
        EXPECT_EQ(listed->at("unread"), c.unread);
        EXPECT_EQ(listed->at("removable"), json::to_value(expired));
    }
}

// However full the folder, the review offered is the newest it holds, wherever
// the walk comes to it: the stale review lies first and the fresh one last in
// the folder's order. What could have been offered but was not is counted, and
// what no press can use is named: the stale review and its approvals, a spent
// review and its approvals, and the expired.
TEST_F(AccountSpaceCommands, AFullFolderOffersItsNewestReviewAndNamesWhatIsOver) {
    struct Case {
        const char* what;
        std::size_t stale;   // approval carriers of the stale review
        std::size_t current; // of the fresh review
        std::size_t expired; // of the fresh review, expired
        bool spent;          // a review carried out from here, with two approvals
        std::uint64_t unread;
    };
    // The fresh review takes one of the 64 places and its approvals the others, expired ones
    // included. The second row has 1 + 70 = 71 to offer, so 7 are unread; the third has 1 + 70 + 3
    // = 74, so 10 are. In the first row only the review itself can be offered.
    const Case cases[] = {
        {"the fresh review past the 64th name", 200, 0, 0, false, 0},
        {"more of the fresh review's approvals than are offered", 200, 70, 0, false, 7},
        {"a spent review and expired approvals", 0, 70, 3, true, 10},
    };
    auto stale_review = sealed_review(2);
    auto fresh_review = stale_review;
    // A copy that differs in its revision and in the digest taken after that change. Approvals
    // carry the digest, so those of the stale review cannot pass for approvals of this one.
    fresh_review.source.revision = 5;
    fresh_review.partition_digest = *partition_digest_of(fresh_review);
    auto spent_review = stale_review;
    spent_review.source = {"as_elsewhere", 9, digest_e};
    spent_review.partition_digest = *partition_digest_of(spent_review);
    // Marks the operation id as carried out, for all rows; only the last row puts a review with
    // this id into the folder.
    ASSERT_TRUE(SpentPartitionStore(keychain_).add("aspartition_3"));
    const auto review_bytes = [](const std::string& operation,
                                 const AccountSpacePartitionReview& review) {
        return write_review_carrier({std::string(review_carrier_contract),
                                     std::string(carrier_version), "realm-1", operation,
                                     "2026-12-15T03:04:00Z", review});
    };
    // The index becomes the consent id, so a caller must not repeat one within the same operation.
    const auto consent_bytes = [](const std::string& operation,
                                  const AccountSpacePartitionReview& review, std::size_t i,
                                  const char* expires) {
        char id[40];
        std::snprintf(id, sizeof id, "%036zu", i);
        return write_consent_carrier(
            {std::string(consent_carrier_contract),
             std::string(carrier_version),
             operation,
             review.partition_digest,
             {"principal-two", "aspartitionconsent_" + std::string(id), digest_e, expires}});
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = home_.path() / carrier_folder_name;
        fs::remove_all(folder);
        // The contents: what is over first, what is offered after it, the
        // fresh review last.
        std::vector<std::pair<std::string, bool>> contents; // bytes, whether it is over
        // Present in every row, so even the last one, with no stale approvals, has a stale review
        // that must be passed over.
        contents.emplace_back(review_bytes("aspartition_1", stale_review), true);
        for (std::size_t i = 0; i < c.stale; ++i) {
            contents.emplace_back(
                consent_bytes("aspartition_1", stale_review, i, "2026-12-15T03:04:00Z"), true);
        }
        if (c.spent) {
            contents.emplace_back(review_bytes("aspartition_3", spent_review), true);
            for (std::size_t i = 0; i < 2; ++i) {
                contents.emplace_back(
                    consent_bytes("aspartition_3", spent_review, i, "2026-12-15T03:04:00Z"), true);
            }
        }
        // Expired approvals of the fresh review play both parts: they compete for the 64 places,
        // and they are also named as removable.
        for (std::size_t i = 0; i < c.expired; ++i) {
            contents.emplace_back(
                consent_bytes("aspartition_2", fresh_review, i, "2026-12-15T02:55:00Z"), true);
        }
        for (std::size_t i = 0; i < c.current; ++i) {
            // Counting goes on after the expired ones, so with 3 expired the current ids run from
            // 3 to 72.
            contents.emplace_back(
                consent_bytes("aspartition_2", fresh_review, c.expired + i, "2026-12-15T03:04:00Z"),
                false);
        }
        contents.emplace_back(review_bytes("aspartition_2", fresh_review), false);
        // The names are made first and filled in the order the folder gives
        // them back, so the walk meets the contents in the order above.
        for (std::size_t i = 0; i < contents.size(); ++i) {
            put_carrier("corvanthel-account-partition-f" + std::to_string(i) + ".json", "{}");
        }
        std::vector<std::string> walked;
        for (const auto& entry : fs::directory_iterator(folder)) {
            walked.push_back(entry.path().filename().string());
        }
        // The loop below uses one index for both lists, so they must be equally long.
        ASSERT_EQ(walked.size(), contents.size());
        std::vector<std::string> named;
        for (std::size_t i = 0; i < walked.size(); ++i) {
            // Rewrites a file that is already there. No entry is added or removed, so that the
            // order just read can still hold when the command walks the folder.
            put_carrier(walked[i], contents[i].first);
            if (contents[i].second) {
                named.push_back(walked[i]);
            }
        }
        // The names were gathered in the folder's order, which need not be alphabetical, while the
        // listing is expected to give them sorted.
        std::ranges::sort(named);
        // The last content written is the fresh review and the first is the stale one, so these
        // are the names they ended up under.
        const std::string& fresh = walked.back();
        const std::string& stale = walked.front();

        const auto listed = call("list_account_space_partition_carriers");
        ASSERT_TRUE(listed) << listed.error();
        const auto offered = listed->at("carriers").get<std::vector<std::string>>();
        EXPECT_EQ(offered.size(), std::min<std::size_t>(64, 1 + c.current + c.expired));
        EXPECT_NE(std::ranges::find(offered, fresh), offered.end());
        EXPECT_EQ(std::ranges::find(offered, stale), offered.end());
        EXPECT_EQ(listed->at("unread"), c.unread);
        // While nothing is unread there is no need to clear space, so the first row expects an
        // empty list despite its 201 leftover carriers. The last row names 7: the stale review,
        // the spent review with its two approvals, and three expired approvals.
        EXPECT_EQ(listed->at("removable"),
                  c.unread > 0 ? json::to_value(named) : json::Value::array());
    }
}

// No review is held during the two execute calls. The phrase in lower case gets the message about
// the phrase, so the phrase is checked first and its case matters; the exact one gets as far as
// the missing review.
TEST_F(AccountSpaceCommands, SeparationNeedsTheExactPhraseAndAHeldReview) {
    EXPECT_EQ(call("account_space_self_unlink_status")->at("state"), "idle");
    EXPECT_EQ(call("execute_account_space_self_unlink",
                   json::Value{{"confirmation", "separate this identity"}})
                  .error(),
              "Type the exact account separation confirmation.");
    EXPECT_EQ(call("execute_account_space_self_unlink",
                   json::Value{{"confirmation", "SEPARATE THIS IDENTITY"}})
                  .error(),
              "Review account separation again before continuing.");
    // Saved under the SelfUnlink kind for the linked app instance and principal, as though an
    // earlier separation had not been settled. Starting a new review is then refused.
    ASSERT_TRUE(PendingOperationStore(keychain_, PendingKind::SelfUnlink)
                    .save("app-instance-1", {1, "asu_desktop_1", principal_digest("principal-me"),
                                             rfc3339::format_utc(clock_now)}));
    EXPECT_EQ(call("review_account_space_self_unlink").error(),
              "A prior account separation still needs verification.");
}

} // namespace
} // namespace corvanthel::app
