// The replica ceremonies between two homes through the real dispatcher: the
// pairing of a read-only target with its source, each step on the computer the
// user would take it on, the carrier files carried by hand between them.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "replica_homes_fixture.hpp"

namespace corvanthel::app {
namespace {

namespace fs = std::filesystem;
using json::Value;
using testing::ReplicaHome;

const std::string selected_account = "dacc_1";

// Each computer keeps its pairing under its own role, so the same lane is addressed as "target" on
// one and "source" on the other.
Value scope(std::string role) {
    return {
        {"role", std::move(role)}, {"runtimeFamilyId", "evm"}, {"runtimeNetworkLaneId", "mainnet"}};
}

CommandOutcome pairing(ReplicaHome& home, Value request) {
    return home.call("native_replica_pairing", {{"request", std::move(request)},
                                                {"expectedDeviceAccountId", selected_account}});
}

// The file at `exported` put into the other home's carrier folder, as a
// user copies it; answers its name.
std::string carry(const Value& exported, ReplicaHome& to) {
    // Asking again is harmless: the walk has already prepared both folders by the time a file is
    // carried, and the answer still names the directory.
    auto folder = pairing(to, {{"action", "prepare_files"}});
    EXPECT_TRUE(folder) << folder.error();
    const fs::path from(exported["path"].get<std::string>());
    const fs::path into = fs::path((*folder)["directory"].get<std::string>()) / from.filename();
    // Without options copy_file throws when the destination exists, so one file can be carried to
    // a home once. The exported file stays where it was.
    fs::copy_file(from, into);
    // Sets the copy to owner read and write, whatever mode it received from the copying.
    fs::permissions(into, fs::perms(0600));
    return from.filename().string();
}

// Whole seconds, the unit that replicaExpiresAt is given in.
std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class ReplicaPairingWalk : public testing::ReplicaHomes {};

// The order is fixed by what each step hands on: the target's exported file lets the source join,
// the source's file lets the target import, and only then do both hold a review whose fingerprint
// can be confirmed.
TEST_F(ReplicaPairingWalk, TargetAndSourcePairAndBothConfirmTheSameFingerprint) {
    source_.link();
    target_.link();
    // Nothing works before the journals exist.
    EXPECT_EQ(pairing(target_, {{"action", "list_files"}}).error(), pairing_failed);
    for (ReplicaHome* home : {&source_, &target_}) {
        auto made = home->call("initialize_native_replica_journals",
                               {{"confirmation", std::string(replica_initialize_phrase)}});
        ASSERT_TRUE(made) << made.error();
        // Initializing has nothing to report, so success is a JSON null and not an empty record.
        EXPECT_EQ(*made, Value(nullptr));
        auto folder = pairing(*home, {{"action", "prepare_files"}});
        ASSERT_TRUE(folder) << folder.error();
        EXPECT_EQ((*folder)["files"], Value::array());
    }

    // One day ahead by the real clock, well inside the accepted window of just over five minutes
    // to ninety days.
    auto begun = pairing(target_, {{"action", "begin_target"},
                                   {"runtimeFamilyId", "evm"},
                                   {"runtimeNetworkLaneId", "mainnet"},
                                   {"stores", Value::array({"profiles"})},
                                   {"replicaExpiresAt", unix_now() + 86'400},
                                   {"confirmation", std::string(pairing_begin_phrase)}});
    ASSERT_TRUE(begun) << begun.error();
    EXPECT_EQ((*begun)["state"], "started");
    // The target's later steps address its candidate by this handle, while the source uses the
    // handle from its own review.
    const Value target_handle = (*begun)["candidate"]["handle"];
    auto target_file = pairing(
        target_, {{"action", "export"}, {"scope", scope("target")}, {"handle", target_handle}});
    ASSERT_TRUE(target_file) << target_file.error();
    const std::string carried = carry(*target_file, source_);

    auto preview = pairing(source_, {{"action", "preview_file"}, {"fileName", carried}});
    ASSERT_TRUE(preview) << preview.error();
    // A reference into the answer, so preview has to stay alive and unchanged while it is used.
    const Value& shown = (*preview)["preview"];
    EXPECT_EQ(shown["role"], "target");
    // The origin shown is that of the target's hub, although the source is the one reading the
    // file.
    EXPECT_EQ(shown["origin"], target_set_.services().hub_url().serialize_origin());
    EXPECT_EQ(shown["stores"], Value::array({"profiles"}));
    // Sends back the digest from the preview, so the file has to be previewed before it can be
    // joined.
    auto joined = pairing(source_, {{"action", "join_target"},
                                    {"fileName", carried},
                                    {"candidateDigest", shown["candidateDigest"]},
                                    {"confirmation", std::string(pairing_join_phrase)}});
    ASSERT_TRUE(joined) << joined.error();
    const Value source_review = (*joined)["review"];
    EXPECT_EQ(source_review["localRole"], "source");
    // Joining brings the fingerprint but records no comparison; that takes the confirm step
    // further down.
    EXPECT_FALSE(source_review["comparisonRecorded"].get<bool>());

    auto source_file = pairing(
        source_,
        {{"action", "export"}, {"scope", scope("source")}, {"handle", source_review["handle"]}});
    ASSERT_TRUE(source_file) << source_file.error();
    const std::string back = carry(*source_file, target_);
    auto back_preview = pairing(target_, {{"action", "preview_file"}, {"fileName", back}});
    ASSERT_TRUE(back_preview) << back_preview.error();
    // Names both sides at once: the handle is the candidate the target began, the file and digest
    // are what came back from the source.
    auto imported =
        pairing(target_, {{"action", "import"},
                          {"scope", scope("target")},
                          {"handle", target_handle},
                          {"fileName", back},
                          {"candidateDigest", (*back_preview)["preview"]["candidateDigest"]}});
    ASSERT_TRUE(imported) << imported.error();
    const Value target_review = (*imported)["review"];
    // Both computers show the same fingerprint, which the users compare.
    const Value fingerprint = source_review["fingerprint"];
    EXPECT_EQ(target_review["fingerprint"], fingerprint);
    EXPECT_EQ(target_review["sourceOrigin"], source_set_.services().hub_url().serialize_origin());
    auto reviewed = pairing(
        target_, {{"action", "review"}, {"scope", scope("target")}, {"handle", target_handle}});
    ASSERT_TRUE(reviewed) << reviewed.error();
    // Reading the review again must give exactly what the import answered.
    EXPECT_EQ((*reviewed)["review"], target_review);

    // Each side confirms with its own home, role and handle; the fingerprint is the one thing they
    // share.
    const struct {
        ReplicaHome* home;
        std::string role;
        Value handle;
    } sides[] = {{&source_, "source", source_review["handle"]},
                 {&target_, "target", target_handle}};
    for (const auto& side : sides) {
        auto confirmed = pairing(*side.home, {{"action", "confirm"},
                                              {"scope", scope(side.role)},
                                              {"handle", side.handle},
                                              {"displayedFingerprint", fingerprint},
                                              {"independentlyCompared", fingerprint}});
        ASSERT_TRUE(confirmed) << side.role << ": " << confirmed.error();
        // A side's confirmation stands alone: the source is already recorded and listed as
        // confirmed before the target has confirmed anything.
        EXPECT_EQ((*confirmed)["state"], "comparison_recorded");
        EXPECT_TRUE((*confirmed)["review"]["comparisonRecorded"].get<bool>());
        auto listed = pairing(*side.home, {{"action", "list"}, {"scope", scope(side.role)}});
        ASSERT_TRUE(listed) << listed.error();
        // Still one candidate per side, so the import completed the one the target began and did
        // not add a second. The assertion also guards the index below.
        ASSERT_EQ((*listed)["candidates"].size(), 1u);
        EXPECT_EQ((*listed)["candidates"][0]["state"], "confirmed");
    }
}

} // namespace
} // namespace corvanthel::app
