// The replica ceremonies between two homes through the real dispatcher: the
// pairing of a read-only target with its source, their approvals and
// preparations, the preparation status and the target's reconstruction review,
// each step on the computer the user would take it on, the carrier files
// carried by hand between them.
#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/shared/replica_carrier_files.hpp"
#include "commands/shared/replica_clock.hpp"
#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/actor_hub/replica_exchange.hpp"
#include "corvanthel/carrier/carrier.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/replica_enrollment/replica_reconstruction.hpp"
#include "replica_homes_fixture.hpp"
#include "signature_checks.hpp"

namespace corvanthel::app {
namespace {

namespace fs = std::filesystem;
using json::Value;
using testing::ReplicaHome;

const std::string selected_account = "dacc_1";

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
    auto folder = pairing(to, {{"action", "prepare_files"}});
    EXPECT_TRUE(folder) << folder.error();
    const fs::path from(exported["path"].get<std::string>());
    const fs::path into = fs::path((*folder)["directory"].get<std::string>()) / from.filename();
    fs::copy_file(from, into);
    fs::permissions(into, fs::perms(0600));
    return from.filename().string();
}

CommandOutcome approval(ReplicaHome& home, Value request) {
    return home.call("native_replica_approval", {{"request", std::move(request)},
                                                 {"expectedDeviceAccountId", selected_account}});
}

CommandOutcome exchange(ReplicaHome& home, Value request) {
    return home.call("native_replica_exchange", {{"request", std::move(request)},
                                                 {"expectedDeviceAccountId", selected_account}});
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class ReplicaWalk : public testing::ReplicaHomes {
  public:
    // Links both homes, sets up their journals and pairs them; the pairing's
    // handle on each side.
    void pair();
    // Links both homes and sets up their journals.
    void set_up();
    // Pairs the two set-up homes under their current bindings.
    void pair_homes();

    // One side's approval ceremony for its pairing, issued at its hub.
    struct Side {
        ReplicaHome* home;
        std::string role;
        Value peer;
        Value ceremony;
        // The review the hub issued for this side.
        Value review;
        Value request(std::string action) const {
            return {{"action", std::move(action)}, {"scope", scope(role)}, {"peer", peer}};
        }
    };

  protected:
    Side issued(ReplicaHome& home, std::string role, const Value& pairing) {
        Side side{&home, std::move(role), {{"peerConsentId", pairing}}, {}, {}};
        auto review = approval(home, side.request("issue"));
        EXPECT_TRUE(review) << side.role << ": " << review.error();
        if (review) {
            EXPECT_EQ((*review)["state"], "review");
            side.ceremony = (*review)["review"]["ceremony"];
            side.review = (*review)["review"];
        }
        return side;
    }
    CommandOutcome approve(const Side& side) {
        Value request = side.request("approve");
        request["ceremony"] = side.ceremony;
        request["displayedReviewDigest"] = side.ceremony["reviewDigest"];
        request["confirmation"] = std::string(approval_confirm_phrase);
        return approval(*side.home, std::move(request));
    }
    Value ceremonies(const Side& side) {
        auto listed = approval(*side.home, {{"action", "list"}, {"scope", scope(side.role)}});
        EXPECT_TRUE(listed) << listed.error();
        return listed ? Value((*listed)["ceremonies"]) : Value();
    }

    // The target's pairing of its profiles on evm / mainnet, begun for a day.
    CommandOutcome begin_target() {
        return pairing(target_, {{"action", "begin_target"},
                                 {"runtimeFamilyId", "evm"},
                                 {"runtimeNetworkLaneId", "mainnet"},
                                 {"stores", Value::array({"profiles"})},
                                 {"replicaExpiresAt", unix_now() + 86'400},
                                 {"confirmation", std::string(pairing_begin_phrase)}});
    }
    void approve_and_carry();
    // Side i's preview of the carried peer approval, then its prepare.
    CommandOutcome prepare(int i);

    Value source_pairing_;
    Value target_pairing_;
    Side sides_[2];
    std::string carried_[2];
};

void ReplicaWalk::pair() {
    set_up();
    ASSERT_FALSE(HasFatalFailure());
    pair_homes();
}

void ReplicaWalk::set_up() {
    source_.link();
    target_.link();
    // Nothing works before the journals exist.
    EXPECT_EQ(testing::refusal_of(pairing(target_, {{"action", "list_files"}})), pairing_failed);
    for (ReplicaHome* home : {&source_, &target_}) {
        auto made = home->call("initialize_native_replica_journals",
                               {{"confirmation", std::string(replica_initialize_phrase)}});
        ASSERT_TRUE(made) << made.error();
        EXPECT_EQ(*made, Value(nullptr));
        auto folder = pairing(*home, {{"action", "prepare_files"}});
        ASSERT_TRUE(folder) << folder.error();
        EXPECT_EQ((*folder)["files"], Value::array());
        EXPECT_EQ((*folder)["entries"], Value(0));
    }
}

void ReplicaWalk::pair_homes() {
    auto begun = begin_target();
    ASSERT_TRUE(begun) << begun.error();
    EXPECT_EQ((*begun)["state"], "started");
    const Value target_handle = (*begun)["candidate"]["handle"];
    auto target_file = pairing(
        target_, {{"action", "export"}, {"scope", scope("target")}, {"handle", target_handle}});
    ASSERT_TRUE(target_file) << target_file.error();
    const std::string carried = carry(*target_file, source_);

    auto preview = pairing(source_, {{"action", "preview_file"}, {"fileName", carried}});
    ASSERT_TRUE(preview) << preview.error();
    const Value& shown = (*preview)["preview"];
    EXPECT_EQ(shown["role"], "target");
    EXPECT_EQ(shown["origin"], target_set_.services().hub_url().serialize_origin());
    EXPECT_EQ(shown["stores"], Value::array({"profiles"}));
    auto joined = pairing(source_, {{"action", "join_target"},
                                    {"fileName", carried},
                                    {"candidateDigest", shown["candidateDigest"]},
                                    {"confirmation", std::string(pairing_join_phrase)}});
    ASSERT_TRUE(joined) << joined.error();
    const Value source_review = (*joined)["review"];
    EXPECT_EQ(source_review["localRole"], "source");
    EXPECT_FALSE(source_review["comparisonRecorded"].get<bool>());

    auto source_file = pairing(
        source_,
        {{"action", "export"}, {"scope", scope("source")}, {"handle", source_review["handle"]}});
    ASSERT_TRUE(source_file) << source_file.error();
    const std::string back = carry(*source_file, target_);
    auto back_preview = pairing(target_, {{"action", "preview_file"}, {"fileName", back}});
    ASSERT_TRUE(back_preview) << back_preview.error();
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
    EXPECT_EQ(Value((*reviewed)["review"]), target_review);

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
        EXPECT_EQ((*confirmed)["state"], "comparison_recorded");
        EXPECT_TRUE((*confirmed)["review"]["comparisonRecorded"].get<bool>());
        auto listed = pairing(*side.home, {{"action", "list"}, {"scope", scope(side.role)}});
        ASSERT_TRUE(listed) << listed.error();
        const Value& candidates = (*listed)["candidates"];
        const auto own = std::ranges::find_if(
            candidates, [&](const Value& c) { return c["handle"] == side.handle; });
        ASSERT_NE(own, candidates.end());
        EXPECT_EQ((*own)["state"], "confirmed");
    }
    source_pairing_ = source_review["handle"];
    target_pairing_ = target_handle;
}

TEST_F(ReplicaWalk, TargetAndSourcePairAndBothConfirmTheSameFingerprint) {
    pair();
}

} // namespace
} // namespace corvanthel::app

