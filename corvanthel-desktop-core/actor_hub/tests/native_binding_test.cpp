/*
 * Tests how a host key is bound through the hub and how an interrupted binding is finished. The
 * client obtains a binding intent, the host key signs it, and consuming the result keeps a journal
 * in the credential store until the hub's answer settles the matter. Resuming works from that
 * journal, so the tests watch the stored text as closely as the returned value. The journal's own
 * rules, covering when it is valid, how it is decoded and how large it may be, are tested at the
 * end. The fixture's hub, key, store and host state are shared by these steps.
 */
#include "corvanthel/actor_hub/native_binding.hpp"

#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/foundation/encoding.hpp"

#include <gtest/gtest.h>

#include "hub_signing_intents.hpp"
#include "linked_hub.hpp"

namespace corvanthel {
namespace {

using Kind = DesktopCoreError::Kind;
using namespace std::chrono_literals;

constexpr std::string_view key_ref = "host-key-1";

// Member order matters here: hub_ and client_ are both made from linked_, so it has to be
// constructed first. host_ is filled in SetUp because it also needs the key and the linked
// context.
class NativeBinding : public ::testing::Test {
  protected:
    void SetUp() override {
        // A host that still waits for its binding: it has a public key but no key ref. The journal
        // tests rely on this state, since a host already marked ready is refused.
        host_ = NativeHostState{.contract = std::string(native_host_state_contract),
                                .principal_id = linked_.context.principal_id,
                                .actor_registration_id = linked_.context.actor_registration_id,
                                .app_instance_id = linked_.context.app_instance_id,
                                .device_id = "device-local-1",
                                .public_key = key_.public_key(),
                                .key_ref = std::nullopt,
                                .state = "binding_required"};
    }

    // The binding intent the hub issues for the host key, and its signed result.
    std::pair<LantroveSigningIntent, LantroveSigningResult> signed_binding() const {
        auto intent = client_.issue_public_key_binding(
            host_key_binding_request(host_, key_ref, key_.public_key()));
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and this
        // function has to return a pair.
        EXPECT_TRUE(intent) << intent.error().to_string();
        EXPECT_TRUE(host_.validate_binding_intent(*intent, key_ref));
        // Signed with the current time, because a journal is judged against the clock and its
        // decision may lie only slightly ahead of it.
        return {*intent, key_.sign(*intent, std::string(key_ref), now_text())};
    }

    // Puts together the same four parts that consume stores, so a test can compare the written
    // form of this journal with the stored text.
    NativeBindingJournal journal_of(const LantroveSigningIntent& intent,
                                    const LantroveSigningResult& result) const {
        return {std::string(native_binding_journal_contract), host_, intent, result};
    }

    std::expected<ConsumedSigningIntent, DesktopCoreError>
    consume(const LantroveSigningIntent& intent, const LantroveSigningResult& result) const {
        return client_.consume_native_binding(host_, intent, result, hub_.trusted_keys(),
                                              linked_.store);
    }

    // Passes neither host, intent nor result: those have to come from the stored journal. The
    // public key and key ref are given so that the journal can be checked against the key now in
    // use.
    std::expected<void, DesktopCoreError> resume() const {
        return client_.resume_native_binding(key_.public_key(), key_ref, hub_.trusted_keys(),
                                             linked_.store);
    }

    // An absent entry reads as nullopt, which lets tests use the result directly as the answer to
    // whether a journal is left.
    std::optional<std::string> stored() const {
        auto value =
            linked_.store.get(linked_.context.application_id, client_.native_binding_account());
        if (!value) {
            return std::nullopt;
        }
        return std::string(value->view());
    }

    static std::string now_text() {
        // Rounds down to whole seconds, so the decision time is not later than the clock it was
        // taken from: 12:00:00.9 becomes 12:00:00.
        return rfc3339::format_utc(std::chrono::floor<std::chrono::seconds>(current_instant()));
    }

