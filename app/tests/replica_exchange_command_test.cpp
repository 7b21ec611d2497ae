/*
 * Follows an exchange request from its values to the command's answer. Value checks come first and
 * choose between two refusal texts; the preview of a peer's approval and the test for this side's
 * own approval are then tried on envelopes built by a replica world. Last, the command runs behind
 * the dispatcher, where the differing refusals merge into one sentence and a capture counter shows
 * how far each request got.
 */
#include "commands/replica_approval/replica_exchange_command.hpp"

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/replica_enrollment/replica_proposal.hpp"
#include "corvanthel/replica_enrollment/replica_review.hpp"
#include "replica_command_fixture.hpp"
#include "replica_world.hpp"
#include "shell_test_host.hpp"

namespace corvanthel::app {
namespace {

using json::Value;
using namespace std::chrono_literals;

// Serves wherever 64 lower-case hexadecimal digits are wanted; cases spoil it by dropping a digit,
// adding one or using capitals.
const std::string exchange_hex(64, 'a');
const Value exchange_scope = {
    {"role", "target"}, {"runtimeFamilyId", "evm"}, {"runtimeNetworkLaneId", "mainnet"}};
const Value exchange_ceremony = {{"ceremonyId", exchange_hex}, {"reviewDigest", exchange_hex}};
const std::string exchange_file = "rpcf_" + std::string(32, '0') + ".corvanthel-replica.json";

// A request that passes all the checks, so a case that changes one value is refused for that value
// alone.
Value exchange_prepare() {
    return {{"action", "prepare"},
            {"scope", exchange_scope},
            {"peer", {{"peerConsentId", exchange_hex}}},
            {"localCeremony", exchange_ceremony},
            {"fileName", exchange_file},
            {"previewDigest", exchange_hex},
            {"confirmation", exchange_prepare_phrase}};
}

// The operation carries a "sha256:" prefix while the preview digest in a preparation is bare;
// swapping the two forms is refused.
Value exchange_retry() {
    return {{"action", "retry_retained"},
            {"scope", exchange_scope},
            {"peer", {{"peerConsentId", exchange_hex}}},
            {"localCeremony", exchange_ceremony},
            {"operation", "sha256:" + exchange_hex},
            {"confirmation", exchange_retry_phrase}};
}

// Takes the base by value, so the shared constants stay as they were. A pointer to a missing
// member adds it, which is how a listing request gains its peer.
Value changed(Value base, const std::string& pointer, Value value) {
    base[json::Value::json_pointer(pointer)] = std::move(value);
    return base;
}

// Which of the body's texts each refused value gets, before anything is captured.
TEST(ReplicaExchangeChecks, EachRefusedValueGetsItsOwnText) {
    // An empty text stands for a request that passes, which lets one column hold both outcomes.
    const std::string ok;
    const std::string approval(exchange_approval_refused);
    const std::string exchange(exchange_refused);
    const Value list_files{{"action", "list_files"}, {"scope", exchange_scope}};
    // Faults in the scope, peer or local ceremony get the approval text; faults in the account,
    // operation, confirmation, file name or preview digest get the exchange text. Where two values
    // are bad the texts show which was judged first: an empty account with a bad role gives the
    // account's.
    const struct {
        std::string name;
        Value request;
        std::string account;
        std::string text;
    } cases[] = {
        {"list_files", list_files, "dacct_1", ok},
        {"list_files for a pairing",
         changed(list_files, "/peer", {{"peerConsentId", exchange_hex}}), "dacct_1", ok},
        {"list_files for a 63-digit pairing",
         changed(list_files, "/peer", {{"peerConsentId", exchange_hex.substr(1)}}), "dacct_1",
         approval},
        {"prepare", exchange_prepare(), "dacct_1", ok},
        {"retry", exchange_retry(), "dacct_1", ok},
        {"256-byte account", list_files, std::string(256, 'd'), ok},
        {"empty account", list_files, "", exchange},
        {"257-byte account", list_files, std::string(257, 'd'), exchange},
        // The account is judged before the scope.
        {"empty account, bad role", changed(list_files, "/scope/role", "x"), "", exchange},
        {"role in capitals", changed(list_files, "/scope/role", "Target"), "dacct_1", approval},
        {"lane with a slash", changed(list_files, "/scope/runtimeNetworkLaneId", "a/b"), "dacct_1",
         approval},
        {"list_retained, upper-case ceremony",
         {{"action", "list_retained"},
          {"scope", exchange_scope},
          {"localCeremony", changed(exchange_ceremony, "/ceremonyId", std::string(64, 'A'))}},
         "dacct_1",
         approval},
        {"retry, 63-digit peer",
         changed(exchange_retry(), "/peer/peerConsentId", exchange_hex.substr(1)), "dacct_1",
         approval},
        {"retry, 63-digit operation",
         changed(exchange_retry(), "/operation", "sha256:" + exchange_hex.substr(1)), "dacct_1",
         exchange},
        {"retry, upper-case operation",
         changed(exchange_retry(), "/operation", "sha256:" + std::string(64, 'A')), "dacct_1",
         exchange},
        {"retry, phrase and a blank",
         changed(exchange_retry(), "/confirmation", std::string(exchange_retry_phrase) + " "),
         "dacct_1", exchange},
        {"prepare, phrase in lower case",
         changed(exchange_prepare(), "/confirmation", "prepare read-only replica"), "dacct_1",
         exchange},
        {"prepare, prefixed preview digest",
         changed(exchange_prepare(), "/previewDigest", "sha256:" + exchange_hex), "dacct_1",
         exchange},
        {"prepare, upper-case file name",
         changed(exchange_prepare(), "/fileName",
                 "rpcf_" + std::string(31, '0') + "A.corvanthel-replica.json"),
         "dacct_1", exchange},
        {"prepare, review digest of 65",
         changed(exchange_prepare(), "/localCeremony/reviewDigest", exchange_hex + "a"), "dacct_1",
         approval},
    };
    for (const auto& c : cases) {
        const auto request = read_exchange_request(c.request);
        // Every case has to be readable as a request, since these are faults of value and not of
        // shape; a reading failure would hide the text under test.
        ASSERT_TRUE(request) << c.name;
        const auto checked = check_exchange_request(*request, c.account);
        EXPECT_EQ(checked ? std::string() : checked.error(), c.text) << c.name;
    }
}

// Members build on one another in order: the instant, the world, the source's envelope, the review
// verified from it, then the end of its intent. Reordering them would use a member before it
// exists.
class ExchangePreview : public ::testing::Test {
  protected:
    // Cut to whole seconds, the unit in which the expiry times are compared below.
    const rfc3339::Instant now_ = std::chrono::floor<std::chrono::seconds>(current_instant());
    const corvanthel::testing::ReplicaWorld world_{now_};
    // The source's approval as the target reads it from a carrier file.
    const std::string peer_bytes_ =
        json::write_compact(world_.envelope("source", world_.issue("source"), now_)).value();
    // Verified against the source's binding, because the approval is the source's even though the
    // target is the one reading it.
    const ReplicaEnrollmentReview peer_ =
        verify_replica_enrollment_approval(peer_bytes_, world_.source.binding, now_).value();
    const ApprovalScope scope_{"target", "evm", "mainnet"};
    // The end of the peer's intent in Unix seconds, the point from which the tests below place the
    // other times. It falls back to 0 if the text does not parse.
    const std::int64_t intent_end_ =
        rfc3339::parse(peer_.intent.expires_at).has_value()
            ? replica::unix_seconds(rfc3339::parse(peer_.intent.expires_at)->instant)
            : 0;
};

TEST_F(ExchangePreview, ShowsThePeersSideTermsAndTheDigestOfTheCarriedBytes) {
    auto preview = peer_approval_preview(peer_, peer_.intent.expires_at, intent_end_ + 100, scope_,
                                         peer_bytes_);
    ASSERT_TRUE(preview) << preview.error();
    // The scope passed in says target, but the preview shows the side that gave the approval.
    EXPECT_EQ((*preview)["role"], "source");
    EXPECT_EQ((*preview)["sourceOrigin"], world_.proposal.source.origin);
    EXPECT_EQ((*preview)["targetOrigin"], world_.proposal.target.origin);
    EXPECT_EQ((*preview)["stores"], Value(world_.proposal.stores));
    EXPECT_EQ((*preview)["runtimeNetworkLaneId"], "mainnet");
    EXPECT_EQ((*preview)["replicaExpiresAt"], world_.proposal.expires_at);
    // Bare hexadecimal without a prefix, the form a preparation must send back as previewDigest.
    EXPECT_EQ((*preview)["previewDigest"], sha256_hex(peer_bytes_));
    // Bytes the preview did not read give another digest.
    auto other =
        peer_approval_preview(peer_, peer_.intent.expires_at, intent_end_ + 100, scope_, "abc");
    ASSERT_TRUE(other);
    // The well-known SHA-256 of the three bytes "abc", written out so that this check does not
    // lean on sha256_hex. It also shows that the digest is taken from the bytes passed in, not
    // from the review.
    EXPECT_EQ((*other)["previewDigest"],
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(ExchangePreview, ThePreparationEndsAtTheEarliestOfTheFourTimes) {
    // Turns seconds into RFC 3339 text, as the local intent's end is passed as text while the
    // pairing's end is a number.
    const auto local_at = [](std::int64_t seconds) {
        return rfc3339::format_utc(std::chrono::sys_seconds(std::chrono::seconds(seconds)));
    };
    // Each row lets another time win. In the first, the pairing ends 30 seconds before the peer's
    // intent and the local intent 5 after it, so the pairing's end is the answer; in the last, the
    // local end 7 seconds early wins.
    const struct {
        std::string name;
        std::int64_t pairing;
        std::string local;
        std::int64_t expected;
    } cases[] = {
        {"pairing first", intent_end_ - 30, local_at(intent_end_ + 5), intent_end_ - 30},
        {"peer intent first", intent_end_ + 30, local_at(intent_end_ + 5), intent_end_},
        {"local intent first", intent_end_ + 30, local_at(intent_end_ - 7), intent_end_ - 7},
    };
    for (const auto& c : cases) {
        auto preview = peer_approval_preview(peer_, c.local, c.pairing, scope_, peer_bytes_);
        ASSERT_TRUE(preview) << c.name;
        EXPECT_EQ((*preview)["preparationExpiresAt"], c.expected) << c.name;
    }
    // A local time that does not parse refuses the preview instead of being left out of the
    // comparison, which would give a later end than is known to hold.
    EXPECT_EQ(peer_approval_preview(peer_, "tomorrow", intent_end_, scope_, peer_bytes_).error(),
              exchange_refused);
}

// The listing tells this computer's own approval files apart by the key they
// name, whichever pairing they were for; anything else may be the other's.
TEST_F(ExchangePreview, AnApprovalIsThisComputersOwnOnlyWhenItNamesThisSidesKey) {
    // The target's own approval, so that each side's envelope can be tried against both bindings.
    const std::string target_bytes =
        json::write_compact(world_.envelope("target", world_.issue("target"), now_)).value();
    const struct {
        std::string name;
        std::string payload;
        // A reference into the fixture's world, which outlives the table.
        const ReplicaEnrollmentBinding& binding;
        bool own;
    } cases[] = {
        {"the source's approval on the source", peer_bytes_, world_.source.binding, true},
        {"the source's approval on the target", peer_bytes_, world_.target.binding, false},
        {"the target's approval on the target", target_bytes, world_.target.binding, true},
        {"the target's approval on the source", target_bytes, world_.source.binding, false},
        {"no payload", "", world_.source.binding, false},
        {"a torn approval", peer_bytes_.substr(0, peer_bytes_.size() / 2), world_.source.binding,
         false},
        {"an envelope without a result", R"({"contract":"x"})", world_.source.binding, false},
    };
    // A payload that is empty, cut in half or without a result counts as not this side's own, and
    // is no error: a listing can hold such files.
    for (const auto& c : cases) {
        EXPECT_EQ(replica_own_approval(c.payload, c.binding), c.own) << c.name;
    }
}

// The command through the dispatcher, over sources whose capture only counts.
class ExchangeCommand : public testing::CountingReplicaCommand {
  protected:
    // Both binders fill the same bindings before the fixture builds the dispatcher from them, so
    // what is bound here is what the dispatcher knows.
    ExchangeCommand() {
        bind([](CommandBindings& bindings, ReplicaOperationSources sources) {
            bind_replica_approval_records(bindings);
            bind_replica_exchange(bindings, std::move(sources));
        });
    }
    // Waits for the reply and returns it. The default account passes the checks; tests give
    // another only to have it refused.
    CommandOutcome run(Value request, Value expected = "dacct_1") {
        return dispatch("native_replica_exchange",
                        Value{{"request", std::move(request)},
                              {"expectedDeviceAccountId", std::move(expected)}});
    }
};

TEST_F(ExchangeCommand, EveryFailureOfTheBodyIsTheOneSentence) {
    // Pins the length of the sentence, so an edit to its wording shows up here as well.
    EXPECT_EQ(exchange_failed.size(), 162U);
    const Value list_files{{"action", "list_files"}, {"scope", exchange_scope}};
    // An empty account, an empty role and a wrong phrase. The checks give these differing texts,
    // but the caller must see only the one sentence.
    for (const auto& [request, account] : std::vector<std::pair<Value, Value>>{
             {list_files, ""},
             {changed(list_files, "/scope/role", ""), "dacct_1"},
             {changed(exchange_retry(), "/confirmation", "retry"), "dacct_1"}}) {
        EXPECT_EQ(run(request, account).error(), exchange_failed) << request.dump();
    }
    // The sentence is the same wherever a request fails, so the counter is what proves these three
    // were refused before any session was captured.
    EXPECT_EQ(captures_, 0);
    // Past the checks the capture's own failure is the same sentence.
    EXPECT_EQ(run(exchange_prepare()).error(), exchange_failed);
    // The valid request did reach the capture, once, and failed there because the fixture's
    // session source returns an error.
    EXPECT_EQ(captures_, 1);
}

TEST_F(ExchangeCommand, AnotherNativeAccountStepMakesItBusyAndTouchesNothing) {
    {
        // This thread holds the lock while it waits for the reply, so the command has to answer
        // busy at once; if it waited for the lock, the test would hang.
        std::unique_lock held(NATIVE_ACCOUNT_CEREMONY);
        EXPECT_EQ(run(exchange_prepare()).error(), ceremony_running);
        EXPECT_EQ(captures_, 0);
    }
    // The guard was let go.
    EXPECT_EQ(run(exchange_prepare()).error(), exchange_failed);
    // Still one capture in total: the busy attempt added none, and the second attempt got past the
    // lock.
    EXPECT_EQ(captures_, 1);
}

} // namespace
} // namespace corvanthel::app