namespace corvanthel::app {
namespace {

Value exchange_request(const ReplicaWalk::Side& side, std::string action) {
    Value request = side.request(std::move(action));
    request["localCeremony"] = side.ceremony;
    return request;
}

// Pairs both homes, approves on both under presence and carries each side's
// approval into the other's folder: sides_ and carried_ hold what each side
// prepares with.
void ReplicaWalk::approve_and_carry() {
    pair();
    ASSERT_FALSE(HasFatalFailure());
    const std::string source_origin = source_set_.services().hub_url().serialize_origin();
    const std::string target_origin = target_set_.services().hub_url().serialize_origin();
    sides_[0] = issued(source_, "source", source_pairing_);
    sides_[1] = issued(target_, "target", target_pairing_);
    ASSERT_FALSE(HasFailure());
    auto& sides = sides_;
    for (const auto& side : sides) {
        EXPECT_EQ(side.review["localRole"], side.role);
        EXPECT_EQ(side.review["sourceOrigin"], source_origin) << side.role;
        EXPECT_EQ(side.review["targetOrigin"], target_origin) << side.role;
        EXPECT_EQ(side.review["stores"], Value::array({"profiles"})) << side.role;
    }
    for (const auto& side : sides) {
        const std::size_t prompts = side.home->install.prompts().size();
        auto approved = approve(side);
        ASSERT_TRUE(approved) << side.role << ": " << approved.error();
        EXPECT_EQ((*approved)["state"], "completed");
        EXPECT_EQ((*approved)["approval"]["state"], "approved");
        // The host key signed only after the user was asked.
        EXPECT_GT(side.home->install.prompts().size(), prompts) << side.role;
    }

    // Each side exports its approval; the user carries it to the other.
    std::string folders[2];
    for (int i = 0; i < 2; ++i) {
        auto folder = exchange(*sides[i].home,
                               {{"action", "prepare_files"}, {"scope", scope(sides[i].role)}});
        ASSERT_TRUE(folder) << folder.error();
        folders[i] = (*folder)["directory"].get<std::string>();
    }
    auto& carried = carried_;
    for (int i = 0; i < 2; ++i) {
        const auto& from = sides[i];
        auto exported = exchange(*from.home, exchange_request(from, "export_approval"));
        ASSERT_TRUE(exported) << from.role << ": " << exported.error();
        const fs::path file((*exported)["path"].get<std::string>());
        const fs::path into = fs::path(folders[1 - i]) / file.filename();
        fs::copy_file(file, into);
        carried[1 - i] = file.filename().string();
    }
    // Each folder lists its own export and the carried approval; only the
    // carried one is offered as incoming, so no page previews its own file.
    for (int i = 0; i < 2; ++i) {
        auto listed =
            exchange(*sides[i].home, {{"action", "list_files"}, {"scope", scope(sides[i].role)}});
        ASSERT_TRUE(listed) << listed.error();
        EXPECT_EQ((*listed)["files"].size(), 2u) << sides[i].role;
        ASSERT_EQ((*listed)["incoming"].size(), 1u) << sides[i].role;
        EXPECT_EQ((*listed)["incoming"][0]["name"], carried[i]) << sides[i].role;
        EXPECT_GT((*listed)["incoming"][0]["arrivedAt"].get<std::int64_t>(), 0) << sides[i].role;
    }

    for (int i = 0; i < 2; ++i) {
        const auto& side = sides[i];
        Value preview_request = exchange_request(side, "preview_peer_approval");
        preview_request["fileName"] = carried[i];
        auto preview = exchange(*side.home, preview_request);
        ASSERT_TRUE(preview) << side.role << ": " << preview.error();
        const Value& shown = (*preview)["preview"];
        EXPECT_EQ(shown["role"], sides[1 - i].role);
        EXPECT_EQ(shown["sourceOrigin"], source_origin);
        EXPECT_EQ(shown["targetOrigin"], target_origin);
        EXPECT_EQ(shown["stores"], Value::array({"profiles"}));
        // A file the user did not carry is not previewed.
        preview_request["fileName"] = carried[1 - i];
        EXPECT_EQ(testing::refusal_of(exchange(*side.home, preview_request)), exchange_failed);
    }
}

// The payload of the carrier file at `path`, decoded whatever its name.
std::string carried_payload(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto frames = carrier::read_frame_list_text(text);
    EXPECT_TRUE(frames) << path;
    auto decoded = carrier::decode(carrier::CarrierProfile::ReplicaEnrollment,
                                   frames.value_or(std::vector<carrier::CarrierFrame>()));
    EXPECT_TRUE(decoded) << path;
    return decoded ? std::string(decoded->payload.begin(), decoded->payload.end()) : std::string();
}

// `payload` written into `folder` as a carrier of its own under transfer id
// "rpcf_" and `digits`; the file's name.
std::string put_carrier(const fs::path& folder, const std::string& digits,
                        const std::string& payload) {
    const std::string id = "rpcf_" + digits;
    auto frames = carrier::encode(
        carrier::CarrierProfile::ReplicaEnrollment,
        {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}, id, "approval");
    EXPECT_TRUE(frames) << id;
    const std::string name = id + std::string(replica_carrier_suffix);
    const auto text =
        carrier::write_frame_list_text(frames.value_or(std::vector<carrier::CarrierFrame>()));
    EXPECT_TRUE(text) << name;
    std::ofstream(folder / name, std::ios::binary) << text.value_or(std::string());
    fs::permissions(folder / name, fs::perms(0600));
    return name;
}

// An approval payload with one member at `pointer` set to `value`.
std::string altered(const std::string& payload, const std::string& pointer, const Value& value) {
    auto parsed = json::parse(payload);
    EXPECT_TRUE(parsed);
    Value approval = parsed.value_or(Value());
    approval[Value::json_pointer(pointer)] = value;
    return json::write_compact(approval).value_or(std::string());
}

CommandOutcome ReplicaWalk::prepare(int i) {
    const Side& side = sides_[i];
    Value request = exchange_request(side, "preview_peer_approval");
    request["fileName"] = carried_[i];
    auto previewed = exchange(*side.home, request);
    if (!previewed) {
        return previewed;
    }
    request["action"] = "prepare";
    request["previewDigest"] = (*previewed)["preview"]["previewDigest"];
    request["confirmation"] = std::string(exchange_prepare_phrase);
    return exchange(*side.home, std::move(request));
}

// Each folder, beside this pairing's peer approval, holds files of other
// pairings of both computers and of another account under names that sort
// first, this computer's own approval re-encoded and renamed, and every file
// touched after the carry, those others last so they are the newest: a
// listing for the pairing offers only the peer approval, whatever the times,
// names and order; one that names no pairing still leaves out only this
// computer's own.
TEST_F(ReplicaWalk, AListingForThePairingOffersOnlyItsPeerApprovalWhateverTheTimesAndNames) {
    approve_and_carry();
    ASSERT_FALSE(HasFatalFailure());
    for (int i = 0; i < 2; ++i) {
        const Side& side = sides_[i];
        auto listed = exchange(*side.home, {{"action", "list_files"}, {"scope", scope(side.role)}});
        ASSERT_TRUE(listed) << listed.error();
        const fs::path folder((*listed)["directory"].get<std::string>());
        std::string own;
        for (const auto& name : (*listed)["files"]) {
            if (name != carried_[i]) {
                own = name.get<std::string>();
            }
        }
        ASSERT_FALSE(own.empty()) << side.role;
        const std::string peer = carried_payload(folder / carried_[i]);
        const std::string mine = carried_payload(folder / own);
        const std::string other_enrollment = "/request/proposal/enrollmentId";
        const Value earlier = Value("renv_earlier_" + std::to_string(i));
        const struct {
            std::string name;
            std::string digits;
            std::string payload; // empty: a byte copy of this computer's own file
            // Left out by a listing that names no pairing too: it decodes
            // under its name and names this computer's key.
            bool own;
        } others[] = {
            {"the other computer's of an earlier pairing", std::string(31, '0') + "1",
             altered(peer, other_enrollment, earlier), false},
            {"this computer's own of an earlier pairing", std::string(31, '0') + "2",
             altered(mine, other_enrollment, earlier), true},
            {"another account's, signed by its own key", std::string(31, '0') + "3",
             altered(altered(peer, "/request/proposal/source/principalId", "pr_other"),
                     "/result/keyRef", "key_other"),
             false},
            {"this computer's own, re-encoded under another name", std::string(31, '0') + "4", mine,
             true},
            {"this computer's own, renamed", std::string(31, '0') + "5", "", false},
            {"this pairing's, reviewed for this computer's side", std::string(31, '0') + "6",
             altered(peer, "/request/role", side.role), false},
            {"this pairing's, its signature broken", std::string(31, '0') + "7",
             altered(peer, "/result/signature",
                     json::parse(mine).value_or(Value())["result"]["signature"]),
             false},
        };
        std::vector<std::string> added;
        for (const auto& other : others) {
            if (other.payload.empty()) {
                const std::string name =
                    "rpcf_" + other.digits + std::string(replica_carrier_suffix);
                fs::copy_file(folder / own, folder / name);
                fs::permissions(folder / name, fs::perms(0600));
                added.push_back(name);
            } else {
                added.push_back(put_carrier(folder, other.digits, other.payload));
            }
        }
        // Touched after the start, the carried file first: the others are newer.
        fs::permissions(folder / carried_[i], fs::perms(0600));
        fs::permissions(folder / own, fs::perms(0600));
        for (const auto& name : added) {
            fs::permissions(folder / name, fs::perms(0600));
        }

        Value request = side.request("list_files");
        auto named = exchange(*side.home, request);
        ASSERT_TRUE(named) << side.role << ": " << named.error();
        EXPECT_EQ((*named)["files"].size(), 2u + added.size()) << side.role;
        ASSERT_EQ((*named)["incoming"].size(), 1u) << side.role << ": " << (*named)["incoming"];
        EXPECT_EQ((*named)["incoming"][0]["name"], carried_[i]) << side.role;
        request["action"] = "prepare_files";
        auto prepared = exchange(*side.home, request);
        ASSERT_TRUE(prepared) << side.role << ": " << prepared.error();
        EXPECT_EQ((*prepared)["incoming"], (*named)["incoming"]) << side.role;

        // Named by no pairing, the listing offers every file this computer did
        // not write under its own name.
        auto unnamed =
            exchange(*side.home, {{"action", "list_files"}, {"scope", scope(side.role)}});
        ASSERT_TRUE(unnamed) << unnamed.error();
        std::vector<std::string> offered;
        for (const auto& entry : (*unnamed)["incoming"]) {
            offered.push_back(entry["name"].get<std::string>());
        }
        std::vector<std::string> expected{carried_[i]};
        for (std::size_t k = 0; k < added.size(); ++k) {
            if (!others[k].own) {
                expected.push_back(added[k]);
            }
        }
        std::ranges::sort(offered);
        std::ranges::sort(expected);
        EXPECT_EQ(offered, expected) << side.role;

        // Asked for by name, the copy with the broken signature is refused saying so.
        Value preview = exchange_request(side, "preview_peer_approval");
        preview["fileName"] = added.back();
        EXPECT_EQ(testing::refusal_of(exchange(*side.home, preview)),
                  replica_approval_signature_refused(folder / added.back()))
            << side.role;
    }
    // The offered file is still previewed and prepared with.
    auto prepared = prepare(0);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ((*prepared)["state"], "preparation");
}

// Once the pairing is over nothing of it can be previewed, so a listing that
// names it answers the folder with none of its files offered, and refuses
// nothing: past the pairing's end on the target, once cancelled on the source.
TEST_F(ReplicaWalk, AListingNamingAPairingThatIsOverOffersNoneOfItsFiles) {
    approve_and_carry();
    ASSERT_FALSE(HasFatalFailure());
    const struct {
        std::string name;
        int side;
        std::function<void()> end;
    } cases[] = {
        {"past the pairing's end", 1,
         [this] {
             // A second past the five minutes on the target and at its hub.
             *target_.ahead = std::chrono::seconds(301);
             target_set_.replicas().run_ahead(std::chrono::seconds(301));
         }},
        {"once the pairing is cancelled", 0,
         [this] {
             auto cancelled = pairing(
                 source_,
                 {{"action", "cancel"}, {"scope", scope("source")}, {"handle", source_pairing_}});
             EXPECT_TRUE(cancelled) << cancelled.error();
         }},
    };
    for (const auto& c : cases) {
        c.end();
        const Side& side = sides_[c.side];
        for (const char* action : {"list_files", "prepare_files"}) {
            auto listed = exchange(*side.home, side.request(action));
            ASSERT_TRUE(listed) << c.name << ", " << action << ": " << listed.error();
            EXPECT_EQ((*listed)["files"].size(), 2u) << c.name;
            EXPECT_EQ((*listed)["incoming"], Value::array()) << c.name << ", " << action;
        }
        // The preview still needs the pairing.
        Value preview = exchange_request(side, "preview_peer_approval");
        preview["fileName"] = carried_[c.side];
        EXPECT_EQ(testing::refusal_of(exchange(*side.home, preview)), exchange_failed) << c.name;
    }
}

// A clock that is wrong is said as such, by how much and what to do, where
// the pairing used to stop on its one sentence: a pairing file made on a
// computer whose clock runs a minute ahead, and a journal last written while
// this computer's clock ran two minutes ahead, which refuses every replica
// command until the clock gets there again and then works by itself.
TEST_F(ReplicaWalk, AWrongClockIsSaidWithHowFarAndWhatToDo) {
    set_up();
    ASSERT_FALSE(HasFatalFailure());
    // The seconds may tick between the two clocks' reads.
    const auto one_of = [](const std::string& said, std::vector<std::string> lines) {
        return std::ranges::find(lines, said) != lines.end();
    };
    {
        SCOPED_TRACE("a pairing file made a minute ahead");
        *target_.ahead = std::chrono::seconds(60);
        target_set_.replicas().run_ahead(std::chrono::seconds(60));
        auto begun = begin_target();
        ASSERT_TRUE(begun) << begun.error();
        auto exported = pairing(target_, {{"action", "export"},
                                          {"scope", scope("target")},
                                          {"handle", (*begun)["candidate"]["handle"]}});
        ASSERT_TRUE(exported) << exported.error();
        const std::string carried = carry(*exported, source_);
        const std::string said = testing::refusal_of(
            pairing(source_, {{"action", "preview_file"}, {"fileName", carried}}));
        EXPECT_TRUE(
            one_of(said, {replica_file_ahead_refusal(60, 0), replica_file_ahead_refusal(59, 0)}))
            << said;
        *target_.ahead = std::chrono::seconds(0);
        target_set_.replicas().run_ahead(std::chrono::seconds(0));
    }
    {
        SCOPED_TRACE("a journal last written two minutes ahead");
        *source_.ahead = std::chrono::seconds(120);
        source_set_.replicas().run_ahead(std::chrono::seconds(120));
        ASSERT_TRUE(pairing(source_, {{"action", "list"}, {"scope", scope("source")}}));
        *source_.ahead = std::chrono::seconds(0);
        source_set_.replicas().run_ahead(std::chrono::seconds(0));
        const std::regex line(
            "This computer's replica journal was last written (2 minutes|1 minute 59 seconds) "
            "later than its clock reads now: the clock was set back, or set right after running "
            "ahead\\. Every replica command is refused until this computer's clock reads "
            "[A-Z][a-z]{2} \\d{1,2}, \\d{4}, \\d\\d:\\d\\d:\\d\\d \\S+ "
            "\\(in (2 minutes|1 minute 59 seconds)\\), "
            "and works again then by itself; nothing needs repairing\\. Keep this computer's clock "
            "right \\(turn on automatic date and time\\)\\.");
        for (const auto& refused :
             {pairing(source_, {{"action", "list_files"}}),
              approval(source_, {{"action", "list"}, {"scope", scope("source")}}),
              exchange(source_, {{"action", "list_files"}, {"scope", scope("source")}})}) {
            const std::string said = testing::refusal_of(refused);
            EXPECT_TRUE(std::regex_match(said, line)) << said;
        }
        // Once the clock reads the stamp again, the journals open.
        *source_.ahead = std::chrono::seconds(121);
        source_set_.replicas().run_ahead(std::chrono::seconds(121));
        auto listed = pairing(source_, {{"action", "list_files"}});
        EXPECT_TRUE(listed) << listed.error();
    }
}

// A file copied in with mode 0755 (as from a FAT stick) stops the folder's
// preparation, listing, previews and export; each refusal names the file, and
// the page and the terminal show that rather than the exchange's one sentence.
// Put right, the folder works again.
TEST_F(ReplicaWalk, AFileBreakingTheCarrierFileRuleIsNamedByEachRefusal) {
    approve_and_carry();
    ASSERT_FALSE(HasFatalFailure());
    const Side& side = sides_[1];
    auto listed = exchange(*side.home, side.request("list_files"));
    ASSERT_TRUE(listed) << listed.error();
    const fs::path carried = fs::path((*listed)["directory"].get<std::string>()) / carried_[1];
    fs::permissions(carried, fs::perms(0755));
    const std::string named = replica_carrier_file_refused(carried);
    Value preview = exchange_request(side, "preview_peer_approval");
    preview["fileName"] = carried_[1];
    for (const Value& request : {side.request("prepare_files"), side.request("list_files"), preview,
                                 exchange_request(side, "export_approval")}) {
        EXPECT_EQ(testing::refusal_of(exchange(*side.home, request)), named) << request.dump();
    }
    fs::permissions(carried, fs::perms(0644));
    EXPECT_TRUE(exchange(*side.home, preview));
}

TEST_F(ReplicaWalk, BothSidesApproveUnderPresenceAndPreviewTheCarriedApprovals) {
    approve_and_carry();
    ASSERT_FALSE(HasFatalFailure());
    // The source prepares the replica at its hub with both approvals.
    auto prepared = prepare(0);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ((*prepared)["state"], "preparation");
    EXPECT_EQ((*prepared)["localRole"], "source");
}

// The hub rotates both homes' replica keys while a ceremony is pending: the
// listing leaves the ceremony of the old binding out, and a pairing under the
// new keys is approved as before.
TEST_F(ReplicaWalk, ARotatedReplicaKeyLeavesTheOldCeremonyOutAndApprovalGoesOn) {
    pair();
    ASSERT_FALSE(HasFatalFailure());
    const auto old_side = issued(source_, "source", source_pairing_);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(ceremonies(old_side).size(), 1u);

    source_set_.rotate_replica_signing_key(source_.instance());
    target_set_.rotate_replica_signing_key(target_.instance());
    EXPECT_EQ(ceremonies(old_side), Value::array());

    pair_homes();
    ASSERT_FALSE(HasFatalFailure());
    const auto side = issued(source_, "source", source_pairing_);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(side.review["localRole"], "source");
    const Value listed = ceremonies(side);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["ceremony"], side.ceremony);
    EXPECT_EQ(listed[0]["state"], "pending");
}

TEST_F(ReplicaWalk, DeclinedPresenceLeavesTheApprovalSigningUntilCancelled) {
    pair();
    ASSERT_FALSE(HasFatalFailure());
    const auto side = issued(target_, "target", target_pairing_);
    ASSERT_FALSE(HasFailure());
    target_.install.answer_prompts(1);
    auto declined = approve(side);
    ASSERT_FALSE(declined);
    EXPECT_EQ(declined.error(), approval_failed);
    ASSERT_EQ(ceremonies(side).size(), 1u);
    EXPECT_EQ(ceremonies(side)[0]["state"], "signing");

    Value cancel{{"action", "cancel"},
                 {"scope", scope("target")},
                 {"ceremony", side.ceremony},
                 {"confirmation", std::string(approval_cancel_phrase)}};
    auto cancelled = approval(target_, cancel);
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_EQ((*cancelled)["state"], "cancelled");
    EXPECT_EQ(ceremonies(side)[0]["state"], "cancelled");
    // A cancelled approval is not signed afterwards.
    target_.install.answer_prompts(0);
    EXPECT_FALSE(approve(side));
}

} // namespace
} // namespace corvanthel::app