    test::LinkedHub linked_;
    testing::HubSigningIntents hub_{linked_.services, linked_.context};
    test::HostKey key_;
    ActorBrokerClient client_ = linked_.client();
    NativeHostState host_;
};

TEST_F(NativeBinding, BindsTheHostKeyAndLeavesNoJournal) {
    auto [intent, result] = signed_binding();
    // Members of the binding request in ascending name order.
    const std::string body = hub_.binding_bodies().at(0);
    EXPECT_TRUE(body.starts_with(R"({"algorithm":"ECDSA_P256_SHA256_X963","chainNetworkId":)"));
    EXPECT_TRUE(body.ends_with(R"(,"securityLevel":"first_native_user_presence"})"));

    auto consumed = consume(intent, result);
    ASSERT_TRUE(consumed) << consumed.error().to_string();
    // Has to equal the host's own device id; a consumption that names another device is an error,
    // as the resume cases show.
    EXPECT_EQ(consumed->trusted_device_id, "device-local-1");
    EXPECT_EQ(hub_.consumed(), 1U);
    EXPECT_FALSE(stored());
    EXPECT_EQ(client_.native_binding_account(),
              "lantrove-native-binding-pending-v1:" + linked_.context.app_instance_id);
    auto pending = client_.has_pending_native_binding(linked_.store);
    ASSERT_TRUE(pending);
    EXPECT_FALSE(*pending);
}

TEST_F(NativeBinding, BindingRequestsTakeTheirSettingsFromTheEnvironment) {
    // The settings are read when a request is built, not once per process: after the variable is
    // unset below, the next request falls back to chain-testnet.
    linked_.env.set("CORVANTHEL_DESKTOP_DEVICE_LABEL", "Work laptop");
    linked_.env.set("CORVANTHEL_DESKTOP_CHAIN_NETWORK_ID", "chain-main");
    const auto software = software_key_binding_request("device-9", "soft-key", "p256:x963:k");
    EXPECT_EQ(software.device_label, "Work laptop");
    EXPECT_EQ(software.chain_network_id, "chain-main");
    EXPECT_EQ(software.security_level, "os_credential_store_software");
    // The host key's label is fixed.
    const auto host = host_key_binding_request(host_, key_ref, key_.public_key());
    EXPECT_EQ(host.device_label, "Corvanthel desktop");
    EXPECT_EQ(host.chain_network_id, "chain-main");
    linked_.env.unset("CORVANTHEL_DESKTOP_CHAIN_NETWORK_ID");
    EXPECT_EQ(host_key_binding_request(host_, key_ref, "k").chain_network_id, "chain-testnet");
}

TEST_F(NativeBinding, AnInterruptedConsumptionIsFinishedOnResume) {
    auto [intent, result] = signed_binding();
    // The hub answers the next consumption with 503 and then works again, which stands in for a
    // binding cut off after the journal was stored.
    hub_.fail_next_consumes(1);
    auto first = consume(intent, result);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().status(), 503);
    ASSERT_TRUE(stored());
    EXPECT_EQ(*stored(), *write_native_binding_journal(journal_of(intent, result)));
    EXPECT_TRUE(*client_.has_pending_native_binding(linked_.store));

    auto resumed = resume();
    ASSERT_TRUE(resumed) << resumed.error().to_string();
    // One and not two: the attempt that got the 503 does not count as consumed, and resuming sends
    // the same result again.
    EXPECT_EQ(hub_.consumed(), 1U);
    EXPECT_FALSE(stored());
}

TEST_F(NativeBinding, ResumeDropsOrKeepsTheJournalByTheHubsAnswer) {
    // The two flags are separate because resuming can succeed without binding anything. If the hub
    // has dropped (410) or cancelled the intent, there is nothing left to finish and the journal
    // goes. A 404, a changed intent or a wrong device settles nothing, so resuming fails and keeps
    // the journal.
    const struct {
        std::string name;
        std::function<void(testing::HubSigningIntents&, const std::string&)> script;
        bool succeeds;
        bool journal_kept;
    } cases[] = {
        {"the hub no longer has the intent (410)",
         [](auto& hub, const std::string& id) { hub.answer_reads(id, 410); }, true, false},
        {"the hub does not know the intent (404)",
         [](auto& hub, const std::string& id) { hub.answer_reads(id, 404); }, false, true},
        {"the hub withdrew the intent",
         [](auto& hub, const std::string& id) {
             hub.edit_intent(id, [](LantroveSigningIntent& i) { i.state = "cancelled"; });
         },
         true, false},
        {"the intent's signing text changed by one character",
         [](auto& hub, const std::string& id) {
             // Flips the lowest bit of the last character, for example '0' to '1', so the intent
             // keeps its id and length but is no longer the one that was signed.
             hub.edit_intent(id, [](LantroveSigningIntent& i) { i.nonce.back() ^= 1; });
         },
         false, true},
        {"the consumption names another trusted device",
         [](auto& hub, const std::string&) { hub.set_trusted_device("device-other"); }, false,
         true},
    };
    for (const auto& c : cases) {
        // Every row needs its own intent, because the scripts change the hub's answers for one
        // intent id.
        auto [intent, result] = signed_binding();
        hub_.fail_next_consumes(1);
        ASSERT_FALSE(consume(intent, result)) << c.name;
        ASSERT_TRUE(stored()) << c.name;
        c.script(hub_, intent.intent_id);
        auto resumed = resume();
        EXPECT_EQ(resumed.has_value(), c.succeeds) << c.name;
        EXPECT_EQ(stored().has_value(), c.journal_kept) << c.name;
        // The rows share one hub and one store. A journal kept by this row would make the next
        // row's consume fail as a different binding, and the trusted device would stay wrong. The
        // removal also has to succeed for rows whose journal is already gone.
        hub_.set_trusted_device("device-local-1");
        ASSERT_TRUE(
            linked_.store.remove(linked_.context.application_id, client_.native_binding_account()));
    }
}

TEST_F(NativeBinding, APendingJournalIsNeverReplacedByAnotherBinding) {
    auto [first_intent, first_result] = signed_binding();
    hub_.fail_next_consumes(1);
    ASSERT_FALSE(consume(first_intent, first_result));
    const auto pending = stored();
    ASSERT_TRUE(pending);

    // A second intent for the same host and key, so its journal text differs from the pending one
    // although both belong to this app instance's single account.
    auto [second_intent, second_result] = signed_binding();
    auto other = consume(second_intent, second_result);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind(), Kind::InvalidSigningIntent);
    // The refusal must leave the first journal untouched, or the interrupted binding could no
    // longer be resumed.
    EXPECT_EQ(stored(), pending);

