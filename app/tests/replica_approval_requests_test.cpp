/*
 * Checks the two stages a replica request passes before any capture: reading its shape, then
 * judging its values. The readers turn JSON into a typed request or nothing, and the rules take
 * that request, with the account beside it where the account is not part of it. Helpers build
 * complete requests, and the cases then change mostly one member at a time. The rule tests first
 * require the request to be readable, so that a refusal belongs to the rules. The last test sends
 * malformed arguments through the dispatcher to show that reading comes before the lock.
 */
#include "commands/replica_approval/replica_approval_requests.hpp"

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/replica_approval/replica_approval_group.hpp"
#include "corvanthel/replica_enrollment/replica_json.hpp"
#include "shell_test_host.hpp"

namespace corvanthel::app {
namespace {

using json::Value;

const std::string approval_hex(64, 'c');
// A selector is the prefix "sha256:" and 64 lower-case hex digits, while peers, ceremonies and
// review digests use the bare 64 digits. The rules do not accept one form for the other. These
// constants are built from one another in order of declaration, so approval_hex has to stay first.
const std::string approval_selector = "sha256:" + approval_hex;
// The accepted file name has three fixed parts: "rpcf_", exactly 32 lower-case hex digits, and the
// long suffix. The exchange rules below vary these parts in turn.
const std::string approval_file = "rpcf_" + std::string(32, 'e') + ".corvanthel-replica.json";
const Value approval_scope = {
    {"role", "source"}, {"runtimeFamilyId", "evm"}, {"runtimeNetworkLaneId", "mainnet"}};
const Value approval_peer = {{"peerConsentId", approval_hex}};
const Value approval_ceremony = {{"ceremonyId", approval_hex}, {"reviewDigest", approval_hex}};

// Takes the base by value, so the shared constants and a caller's request stay as they are. The
// key is replaced if present and added if not, which lets the same helper make both wrong values
// and extra keys. Nested calls reach inside a scope or ceremony.
Value with(Value base, std::string_view key, Value value) {
    base[std::string(key)] = std::move(value);
    return base;
}

Value without(Value base, std::string_view key) {
    base.erase(std::string(key));
    return base;
}

// A complete request that passes both the reader and the rules. The displayed digest has to equal
// the ceremony's review digest, which is why both use the same text here; a case that changes one
// of them alone is refused.
Value approve_request() {
    return {{"action", "approve"},
            {"scope", approval_scope},
            {"peer", approval_peer},
            {"ceremony", approval_ceremony},
            {"displayedReviewDigest", approval_hex},
            {"confirmation", approval_confirm_phrase}};
}

// The ceremony goes under localCeremony in the exchange requests, not under ceremony as in the
// approval ones. The preview digest is bare hex, whereas the operation of a retry below carries
// the "sha256:" prefix.
Value prepare_request() {
    return {{"action", "prepare"},
            {"scope", approval_scope},
            {"peer", approval_peer},
            {"localCeremony", approval_ceremony},
            {"fileName", approval_file},
            {"previewDigest", approval_hex},
            {"confirmation", exchange_prepare_phrase}};
}

Value retry_request() {
    return {{"action", "retry_retained"},     {"scope", approval_scope},
            {"peer", approval_peer},          {"localCeremony", approval_ceremony},
            {"operation", approval_selector}, {"confirmation", exchange_retry_phrase}};
}

// Readable speaks of shape alone: the right keys, nesting and types for the action. A readable
// request may still hold values that the rules refuse.
struct ReaderCase {
    std::string name;
    Value value;
    bool readable;
};

TEST(ReplicaApprovalReaders, ApprovalRequestTakesExactlyTheActionsKeys) {
    // A request may also come as an array, with its values in the order of the record's members.
    // The approve array has six: action, scope, peer, ceremony, displayed digest and confirmation.
    // Its last two are just "d" and "p", and it is still readable, because digests and phrases are
    // not judged at this stage. Extra keys are refused at the top level and inside a scope or
    // ceremony alike, so adding a member to a request means changing the reader as well as the
    // page.
    const std::vector<ReaderCase> cases{
        {"list", {{"action", "list"}, {"scope", approval_scope}}, true},
        {"list with a peer",
         {{"action", "list"}, {"scope", approval_scope}, {"peer", approval_peer}},
         false},
        {"issue", {{"action", "issue"}, {"scope", approval_scope}, {"peer", approval_peer}}, true},
        {"issue without its peer", {{"action", "issue"}, {"scope", approval_scope}}, false},
        {"approve", approve_request(), true},
        {"approve in array form",
         Value::array({"approve", approval_scope, approval_peer, approval_ceremony, "d", "p"}),
         true},
        {"approve with a null confirmation", with(approve_request(), "confirmation", nullptr),
         false},
        {"cancel",
         {{"action", "cancel"},
          {"scope", approval_scope},
          {"ceremony", approval_ceremony},
          {"confirmation", approval_cancel_phrase}},
         true},
        {"no action", without(approve_request(), "action"), false},
        {"capitalised action", with(approve_request(), "action", "Approve"), false},
        {"action not a string", with(approve_request(), "action", 1), false},
        {"scope without its lane",
         {{"action", "list"}, {"scope", without(approval_scope, "runtimeNetworkLaneId")}},
         false},
        {"scope with an extra key",
         {{"action", "list"}, {"scope", with(approval_scope, "extra", "x")}},
         false},
        {"ceremony with an extra key",
         with(approve_request(), "ceremony", with(approval_ceremony, "extra", "x")), false},
        {"peer as a bare string", with(approve_request(), "peer", approval_hex), false},
        {"not a record", "list", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_approval_request(c.value).has_value(), c.readable) << c.name;
    }
    const auto approve = read_approval_request(approve_request()).value();
    EXPECT_EQ(approve.action, ApprovalAction::Approve);
    EXPECT_EQ(approve.scope.runtime_network_lane_id, "mainnet");
    EXPECT_EQ(approve.peer.peer_consent_id, approval_hex);
    EXPECT_EQ(approve.ceremony.review_digest, approval_hex);
    EXPECT_EQ(approve.confirmation, approval_confirm_phrase);
}

TEST(ReplicaApprovalReaders, ExchangeRequestTakesExactlyTheActionsKeys) {
    // The two listings are the actions here with an optional member. As arrays they may have two
    // values or three, and four are refused, while list_retained needs its three. A peer that is
    // given has to have the peer's shape, so a ceremony in its place makes the request unreadable
    // and is not ignored. Action words have one spelling, in lower case with underscores.
    const std::vector<ReaderCase> cases{
        {"list_files", {{"action", "list_files"}, {"scope", approval_scope}}, true},
        {"prepare_files", {{"action", "prepare_files"}, {"scope", approval_scope}}, true},
        // A listing may name its pairing, and only by its peer.
        {"list_files with a peer",
         {{"action", "list_files"}, {"scope", approval_scope}, {"peer", approval_peer}},
         true},
        {"prepare_files with a peer",
         {{"action", "prepare_files"}, {"scope", approval_scope}, {"peer", approval_peer}},
         true},
        {"list_files with a local ceremony",
         {{"action", "list_files"},
          {"scope", approval_scope},
          {"localCeremony", approval_ceremony}},
         false},
        {"list_files with a peer of another shape",
         {{"action", "list_files"}, {"scope", approval_scope}, {"peer", approval_ceremony}},
         false},
        {"list_files in array form", Value::array({"list_files", approval_scope}), true},
        {"list_files in array form with a peer",
         Value::array({"list_files", approval_scope, approval_peer}), true},
        {"list_files array one long",
         Value::array({"list_files", approval_scope, approval_peer, approval_peer}), false},
        {"the variant's type name", {{"action", "ListFiles"}, {"scope", approval_scope}}, false},
        {"hyphenated action", {{"action", "list-files"}, {"scope", approval_scope}}, false},
        {"prepare", prepare_request(), true},
        {"prepare without its preview digest", without(prepare_request(), "previewDigest"), false},
        {"retry", retry_request(), true},
        {"retry without its operation", without(retry_request(), "operation"), false},
        {"retry with a numeric operation", with(retry_request(), "operation", 7), false},
        {"local ceremony with an extra key",
         with(retry_request(), "localCeremony", with(approval_ceremony, "x", "y")), false},
        {"list_retained in array form",
         Value::array({"list_retained", approval_scope, approval_ceremony}), true},
        {"list_retained array one short", Value::array({"list_retained", approval_scope}), false},
        {"preview",
         {{"action", "preview_peer_approval"},
          {"scope", approval_scope},
          {"peer", approval_peer},
          {"localCeremony", approval_ceremony},
          {"fileName", approval_file}},
         true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_exchange_request(c.value).has_value(), c.readable) << c.name;
    }
    // The request has a peer member whether or not one was sent, so peer_given is what tells a
    // listing for one pairing from a listing without one. Code that uses the peer of a listing has
    // to look at the flag first.
    EXPECT_FALSE(read_exchange_request(Value{{"action", "list_files"}, {"scope", approval_scope}})
                     .value()
                     .peer_given);
    // One listing is in record form and the other in array form, as the flag has to be set by both
    // ways of reading.
    for (const Value& named :
         {Value{{"action", "list_files"}, {"scope", approval_scope}, {"peer", approval_peer}},
          Value::array({"prepare_files", approval_scope, approval_peer})}) {
        const auto listing = read_exchange_request(named).value();
        EXPECT_TRUE(listing.peer_given);
        EXPECT_EQ(listing.peer.peer_consent_id, approval_hex);
    }
    const auto prepare = read_exchange_request(prepare_request()).value();
    EXPECT_EQ(prepare.action, ExchangeAction::Prepare);
    EXPECT_EQ(prepare.local_ceremony.ceremony_id, approval_hex);
    EXPECT_EQ(prepare.file_name, approval_file);
    EXPECT_EQ(prepare.preview_digest, approval_hex);
}

// A complete selection with its seven keys. The account is one of them here, whereas approval and
// exchange calls carry it beside the request under the longer name expectedDeviceAccountId.
Value selection() {
    return {{"expectedDeviceAccount", "dacct_1"},
            {"runtimeFamilyId", "evm"},
            {"runtimeNetworkLaneId", "mainnet"},
            {"operation", approval_selector},
            {"descriptorDigest", approval_selector},
            {"manifestDigest", approval_selector},
            {"throughSequence", 5}};
}

TEST(ReplicaApprovalReaders, ReconstructionSelectionIsReadStrictly) {
    // The reader settles the type of the sequence and not its useful range. Zero and 2^64 - 1 are
    // both readable, though the validation further down refuses zero and whatever exceeds
    // safe_integer_max. A string, a fraction or a negative number is refused here and not
    // converted, so "5" does not become 5.
    const std::vector<ReaderCase> cases{
        {"complete", selection(), true},
        {"sequence zero", with(selection(), "throughSequence", 0), true},
        {"sequence 2^64 - 1", with(selection(), "throughSequence", UINT64_MAX), true},
        {"sequence as a string", with(selection(), "throughSequence", "5"), false},
        {"fractional sequence", with(selection(), "throughSequence", 1.5), false},
        {"negative sequence", with(selection(), "throughSequence", -1), false},
        {"an eighth key", with(selection(), "extra", 1), false},
        {"no manifest digest", without(selection(), "manifestDigest"), false},
        {"null operation", with(selection(), "operation", nullptr), false},
        // The account key is the one the panels send.
        {"account under the longer key",
         with(without(selection(), "expectedDeviceAccount"), "expectedDeviceAccountId", "d"),
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_reconstruction_selection(c.value).has_value(), c.readable) << c.name;
    }
    EXPECT_EQ(read_reconstruction_selection(selection())->expected_device_account, "dacct_1");
}

// The account stands apart from the request because it arrives as a separate argument, and the
// rules receive the two separately.
struct RuleCase {
    std::string name;
    Value request;
    std::string account;
    bool acceptable;
};

TEST(ReplicaApprovalRules, ApprovalValuesBeforeAnyCapture) {
    // This text has the right length and is still hex, so letter case is the one thing wrong with
    // it.
    const std::string upper(64, 'C');
    // The limits are tested on both sides: an account of 256 bytes passes and one of 257 does not,
    // and a family of 128 letters passes and one of 129 does not. The displayed digest case has 63
    // times "c" and then "d", which is well formed, so it fails just because it differs from the
    // ceremony's digest. Confirmations have to match in letter case and belong to their action:
    // the approve phrase does not confirm a cancel. The list case shows that members an action
    // does not carry are not judged.
    const std::vector<RuleCase> cases{
        {"approve", approve_request(), "dacct_1", true},
        {"account of 256 bytes", approve_request(), std::string(256, 'd'), true},
        {"account of 257 bytes", approve_request(), std::string(257, 'd'), false},
        {"empty account", approve_request(), "", false},
        {"capitalised role",
         with(approve_request(), "scope", with(approval_scope, "role", "Source")), "dacct_1",
         false},
        {"empty role", with(approve_request(), "scope", with(approval_scope, "role", "")),
         "dacct_1", false},
        {"family of 128 letters",
         with(approve_request(), "scope",
              with(approval_scope, "runtimeFamilyId", std::string(128, 'f'))),
         "dacct_1", true},
        {"family of 129 letters",
         with(approve_request(), "scope",
              with(approval_scope, "runtimeFamilyId", std::string(129, 'f'))),
         "dacct_1", false},
        {"family with a slash",
         with(approve_request(), "scope", with(approval_scope, "runtimeFamilyId", "ev/m")),
         "dacct_1", false},
        {"lower-case phrase", with(approve_request(), "confirmation", "approve read-only replica"),
         "dacct_1", false},
        {"displayed digest off by one",
         with(approve_request(), "displayedReviewDigest", approval_hex.substr(1) + "d"), "dacct_1",
         false},
        {"upper-case peer", with(approve_request(), "peer", Value{{"peerConsentId", upper}}),
         "dacct_1", false},
        {"63-character ceremony",
         with(approve_request(), "ceremony",
              with(approval_ceremony, "ceremonyId", approval_hex.substr(1))),
         "dacct_1", false},
        {"list without ceremonies or peer",
         {{"action", "list"}, {"scope", approval_scope}},
         "dacct_1",
         true},
        {"cancel with the approve phrase",
         {{"action", "cancel"},
          {"scope", approval_scope},
          {"ceremony", approval_ceremony},
          {"confirmation", approval_confirm_phrase}},
         "dacct_1",
         false},
        {"cancel",
         {{"action", "cancel"},
          {"scope", approval_scope},
          {"ceremony", approval_ceremony},
          {"confirmation", approval_cancel_phrase}},
         "dacct_1",
         true},
        {"issue with a 65-character peer",
         {{"action", "issue"},
          {"scope", approval_scope},
          {"peer", {{"peerConsentId", approval_hex + "c"}}}},
         "dacct_1",
         false},
    };
    for (const auto& c : cases) {
        const auto request = read_approval_request(c.request);
        // Stops the test if the reader refuses the request. Otherwise a case with a mistake in its
        // shape could pass for one that the rules had refused.
        ASSERT_TRUE(request) << c.name;
        EXPECT_EQ(approval_request_acceptable(*request, c.account), c.acceptable) << c.name;
    }
}

TEST(ReplicaApprovalRules, ExchangeValuesBeforeAnyCapture) {
    // The operation has to have the "sha256:" prefix and the preview digest must not, so each is
    // refused in the other's form. The hex part of a file name is tried at 31 and 33 digits around
    // the accepted 32. A listing without a peer is accepted, but one that names a peer in upper
    // case is refused, so the optional peer is judged once it is given.
    const std::vector<RuleCase> cases{
        {"prepare", prepare_request(), "dacct_1", true},
        {"retry", retry_request(), "dacct_1", true},
        {"list_files with an empty role",
         {{"action", "list_files"}, {"scope", with(approval_scope, "role", "")}},
         "dacct_1",
         false},
        {"list_files", {{"action", "list_files"}, {"scope", approval_scope}}, "dacct_1", true},
        {"list_files for a pairing",
         {{"action", "list_files"}, {"scope", approval_scope}, {"peer", approval_peer}},
         "dacct_1",
         true},
        {"list_files for an upper-case pairing",
         {{"action", "list_files"},
          {"scope", approval_scope},
          {"peer", {{"peerConsentId", std::string(64, 'A')}}}},
         "dacct_1",
         false},
        {"list_files for 257 bytes of account",
         {{"action", "list_files"}, {"scope", approval_scope}},
         std::string(257, 'd'),
         false},
        {"retry phrase in lower case",
         with(retry_request(), "confirmation", "retry retained replica preparation"), "dacct_1",
         false},
        {"retry operation without its prefix", with(retry_request(), "operation", approval_hex),
         "dacct_1", false},
        {"preview digest with a prefix",
         with(prepare_request(), "previewDigest", approval_selector), "dacct_1", false},
        {"file name with upper-case hex",
         with(prepare_request(), "fileName",
              "rpcf_" + std::string(32, 'E') + ".corvanthel-replica.json"),
         "dacct_1", false},
        {"file name with 31 hex digits",
         with(prepare_request(), "fileName",
              "rpcf_" + std::string(31, 'e') + ".corvanthel-replica.json"),
         "dacct_1", false},
        {"file name with 33 hex digits",
         with(prepare_request(), "fileName",
              "rpcf_" + std::string(33, 'e') + ".corvanthel-replica.json"),
         "dacct_1", false},
        {"file name with another suffix",
         with(prepare_request(), "fileName", "rpcf_" + std::string(32, 'e') + ".json"), "dacct_1",
         false},
        {"prepare with the approve phrase",
         with(prepare_request(), "confirmation", approval_confirm_phrase), "dacct_1", false},
        {"export with an upper-case ceremony digest",
         {{"action", "export_approval"},
          {"scope", approval_scope},
          {"peer", approval_peer},
          {"localCeremony", with(approval_ceremony, "reviewDigest", std::string(64, 'C'))}},
         "dacct_1",
         false},
    };
    for (const auto& c : cases) {
        const auto request = read_exchange_request(c.request);
        ASSERT_TRUE(request) << c.name;
        EXPECT_EQ(exchange_request_acceptable(*request, c.account), c.acceptable) << c.name;
    }
}

TEST(ReplicaApprovalRules, ReconstructionSelectionNamesTheFirstBrokenRule) {
    // An empty text stands for no error. The loop turns a valid result into the same empty text,
    // so both outcomes can be compared in one line.
    const std::string ok;
    // Three sentences cover the rules: one for digests, one for the scope, and one shared by the
    // account and the sequence. A sequence is valid from 1 up to and including safe_integer_max.
    // The last case breaks two rules at once, an operation one character too long and a sequence
    // of zero, and has to get the digest sentence. Reordering the checks would change which
    // sentence is reported.
    const std::vector<std::pair<Value, std::string>> cases{
        {selection(), ok},
        {with(selection(), "throughSequence", replica::safe_integer_max), ok},
        {with(selection(), "throughSequence", replica::safe_integer_max + 1),
         std::string(reconstruction_selection_invalid)},
        {with(selection(), "throughSequence", 0), std::string(reconstruction_selection_invalid)},
        {with(selection(), "expectedDeviceAccount", ""),
         std::string(reconstruction_selection_invalid)},
        {with(selection(), "expectedDeviceAccount", std::string(256, 'd')), ok},
        {with(selection(), "runtimeNetworkLaneId", "main/net"),
         std::string(reconstruction_scope_invalid)},
        {with(selection(), "runtimeFamilyId", std::string(129, 'f')),
         std::string(reconstruction_scope_invalid)},
        {with(selection(), "descriptorDigest", approval_hex),
         std::string(preparation_selector_invalid)},
        {with(selection(), "manifestDigest", "sha256:" + std::string(64, 'C')),
         std::string(preparation_selector_invalid)},
        // The digest rule is checked first.
        {with(with(selection(), "operation", approval_selector + "c"), "throughSequence", 0),
         std::string(preparation_selector_invalid)},
    };
    for (const auto& [value, expected] : cases) {
        const auto read = read_reconstruction_selection(value);
        ASSERT_TRUE(read) << value.dump();
        const auto valid = validate_reconstruction_selection(*read);
        EXPECT_EQ(valid ? std::string() : valid.error(), expected) << value.dump();
    }
}

// At the bridge a malformed request is the argument error, before the lock.
TEST(ReplicaApprovalReaders, AMalformedArgumentIsRefusedBeforeTheLock) {
    // The state, the host and the bindings are declared before the dispatcher that is built from
    // them, so they are destroyed after it. A single registration call supplies the three commands
    // used below.
    PendingState state;
    testing::RecordingHost host;
    CommandBindings bindings;
    register_replica_approval(bindings);
    Dispatcher dispatcher{bindings, state, host};
    // Sends one command and waits for its reply. The dispatch has to be taken even when the
    // arguments are malformed, because the error comes back through the reply. The callback refers
    // to a promise local to this call, so the wait has to finish before returning; a command that
    // did not reply would block the test here.
    auto run = [&](std::string command, Value arguments) {
        std::promise<CommandOutcome> replied;
        auto answer = replied.get_future();
        EXPECT_TRUE(dispatcher.dispatch(
            {command, std::move(arguments), {"main"}, [&](const CommandOutcome& o) {
                 replied.set_value(o);
             }}));
        return answer.get();
    };
    // With the lock held, a command that got as far as trying it could not go on. Getting the
    // argument error instead shows that the arguments are read first.
    std::unique_lock held(NATIVE_ACCOUNT_CEREMONY);
    // These calls fail in the readers and not in the rules: a list without its scope, an action
    // under a type's name, and a negative sequence. Values of a readable shape that merely break a
    // rule would not give the argument error.
    const std::vector<std::pair<std::string, Value>> calls{
        {"native_replica_approval",
         {{"request", {{"action", "list"}}}, {"expectedDeviceAccountId", "dacct_1"}}},
        {"native_replica_exchange",
         {{"request", {{"action", "ListFiles"}, {"scope", approval_scope}}},
          {"expectedDeviceAccountId", "dacct_1"}}},
        {"native_replica_reconstruction_review",
         {{"selection", with(selection(), "throughSequence", -1)}}},
    };
    for (const auto& [command, arguments] : calls) {
        const auto outcome = run(command, arguments);
        ASSERT_FALSE(outcome) << command;
        EXPECT_TRUE(outcome.error().starts_with("invalid args `"))
            << command << ": " << outcome.error();
        // The error has to name its command as well, so that a caller can tell which call was
        // malformed.
        EXPECT_NE(outcome.error().find(command), std::string::npos) << outcome.error();
    }
}

} // namespace
} // namespace corvanthel::app