namespace corvanthel::app {
namespace {

CommandOutcome preparation_status(ReplicaHome& home, std::string role,
                                  std::optional<std::string> refresh = std::nullopt) {
    Value arguments = scope(std::move(role));
    if (refresh) {
        arguments["refreshOperation"] = *refresh;
    }
    return home.call("native_replica_preparation_status", std::move(arguments));
}

// The one retained preparation a status lists, with the answer's four keys.
Value only_status(const CommandOutcome& listed) {
    EXPECT_TRUE(listed) << listed.error();
    if (!listed || listed->size() != 1) {
        ADD_FAILURE() << "expected one retained preparation";
        return {};
    }
    return (*listed)[0];
}

TEST_F(ReplicaWalk, StatusListsThePreparationAndARefreshMovesItsLifecycleOnlyForward) {
    approve_and_carry();
    ASSERT_FALSE(HasFatalFailure());
    auto prepared = prepare(0);
    ASSERT_TRUE(prepared) << prepared.error();
    Value retained = *prepared;
    retained.erase("state");
    const std::string operation = retained["operation"].get<std::string>();
    auto& hub = source_set_.replicas();
    const std::string receipt_path(replica_receipt_path);

    // The status is the journal's record of the preparation; nothing is asked.
    EXPECT_EQ(only_status(preparation_status(source_, "source")), retained);
    EXPECT_TRUE(hub.bodies(receipt_path).empty());

    // The hub revokes it: only a refresh learns of it.
    ASSERT_TRUE(hub.set_lifecycle(operation, "revoked"));
    EXPECT_EQ(only_status(preparation_status(source_, "source"))["lifecycle"], "prepared");
    EXPECT_EQ(only_status(preparation_status(source_, "source", operation))["lifecycle"],
              "revoked");
    EXPECT_EQ(hub.bodies(receipt_path).size(), 1u);
    // The hub's own lifecycle moves only forward too.
    EXPECT_EQ(hub.switch_lifecycle(Value{{"operation", operation}, {"lifecycle", "expired"}}.dump())
                  .status,
              409);

    // A selector of no retained preparation asks the hub nothing.
    EXPECT_EQ(testing::refusal_of(
                  preparation_status(source_, "source", "sha256:" + std::string(64, 'e'))),
              preparation_unavailable);
    EXPECT_EQ(hub.bodies(receipt_path).size(), 1u);

    // Answers the journal must not record leave the revoked preparation as it was.
    const struct {
        const char* name;
        corvanthel::testing::HubReplicaEnrollment::Edit edit;
    } refused[] = {
        {"back to prepared",
         [](int&, Value& answer, std::string&) { answer["lifecycle"] = "prepared"; }},
        {"accepted, not answered", [](int& status, Value&, std::string&) { status = 202; }},
    };
    for (const auto& answer : refused) {
        hub.edit(receipt_path, answer.edit);
        EXPECT_EQ(testing::refusal_of(preparation_status(source_, "source", operation)),
                  preparation_refresh_failed)
            << answer.name;
        EXPECT_EQ(only_status(preparation_status(source_, "source"))["lifecycle"], "revoked")
            << answer.name;
    }
    EXPECT_EQ(hub.bodies(receipt_path).size(), 3u);

    // The hub rotates this side's replica key while it answers: no status is
    // answered for a binding that moved meanwhile.
    hub.edit(receipt_path, [this](int&, Value&, std::string&) {
        source_set_.rotate_replica_signing_key(source_.instance());
    });
    EXPECT_EQ(testing::refusal_of(preparation_status(source_, "source", operation)),
              preparation_binding_changed);
}

CommandOutcome reconstruction_review(ReplicaHome& home, Value selection) {
    return home.call("native_replica_reconstruction_review", {{"selection", std::move(selection)}});
}

TEST_F(ReplicaWalk, TheTargetReviewsTheManifestOfItsRetainedPreparation) {
    approve_and_carry();
    ASSERT_FALSE(HasFatalFailure());
    auto source_prepared = prepare(0);
    ASSERT_TRUE(source_prepared) << source_prepared.error();
    auto prepared = prepare(1);
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ((*prepared)["localRole"], "target");
    const std::string operation = (*prepared)["operation"].get<std::string>();

    auto& hub = target_set_.replicas();
    const std::string manifest_path(replica_manifest_path);
    const std::string descriptor = "sha256:" + std::string(64, 'd');
    constexpr std::uint64_t through = 7;
    const auto selection = [&](Value manifest_digest) {
        return Value{{"expectedDeviceAccount", selected_account},
                     {"runtimeFamilyId", "evm"},
                     {"runtimeNetworkLaneId", "mainnet"},
                     {"operation", operation},
                     {"descriptorDigest", descriptor},
                     {"manifestDigest", std::move(manifest_digest)},
                     {"throughSequence", through}};
    };

    const std::string manifest_digest = hub.manifest_digest(descriptor, through);
    auto reviewed = reconstruction_review(target_, selection(manifest_digest));
    ASSERT_TRUE(reviewed) << reviewed.error();
    EXPECT_EQ((*reviewed)["manifestDigest"], manifest_digest);
    EXPECT_EQ((*reviewed)["sourceOrigin"], source_set_.services().hub_url().serialize_origin());
    EXPECT_EQ((*reviewed)["targetOrigin"], target_set_.services().hub_url().serialize_origin());
    EXPECT_EQ((*reviewed)["checkpointSequence"], through);
    EXPECT_EQ((*reviewed)["records"], 4);
    EXPECT_EQ((*reviewed)["bytes"], 2048);
    EXPECT_EQ(Value((*reviewed)["stores"]), (Value{{"profiles", {{"puts", 3}, {"deletions", 1}}}}));
    EXPECT_EQ((*reviewed)["restoreAuthorized"], false);
    EXPECT_EQ(hub.bodies(manifest_path).back(),
              R"({"descriptorDigest":")" + descriptor + R"(","throughSequence":7})");

    // Manifests the hub vouches for under their own digest, each with one fault.
    const struct {
        const char* name;
        std::function<void(Value&)> fault;
    } faults[] = {
        {"records not the stores' sum",
         [](Value& m) { m["records"] = m["records"].get<std::uint64_t>() + 1; }},
        {"restore authorized", [](Value& m) { m["restoreAuthorized"] = true; }},
        {"another sequence", [](Value& m) { m["through"]["sequence"] = through + 1; }},
    };
    for (const auto& f : faults) {
        hub.edit(manifest_path, [&f](int&, Value& answer, std::string&) {
            f.fault(answer["manifest"]);
            answer["manifestDigest"] =
                domain_hash(reconstruction_manifest_contract, answer["manifest"]);
        });
        const auto shown = json::parse(
            hub.respond(
                   manifest_path,
                   Value{{"descriptorDigest", descriptor}, {"throughSequence", through}}.dump())
                .body);
        ASSERT_TRUE(shown) << f.name;
        EXPECT_EQ(testing::refusal_of(
                      reconstruction_review(target_, selection((*shown)["manifestDigest"]))),
                  reconstruction_unverified)
            << f.name;
    }
    hub.edit(manifest_path, nullptr);
    EXPECT_TRUE(reconstruction_review(target_, selection(manifest_digest)));

    // The hub rotates the target's replica key while it answers: no summary is
    // answered for a binding that moved meanwhile.
    hub.edit(manifest_path, [this](int&, Value&, std::string&) {
        target_set_.rotate_replica_signing_key(target_.instance());
    });
    EXPECT_EQ(testing::refusal_of(reconstruction_review(target_, selection(manifest_digest))),
              reconstruction_binding_changed);
}

TEST_F(ReplicaWalk, ALostPreparationAnswerIsRetriedWithTheRetainedPreparation) {
    approve_and_carry();
    ASSERT_FALSE(HasFatalFailure());
    auto& hub = source_set_.replicas();
    const std::string prepare_path(replica_prepare_path);
    hub.lose_answers(prepare_path);
    EXPECT_EQ(testing::refusal_of(prepare(0)), exchange_failed);

    const Side& side = sides_[0];
    Value list = {
        {"action", "list_retained"}, {"scope", scope(side.role)}, {"localCeremony", side.ceremony}};
    auto retained = exchange(source_, list);
    ASSERT_TRUE(retained) << retained.error();
    ASSERT_EQ((*retained)["preparations"].size(), 1u);
    const Value kept = (*retained)["preparations"][0];
    EXPECT_EQ(kept["localRole"], "source");

    Value retry = exchange_request(side, "retry_retained");
    retry["operation"] = kept["operation"];
    retry["confirmation"] = std::string(exchange_retry_phrase);
    auto retried = exchange(source_, retry);
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ((*retried)["state"], "preparation");
    EXPECT_EQ((*retried)["operation"], kept["operation"]);
    EXPECT_EQ((*retried)["lifecycle"], "prepared");

    // The same preparation went twice; no second one was reserved.
    const auto sent = hub.bodies(prepare_path);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], sent[1]);
    retained = exchange(source_, list);
    ASSERT_TRUE(retained) << retained.error();
    EXPECT_EQ((*retained)["preparations"].size(), 1u);
}

} // namespace
} // namespace corvanthel::app