    // The same binding again proceeds: the stored text is identical.
    auto again = consume(first_intent, first_result);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_FALSE(stored());
}

TEST_F(NativeBinding, AJournalIsJudgedWhenItsResultWasDecided) {
    auto [intent, result] = signed_binding();
    const auto keys = hub_.trusted_keys();
    const auto decided = rfc3339::parse(result.decided_at)->instant;
    // Takes the time as an argument, so the limits below can be tested to the second without
    // waiting.
    const auto judge = [&](const NativeBindingJournal& journal, rfc3339::Instant now) {
        return journal.validate(linked_.context, key_.public_key(), key_ref, keys, now);
    };
    const auto at = [&](rfc3339::Instant when) {
        auto changed = result;
        changed.decided_at = rfc3339::format_utc(when);
        // Re-signing is not needed: the signature covers the intent only.
        return journal_of(intent, changed);
    };
    const auto journal = journal_of(intent, result);
    EXPECT_TRUE(judge(journal, decided));
    // A decision may lie up to 30 seconds ahead of the judging clock, which tolerates small clock
    // differences; 31 is the first whole second refused.
    EXPECT_TRUE(judge(at(decided + 30s), decided)) << "30 s ahead is allowed";
    EXPECT_FALSE(judge(at(decided + 31s), decided)) << "31 s ahead is refused";
    // The intent is measured against the time of the decision, not the time of judging. Otherwise
    // a binding interrupted for an hour could not be resumed.
    EXPECT_TRUE(judge(journal, decided + 1h)) << "an intent that lapsed since still counts";

    // Each copy below departs from a journal that was just accepted. The one with another key ref
    // is also marked ready, so that it describes a host already bound to that key.
    auto revoked = journal;
    revoked.host.state = "revoked";
    auto other_ref = journal;
    other_ref.host.key_ref = "host-key-2";
    other_ref.host.state = "ready";
    auto ready = journal;
    ready.host.key_ref = std::string(key_ref);
    ready.host.state = "ready";
    auto other_contract = journal;
    other_contract.contract = "corvanthel.lantrove.native-binding-journal.v2";
    auto denied = journal;
    denied.result.outcome = "denied";
    auto other_hash = journal;
    other_hash.result.intent_hash = std::string(64, '0');
    auto other_signature = journal;
    // Signs a fresh intent with the same payload hash, then puts back the first intent's id and
    // hash. Those comparisons now agree, which leaves the signature itself to reveal that another
    // intent was signed.
    other_signature.result = key_.sign(
        hub_.fresh_intent("public_key_binding", std::string(key_ref), intent.payload_hash.value),
        std::string(key_ref), result.decided_at);
    other_signature.result.intent_id = intent.intent_id;
    other_signature.result.intent_hash = result.intent_hash;
    auto other_host = journal;
    other_host.host.app_instance_id = "desktop-instance-0002";
    const struct {
        std::string name;
        NativeBindingJournal journal;
    } refused[] = {
        {"a revoked host", revoked},
        {"a host bound to another key ref", other_ref},
        {"a host already ready", ready},
        {"another journal contract", other_contract},
        {"a denied result", denied},
        {"a result for another intent hash", other_hash},
        {"a signature over another intent", other_signature},
        {"another app instance's host", other_host},
    };
    for (const auto& c : refused) {
        auto judged = judge(c.journal, decided);
        ASSERT_FALSE(judged) << c.name;
        EXPECT_EQ(judged.error().kind(), Kind::InvalidSigningIntent) << c.name;
    }

    // Drops the ten characters of "p256:x963:" to get the bare encoded point. Both the missing
    // prefix and the missing padding must be refused, so one key has one accepted spelling. The
    // test needs a key whose encoding ends in '=': without it, find gives npos, nothing is cut,
    // and the second spelling would be the valid key.
    const std::string point = key_.public_key().substr(10);
    const std::string unpadded = point.substr(0, point.find('='));
    for (const std::string& public_key : {point, "p256:x963:" + unpadded}) {
        auto judged = journal.validate(linked_.context, public_key, key_ref, keys, decided);
        EXPECT_FALSE(judged) << public_key;
    }
}

TEST_F(NativeBinding, TheJournalReadsBackAndIsBounded) {
    auto [intent, result] = signed_binding();
    const auto journal = journal_of(intent, result);
    const auto text = *write_native_binding_journal(journal);
    EXPECT_TRUE(text.starts_with(
        R"({"contract":"corvanthel.lantrove.native-binding-journal.v1","host":{"contract":)"));
    EXPECT_EQ(NativeBindingJournal::decode(text), journal);
    // Whitespace around the object is accepted, unlike the trailing "x" refused further down.
    EXPECT_EQ(NativeBindingJournal::decode(" " + text + "\n"), journal);

    const auto value = json::Value::parse(text);
    // The decoder also takes the four members as an array, by position: contract, host, intent,
    // result. Reordering the journal's members would break this form.
    const auto as_array =
        json::Value::array({value["contract"], value["host"], value["intent"], value["result"]});
    EXPECT_EQ(NativeBindingJournal::decode(as_array.dump()), journal);

    auto padded = text;
    // Inserts spaces before the closing brace, so the text stays valid JSON while its size is set
    // exactly. A text of 2,000 bytes would get 30,768 spaces and reach 32,768, the largest size
    // accepted; one more space is refused.
    padded.insert(padded.size() - 1, std::string(32'768 - text.size(), ' '));
    ASSERT_EQ(padded.size(), 32'768U);
    EXPECT_TRUE(NativeBindingJournal::decode(padded));
    padded.insert(padded.size() - 1, " ");
    EXPECT_FALSE(NativeBindingJournal::decode(padded));

    // Cutting off the last character removes the closing brace, so the added member lands inside
    // the object. An unknown member and a repeated one are both refused, as are a short array and
    // a bare string.
    const std::string refused[] = {
        text + "x",
        text.substr(0, text.size() - 1) + R"(,"extra":1})",
        text.substr(0, text.size() - 1) + R"(,"contract":"again"})",
        "[1,2]",
        "\"journal\"",
    };
    for (const auto& bad : refused) {
        auto decoded = NativeBindingJournal::decode(bad);
        ASSERT_FALSE(decoded) << bad;
        EXPECT_EQ(decoded.error().kind(), Kind::InvalidSigningIntent);
    }
}

TEST_F(NativeBinding, AnOversizedJournalIsNeitherStoredNorSent) {
    // Built by hand because the intent needs an oversized summary. The payload hash starts empty
    // and is filled in below.
    auto intent = hub_.fresh_intent("public_key_binding", std::string(key_ref), "");
    // The binding digest the host state expects, then a summary too long to keep.
    const json::Value binding{{"actorRegistrationRef", host_.actor_registration_id},
                              {"appInstanceId", host_.app_instance_id},
                              {"deviceId", host_.device_id},
                              {"keyAlgorithm", "ECDSA_P256_SHA256_X963"},
                              {"keyClass", "device_manager"},
                              {"keyRef", std::string(key_ref)},
                              {"publicKey", host_.public_key}};
    // The expected hash is the lower-case hex SHA-256 of the compact binding object, so each value
    // above must match the host state and key ref exactly.
    intent.payload_hash.value =
        encoding::hex_encode_lower(crypto::sha256(*json::write_compact(binding)));
    // The summary's 33,000 characters alone exceed the journal limit of 32,768 bytes.
    intent.human_summary.effect = std::string(33'000, 'e');
    // Comes after the hash and summary are set, so the record that is attested and issued is the
    // final one.
    hub_.attest(intent);
    hub_.issue(intent);
    const auto result = key_.sign(intent, std::string(key_ref), now_text());
    // Shows that the journal is valid in every respect validate checks, so the refusal below comes
    // from its size.
    ASSERT_TRUE(journal_of(intent, result)
                    .validate(linked_.context, key_.public_key(), key_ref, hub_.trusted_keys(),
                              current_instant()));
    auto consumed = consume(intent, result);
    ASSERT_FALSE(consumed);
    EXPECT_EQ(consumed.error().kind(), Kind::InvalidSigningIntent);
    EXPECT_FALSE(stored());
    // No consumption may be sent for a journal that cannot be kept, since an interruption would
    // then leave nothing to resume from.
    EXPECT_TRUE(hub_.consume_bodies().empty());
}

} // namespace
} // namespace corvanthel