namespace corvanthel::app {
namespace {

// Each pairing of the same two computers leaves its records in both journals,
// which every later step reads whole: the target's presses in the third
// pairing verify as many signatures as in the first, so none of an earlier
// pairing's records is checked again.
TEST_F(ReplicaWalk, ALaterPairingsPressesCheckNoEarlierRecordAgain) {
    pair();
    ASSERT_FALSE(HasFatalFailure());
    std::vector<std::array<std::uint64_t, 3>> verified;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("pairing " + std::to_string(round + 1));
        if (round > 0) {
            pair_homes();
            ASSERT_FALSE(HasFatalFailure());
        }
        sides_[0] = issued(source_, "source", source_pairing_);
        sides_[1] = issued(target_, "target", target_pairing_);
        ASSERT_FALSE(HasFailure());
        std::array<std::uint64_t, 3> counts{};
        const auto counted = [&](std::uint64_t& count,
                                 const std::function<CommandOutcome()>& press) {
            const auto before = corvanthel::testing::ed25519_verifications();
            auto answered = press();
            count = corvanthel::testing::ed25519_verifications() - before;
            return answered;
        };
        auto approved = counted(counts[0], [&] { return approve(sides_[1]); });
        ASSERT_TRUE(approved) << approved.error();
        ASSERT_TRUE(approve(sides_[0]));
        std::string folders[2];
        for (int i = 0; i < 2; ++i) {
            auto folder = exchange(*sides_[i].home,
                                   {{"action", "prepare_files"}, {"scope", scope(sides_[i].role)}});
            ASSERT_TRUE(folder) << folder.error();
            folders[i] = (*folder)["directory"].get<std::string>();
        }
        for (int i = 0; i < 2; ++i) {
            auto exported =
                exchange(*sides_[i].home, exchange_request(sides_[i], "export_approval"));
            ASSERT_TRUE(exported) << exported.error();
            const fs::path file((*exported)["path"].get<std::string>());
            fs::copy_file(file, fs::path(folders[1 - i]) / file.filename());
            carried_[1 - i] = file.filename().string();
        }
        auto listed = counted(counts[1], [&] {
            return exchange(
                target_,
                {{"action", "list_files"}, {"scope", scope("target")}, {"peer", sides_[1].peer}});
        });
        ASSERT_TRUE(listed) << listed.error();
        ASSERT_TRUE(prepare(0));
        Value request = exchange_request(sides_[1], "preview_peer_approval");
        request["fileName"] = carried_[1];
        auto previewed = exchange(target_, request);
        ASSERT_TRUE(previewed) << previewed.error();
        request["action"] = "prepare";
        request["previewDigest"] = (*previewed)["preview"]["previewDigest"];
        request["confirmation"] = std::string(exchange_prepare_phrase);
        auto prepared = counted(counts[2], [&] { return exchange(target_, request); });
        ASSERT_TRUE(prepared) << prepared.error();
        verified.push_back(counts);
    }
    // Approve with OS presence, the listing for the pairing, Prepare inactive replica.
    EXPECT_EQ(verified[2], verified[0]);
    EXPECT_EQ(verified[1], verified[0]);
}

} // namespace
} // namespace corvanthel::app
