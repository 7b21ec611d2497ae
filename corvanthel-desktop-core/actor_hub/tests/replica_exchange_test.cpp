/*
 * Drives the client's replica enrollment exchanges against a fake hub: binding, issue, prepare,
 * receipt and manifest. TestModel reads the answers, TestPreparation holds the reserved local
 * side, and SlowProofs supplies, delays or replaces the proof a request carries. A call passes its
 * local checks, obtains a proof, sends, bounds the answer, looks at the status and only then hands
 * the text to one of the doubles. These check little and some count their calls, so a refusal they
 * do not make themselves must come from the exchange or the hub.
 */
#include "corvanthel/actor_hub/replica_exchange.hpp"

#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/replica_enrollment/replica_json.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "hub_replica_enrollment.hpp"
#include "linked_hub.hpp"

namespace corvanthel {
namespace {

using json::Value;
using Kind = DesktopCoreError::Kind;
using namespace std::chrono_literals;

constexpr std::string_view proposal_contract = "corvanthel.lantrove.replica-enrollment-proposal.v1";

DesktopCoreError contract_error(std::string text) {
    return DesktopCoreError::invalid_actor_hub_contract(std::move(text));
}

// Syntax errors become contract errors here, which is how the blank answer in a later test gets
// its kind.
std::expected<Value, DesktopCoreError> parse(std::string_view answer) {
    auto value = json::parse(answer);
    if (!value) {
        return std::unexpected(contract_error(value.error().message));
    }
    return std::move(*value);
}

// The model's readers over the fake hub's answers: strict enough to show
// what the exchanges hand them.
class TestModel final : public ReplicaEnrollmentModel {
  public:
    // Accepts everything, so no refusal in these tests comes from here.
    std::expected<void, DesktopCoreError>
    validate_expectation(const ReplicaBindingExpectation&) const override {
        return {};
    }
    // Hands back the digests the proposal states without recomputing them, leaving any comparison
    // with the binding to the caller. A missing member reads as an empty string.
    std::expected<ReplicaProposalDigests, DesktopCoreError>
    parse_proposal(std::string_view text, rfc3339::Instant) const override {
        auto value = parse(text);
        if (!value || value->value("contract", "") != proposal_contract) {
            return std::unexpected(contract_error("not a proposal"));
        }
        return ReplicaProposalDigests{value->value("sourceBindingDigest", ""),
                                      value->value("targetBindingDigest", "")};
    }
    std::expected<std::string, DesktopCoreError>
    binding_digest(const ReplicaEnrollmentBinding& binding, std::string_view role) const override {
        // The role goes into the hash, so one binding has different digests as source and as
        // target. The newlines keep the parts apart: without them "ab" and "c" would hash like "a"
        // and "bc".
        return sha256_reference(std::string(role) + "\n" + binding.actor_ref + "\n" +
                                binding.replica_signing_key);
    }
    std::expected<ReplicaEnrollmentBinding, DesktopCoreError>
    verify_binding_assertion(std::string_view answer, const ReplicaBindingExpectation& expectation,
                             std::string_view role, std::string_view challenge,
                             rfc3339::Instant) const override {
        auto value = parse(answer);
        if (!value) {
            return std::unexpected(value.error());
        }
        // A missing binding reads as an empty object, whose fields come out empty and then fail
        // the origin comparison below instead of throwing.
        const Value b = value->value("binding", Value::object());
        // Filled by position, so this order has to follow the declaration of the struct. The last
        // member is optional, and a missing one becomes an empty string, not nullopt.
        ReplicaEnrollmentBinding binding{b.value("actorRef", ""),
                                         b.value("origin", ""),
                                         b.value("principalId", ""),
                                         b.value("controllerKey", ""),
                                         b.value("actorKeyId", ""),
                                         b.value("actorPublicKey", ""),
                                         b.value("actorRegistrationRef", ""),
                                         b.value("appInstanceId", ""),
                                         b.value("keyRef", ""),
                                         b.value("runtimeFamilyId", ""),
                                         b.value("runtimeNetworkLaneId", ""),
                                         b.value("replicaSigningKey", ""),
                                         b.value("replicaRecipientKeySpki", "")};
        // The challenge ties the answer to this very request: an assertion made for an earlier one
        // carries another challenge.
        if (value->value("challenge", "") != challenge || value->value("role", "") != role ||
            binding.origin != expectation.origin ||
            binding.app_instance_id != expectation.app_instance_id) {
            return std::unexpected(DesktopCoreError(Kind::InvalidSigningIntent));
        }
        return binding;
    }
    std::expected<ReplicaEnrollmentReview, DesktopCoreError>
    prepare_enrollment(std::string_view answer, const ReplicaEnrollmentBinding&,
                       rfc3339::Instant) const override {
        auto value = parse(answer);
        if (!value) {
            return std::unexpected(value.error());
        }
        ReplicaEnrollmentReview review;
        // Copies the answer's proposal and role without judging them, so that the exchange can
        // compare both with what it sent.
        review.request = Value{{"proposal", value->value("proposal", Value())},
                               {"role", value->value("role", "")}};
        return review;
    }
    std::expected<ReconstructionReview, DesktopCoreError>
    reconstruction_review(std::string_view answer, std::string_view descriptor_digest,
                          std::string_view, const ReplicaEnrollmentBinding&,
                          const ReplicaEnrollmentBinding&) const override {
        auto value = parse(answer);
        // For an unreadable answer manifest is null, and asking null for a member would throw; the
        // test of value below stops before that.
        const Value manifest = value ? value->value("manifest", Value::object()) : Value();
        if (!value || manifest.value("descriptorDigest", "") != descriptor_digest) {
            return std::unexpected(contract_error("not the requested manifest"));
        }
        ReconstructionReview review;
        // Reported as the hub gave it, or zero if missing; comparing it with the requested
        // sequence is left to the exchange.
        review.checkpoint_sequence =
            manifest.value("through", Value::object()).value("sequence", 0ULL);
        return review;
    }
};

// A retained preparation whose peer consent lapses at a given time, and whose
// bindings may change after some reads.
class TestPreparation final : public ReservedPreparation, public PreparationLookup {
  public:
    std::expected<json::Value, DesktopCoreError> request(const ReplicaEnrollmentBinding&,
                                                         const ActorAppContext&,
                                                         rfc3339::Instant now) const override {
        // The lapse instant itself counts as lapsed. The outcome depends on the time passed in, so
        // a second call with a later time can give a different answer.
        if (lapses_at && now >= *lapses_at) {
            return std::unexpected(DesktopCoreError(Kind::InvalidSigningIntent));
        }
        return body;
    }
    std::expected<LocalPreparationObservation, DesktopCoreError>
    observe(std::string_view answer, const ReplicaEnrollmentBinding&, const ActorAppContext&,
            rfc3339::Instant) const override {
        // Takes any text, blanks included, and records that it was reached and with how many
        // bytes. The counters are mutable because the interface is const.
        ++observed;
        observed_size = answer.size();
        return LocalPreparationObservation{"prepared", Value(std::string(answer))};
    }
    std::expected<std::pair<ReplicaEnrollmentBinding, ReplicaEnrollmentBinding>, DesktopCoreError>
    reconstruction_bindings(const ReplicaEnrollmentBinding&, const ActorAppContext&,
                            rfc3339::Instant) const override {
        // The change is made to a copy and starts after stable_reads reads: with 2, the first two
        // calls agree and the third returns another actor_ref.
        auto pair = bindings;
        if (++binding_reads > stable_reads) {
            pair.first.actor_ref += "-changed";
        }
        return pair;
    }

    Value body = Value{{"contract", "corvanthel.lantrove.replica-native-prepare.v1"}};
    std::optional<rfc3339::Instant> lapses_at;
    std::pair<ReplicaEnrollmentBinding, ReplicaEnrollmentBinding> bindings;
    int stable_reads = 1'000;
    mutable int binding_reads = 0;
    mutable int observed = 0;
    mutable std::size_t observed_size = 0;
};

// The linked proofs, slowed down or replaced, counting what they were asked.
class SlowProofs final : public DesktopLantroveGatewayProofProvider {
  public:
    SlowProofs(std::shared_ptr<const DesktopLantroveGatewayProofProvider> inner,
               std::chrono::milliseconds delay, std::optional<std::string> fixed = {})
        : inner_(std::move(inner)), delay_(delay), fixed_(std::move(fixed)) {}
    std::expected<std::string, DesktopCoreError>
    proof_header(std::string_view method, std::string_view path,
                 std::string_view body) const override {
        // Counted before the delay and before any fixed reply, so asked tells whether a proof was
        // wanted at all.
        ++asked;
        // Blocks the calling thread, so real time passes in the middle of an exchange.
        std::this_thread::sleep_for(delay_);
        if (fixed_) {
            return *fixed_;
        }
        return inner_->proof_header(method, path, body);
    }
    std::expected<FirstNativeLantroveHostChallengeAuthorization, DesktopCoreError>
    first_native_lantrove_host_challenge_authorization(std::string_view, const ActorAppContext&,
                                                       const FirstNativeLantroveHostKey&,
                                                       rfc3339::Instant) const override {
        return std::unexpected(DesktopCoreError(Kind::InvalidHostActivation));
    }
    mutable std::atomic<int> asked{0};

  private:
    std::shared_ptr<const DesktopLantroveGatewayProofProvider> inner_;
    std::chrono::milliseconds delay_;
    std::optional<std::string> fixed_;
};

rfc3339::Instant at(const char* text) {
    return rfc3339::parse(text)->instant;
}

// Rounds down, so 12:00:00.900 gives the second of 12:00:00.
std::int64_t unix_at(const char* text) {
    return std::chrono::floor<std::chrono::seconds>(at(text)).time_since_epoch().count();
}

class ReplicaExchange : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto& c = linked_.context;
        // The origin is taken from the running fake hub and the ids from the linked context, since
        // the client compares them with its own.
        binding_ = {.actor_ref = "actor:one",
                    .origin = linked_.services.hub_url().serialize_origin(),
                    .principal_id = c.principal_id,
                    .controller_key = "controller-key",
                    .actor_key_id = "actor-key-1",
                    .actor_public_key = "actor-public-key",
                    .actor_registration_ref = c.actor_registration_id,
                    .app_instance_id = c.app_instance_id,
                    .key_ref = "replica-key-1",
                    .runtime_family_id = "family-1",
                    .runtime_network_lane_id = "lane-1",
                    .replica_signing_key = "replica-signing-key",
                    .replica_recipient_key_spki = "spki"};
        hub_ = std::make_unique<testing::HubReplicaEnrollment>(linked_.services, binding_);
        preparation_.bindings = {binding_, binding_};
    }

    ReplicaBindingExpectation expectation() const {
        return {.actor_ref = binding_.actor_ref,
                .origin = binding_.origin,
                .principal_id = binding_.principal_id,
                .controller_key = binding_.controller_key,
                .actor_key_id = binding_.actor_key_id,
                .actor_public_key = binding_.actor_public_key,
                .actor_registration_ref = binding_.actor_registration_ref,
                .app_instance_id = binding_.app_instance_id,
                .key_ref = binding_.key_ref,
                .runtime_family_id = "family-1",
                .runtime_network_lane_id = "lane-1"};
    }

    // A proposal naming this binding as its source, live from 12:00:00 to 12:05:00.
    Value proposal() const {
        // Times are whole Unix seconds. The source digest is computed by the model, so it fits
        // binding_; the target digest belongs to no binding, which suffices as these tests issue
        // for the source role.
        return Value{
            {"contract", proposal_contract},
            {"enrollmentId", "enr_replica_1"},
            {"source",
             {{"actorRef", binding_.actor_ref},
              {"origin", binding_.origin},
              {"principalId", binding_.principal_id},
              {"controllerKey", binding_.controller_key},
              {"signingKey", binding_.replica_signing_key}}},
            {"target", Value::object()},
            {"sourceBindingDigest", *model_.binding_digest(binding_, "source")},
            {"targetBindingDigest", "sha256:" + std::string(64, '0')},
            {"recipientKeySpki", "spki"},
            {"stores", Value::array({"documents"})},
            {"issuedAt", unix_at("2026-03-01T12:00:00Z")},
            {"expiresAt", unix_at("2026-03-01T12:05:00Z")},
            {"mode", "read-only-mirror"},
        };
    }

    std::expected<ReplicaEnrollmentReview, DesktopCoreError>
    issue(const Value& proposal, rfc3339::Instant now = at("2026-03-01T12:00:00.900Z"),
          std::string_view role = "source") const {
        return linked_.client().issue_replica_enrollment(model_, proposal, role, "family-1",
                                                         "lane-1", binding_, now);
    }

    std::expected<ReconstructionReview, DesktopCoreError>
    reconstruct(std::uint64_t through, std::string_view descriptor = {},
                std::optional<Url> base = {}) const {
        const std::string digest = "sha256:" + std::string(64, 'a');
        // An empty descriptor falls back to the default digest, so a caller may vary the sequence
        // alone.
        return linked_.client({}, base).exchange_reconstruction_review(
            model_, preparation_, binding_, descriptor.empty() ? digest : descriptor, digest,
            through, current_instant());
    }

    // hub_ is built on linked_.services, so linked_ is declared first and destroyed last.
    test::LinkedHub linked_;
    ReplicaEnrollmentBinding binding_;
    std::unique_ptr<testing::HubReplicaEnrollment> hub_;
    TestModel model_;
    TestPreparation preparation_;
};

TEST_F(ReplicaExchange, TheBindingExchangeSendsAFreshChallengeAndVerifiesTheAssertion) {
    auto verified = linked_.client().exchange_replica_binding(model_, "source", expectation(),
                                                              current_instant());
    ASSERT_TRUE(verified) << verified.error().to_string();
    EXPECT_EQ(*verified, binding_);
    const auto body = hub_->bodies(std::string(replica_binding_path)).at(0);
    const auto sent = Value::parse(body);
    const std::string challenge = sent.at("challenge");
    // Thirty-two bytes in padded Base64 take 44 characters and end in a single =.
    EXPECT_EQ(challenge.size(), 44U);
    EXPECT_EQ(challenge.back(), '=');
    // Objects are written with names in order, so comparing the dumps fixes the body byte for
    // byte. The audience is the app instance.
    const Value expected{{"audience", binding_.app_instance_id},
                         {"challenge", challenge},
                         {"contract", "corvanthel.lantrove.replica-binding-request.v1"},
                         {"role", "source"},
                         {"runtimeFamilyId", "family-1"},
                         {"runtimeNetworkLaneId", "lane-1"}};
    EXPECT_EQ(body, expected.dump());

    // Roles are matched exactly: a capital, a trailing blank or nothing at all is refused, and the
    // count below shows that nothing was sent.
    for (std::string_view role : {"Source", "target ", ""}) {
        auto refused = linked_.client().exchange_replica_binding(model_, role, expectation(),
                                                                 current_instant());
        ASSERT_FALSE(refused) << role;
        EXPECT_EQ(refused.error().kind(), Kind::InvalidSigningIntent);
    }
    EXPECT_EQ(hub_->bodies(std::string(replica_binding_path)).size(), 1U);
}

TEST_F(ReplicaExchange, TheIssueIsJudgedInWholeSecondsOfTheCallersClock) {
    const auto with = [&](const char* member, Value value) {
        Value p = proposal();
        p[member] = std::move(value);
        return p;
    };
    // The clock reads 12:00:00.900 and is taken as 12:00:00. Issue at :01 is therefore in the
    // future though only 100 ms away, and expiry at :00 is over, as it must be later than the
    // current second. 1772366400 is 12:00:00 that day, so the fraction and string rows fail on
    // type, not on time. The row beyond 64 bits holds 2^63, one above the largest signed value.
    const struct {
        std::string name;
        Value proposal;
        bool issued;
    } cases[] = {
        {"issued in the current second", proposal(), true},
        {"issued in the next second", with("issuedAt", unix_at("2026-03-01T12:00:01Z")), false},
        {"expiring in the current second", with("expiresAt", unix_at("2026-03-01T12:00:00Z")),
         false},
        {"expiring in the next second", with("expiresAt", unix_at("2026-03-01T12:00:01Z")), true},
        {"issued as a fraction", with("issuedAt", 1772366400.5), false},
        {"issued as a string", with("issuedAt", "1772366400"), false},
        {"issued beyond 64 bits", with("issuedAt", 9'223'372'036'854'775'808ULL), false},
        {"without an expiry",
         [&] {
             Value p = proposal();
             p.erase("expiresAt");
             return p;
         }(),
         false},
        {"naming another signing key",
         [&] {
             // The source digest is left as it was, so this is caught by comparing the named key
             // with the binding.
             Value p = proposal();
             p["source"]["signingKey"] = "other-key";
             return p;
         }(),
         false},
    };
    for (const auto& c : cases) {
        auto review = issue(c.proposal);
        EXPECT_EQ(review.has_value(), c.issued) << c.name;
        if (!review) {
            EXPECT_EQ(review.error().kind(), Kind::InvalidSigningIntent) << c.name;
        }
    }
    // These are the two accepted rows; the refused ones never reached the hub.
    EXPECT_EQ(hub_->bodies(std::string(replica_issue_path)).size(), 2U);
}

TEST_F(ReplicaExchange, OnlyTheExactSuccessStatusIsAccepted) {
    ASSERT_TRUE(issue(proposal()));
    // Prepare accepts 200, but issue does not, even though it is a success code. The rejection
    // message quotes the body with its surrounding blanks trimmed.
    hub_->edit(std::string(replica_issue_path), [](int& status, Value&, std::string& raw) {
        status = 200;
        raw = "  already issued \n";
    });
    auto issued = issue(proposal());
    ASSERT_FALSE(issued);
    EXPECT_EQ(issued.error().to_string(),
              "actor-hub rejected the request (200 OK): already issued");

    // Preparing is the reverse case: it wants 200, and 201 is refused before observe sees the
    // answer.
    hub_->edit(std::string(replica_prepare_path),
               [](int& status, Value&, std::string&) { status = 201; });
    auto prepared =
        linked_.client().prepare_replica_enrollment(preparation_, binding_, current_instant());
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().kind(), Kind::ActorHubRejected);
    EXPECT_EQ(prepared.error().status(), 201);
    EXPECT_EQ(preparation_.observed, 0);
}

TEST_F(ReplicaExchange, AnIssuedIntentCanBeReadWhilePending) {
    ASSERT_TRUE(issue(proposal()));
    auto read = linked_.client().signing_intent(hub_->intent_id(1));
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->operation_kind, "replica_enrollment");
    EXPECT_EQ(read->state, "pending");
    EXPECT_EQ(read->requested_key_ref, binding_.key_ref);
    const auto sent = Value::parse(hub_->bodies(std::string(replica_issue_path)).at(0));
    // The payload hash is rebuilt from the proposal as it was sent, with the role and app instance
    // added, so the intent on the hub covers exactly this request.
    EXPECT_EQ(
        read->payload_hash.value,
        replica::digest(Value{{"contract", "corvanthel.lantrove.replica-enrollment-payload.v1"},
                              {"proposal", sent.at("proposal")},
                              {"role", "source"},
                              {"appInstanceId", binding_.app_instance_id}}));
    // Only one issue was made, so a second id names nothing.
    EXPECT_FALSE(linked_.client().signing_intent(hub_->intent_id(2)));
}

TEST_F(ReplicaExchange, AnIssuedIntentMustEchoTheProposalAndRole) {
    const struct {
        std::string name;
        std::function<void(Value&)> edit;
    } cases[] = {
        {"other stores", [](Value& a) { a["proposal"]["stores"] = Value::array({"photos"}); }},
        {"another role", [](Value& a) { a["role"] = "target"; }},
    };
    // Both answers are well formed and keep the success status, so only the comparison with the
    // request can refuse them.
    for (const auto& c : cases) {
        hub_->edit(std::string(replica_issue_path),
                   [&](int&, Value& answer, std::string&) { c.edit(answer); });
        auto issued = issue(proposal());
        ASSERT_FALSE(issued) << c.name;
        EXPECT_EQ(issued.error().kind(), Kind::InvalidSigningIntent) << c.name;
    }
    // A blank answer passes the status check and fails in the model's parser, hence the other
    // error kind.
    hub_->edit(std::string(replica_issue_path), [](int&, Value&, std::string& raw) { raw = " "; });
    auto empty = issue(proposal());
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind(), Kind::InvalidActorHubContract) << "the reader refuses it";
}

TEST_F(ReplicaExchange, AnswersAreBoundedBeforeTheirStatusIsLookedAt) {
    const std::string path(replica_receipt_path);
    const auto receipt = [&] {
        return linked_.client().replica_preparation_receipt(preparation_, binding_,
                                                            current_instant());
    };
    auto& server = linked_.services.hub_server();
    // The limit is 32,768 bytes. Here the declared length alone exceeds it; the real body has two
    // bytes.
    server.shaped("POST", path, {.declared_length = 32'769, .pieces = {"{}"}});
    auto declared = receipt();
    ASSERT_FALSE(declared);
    EXPECT_EQ(declared.error().kind(), Kind::InvalidSigningIntent);

    // Exactly at the limit is accepted, and all of it reaches observe.
    server.shaped("POST", path, {.pieces = {std::string(32'768, ' ')}});
    auto exact = receipt();
    ASSERT_TRUE(exact) << exact.error().to_string();
    EXPECT_EQ(preparation_.observed_size, 32'768U);

    // The pieces add up to 30,000 + 2,769 = 32,769, one too many, though each alone would fit.
    server.shaped("POST", path, {.pieces = {std::string(30'000, ' '), std::string(2'769, ' ')}});
    auto grown = receipt();
    ASSERT_FALSE(grown);
    EXPECT_EQ(grown.error().kind(), Kind::InvalidSigningIntent);

    // With a status of 500 the size still decides, so the oversized body does not end up in a
    // rejection message.
    server.shaped("POST", path, {.status = 500, .pieces = {std::string(40'000, 'x')}});
    auto refused = receipt();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::InvalidSigningIntent) << "not the rejection text";
}

TEST_F(ReplicaExchange, RequestBodiesAreBoundedBeforeAnyProof) {
    const auto padded = [](std::size_t size) {
        Value body{{"contract", "corvanthel.lantrove.replica-native-prepare.v1"}, {"pad", ""}};
        // The body is measured with an empty pad first; each p adds one byte, as it needs no
        // escaping. size must not be below that base, or the subtraction wraps round.
        const std::size_t base = body.dump().size();
        body["pad"] = std::string(size - base, 'p');
        return body;
    };
    auto proofs = std::make_shared<SlowProofs>(linked_.proofs(), 0ms);
    const auto client = linked_.client_with(proofs);

    // The hub refuses a body that proves no pair; only the sizes matter here.
    hub_->edit(std::string(replica_prepare_path),
               [](int& status, Value&, std::string&) { status = 200; });
    preparation_.body = padded(131'072);
    auto sent = client.prepare_replica_enrollment(preparation_, binding_, current_instant());
    ASSERT_TRUE(sent) << sent.error().to_string();
    EXPECT_EQ(hub_->bodies(std::string(replica_prepare_path)).at(0).size(), 131'072U);

    // From here on the count must stand still: an oversized body is refused before a proof is
    // requested.
    const int asked = proofs->asked;
    preparation_.body = padded(131'073);
    auto too_large = client.prepare_replica_enrollment(preparation_, binding_, current_instant());
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().kind(), Kind::InvalidBrokerActivation);
    // This size would pass for prepare, which accepted 131,072 bytes above, but it is too large
    // for a receipt request.
    preparation_.body = padded(32'769);
    auto receipt = client.replica_preparation_receipt(preparation_, binding_, current_instant());
    ASSERT_FALSE(receipt);
    EXPECT_EQ(receipt.error().kind(), Kind::InvalidBrokerActivation);
    EXPECT_EQ(proofs->asked, asked);
    EXPECT_EQ(hub_->bodies(std::string(replica_receipt_path)).size(), 0U);
}

TEST_F(ReplicaExchange, NothingIsSentWithoutAUsableProofOrAfterTheReservationLapsed) {
    // A header of blanks counts as no proof at all.
    const auto blank = std::make_shared<SlowProofs>(linked_.proofs(), 0ms, std::string("  \t "));
    auto unproven = linked_.client_with(blank).prepare_replica_enrollment(preparation_, binding_,
                                                                          current_instant());
    ASSERT_FALSE(unproven);
    EXPECT_EQ(unproven.error().kind(), Kind::GatewayProofUnavailable);

    // The peer consent lapses while the proof is being obtained.
    const auto now = current_instant();
    // The reservation still holds at now, so a first look at it succeeds. Obtaining the proof
    // takes 60 ms, 40 more than the reservation has left, and the exchange must then ask again
    // with an advanced time; reusing now would let the lapsed request go out.
    preparation_.lapses_at = now + 20ms;
    const auto slow = std::make_shared<SlowProofs>(linked_.proofs(), 60ms);
    auto lapsed = linked_.client_with(slow).prepare_replica_enrollment(preparation_, binding_, now);
    ASSERT_FALSE(lapsed);
    EXPECT_EQ(lapsed.error().kind(), Kind::InvalidSigningIntent);
    EXPECT_EQ(preparation_.observed, 0);
    EXPECT_TRUE(hub_->bodies(std::string(replica_prepare_path)).empty());
}

TEST_F(ReplicaExchange, TheManifestIsAskedOnlyThroughAKeptSequence) {
    // Sequences run from 1 to replica_sequence_max, and both ends are accepted.
    const struct {
        std::uint64_t through;
        bool asked;
    } cases[] = {
        {0, false}, {1, true}, {replica_sequence_max, true}, {replica_sequence_max + 1, false}};
    for (const auto& c : cases) {
        auto review = reconstruct(c.through);
        EXPECT_EQ(review.has_value(), c.asked) << c.through;
        if (review) {
            EXPECT_EQ(review->checkpoint_sequence, c.through);
        }
    }
    // Digests are lowercase hex; the same digest in capitals is refused without a request.
    auto upper = reconstruct(1, "sha256:" + std::string(64, 'A'));
    ASSERT_FALSE(upper);
    EXPECT_EQ(upper.error().kind(), Kind::InvalidSigningIntent);
    EXPECT_EQ(hub_->bodies(std::string(replica_manifest_path)).size(), 2U);
    EXPECT_EQ(hub_->bodies(std::string(replica_manifest_path)).at(0),
              R"({"descriptorDigest":"sha256:)" + std::string(64, 'a') +
                  R"(","throughSequence":1})");

    // The answer is about sequence 6 while 5 was asked for. The model reports the 6 as it is, so
    // the exchange makes the comparison.
    hub_->edit(std::string(replica_manifest_path), [](int&, Value& answer, std::string&) {
        answer["manifest"]["through"]["sequence"] = 6;
    });
    auto other = reconstruct(5);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind(), Kind::InvalidSigningIntent);
}

TEST_F(ReplicaExchange, RetainedBindingsMustHoldUntilTheManifestArrived) {
    // Read at the start, before sending, and once more after the answer.
    preparation_.stable_reads = 2;
    // Two reads agree and the third does not. One body reached the hub, so the difference was
    // found after sending, and the call fails although the hub was asked.
    auto changed = reconstruct(3);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().kind(), Kind::InvalidSigningIntent);
    EXPECT_EQ(hub_->bodies(std::string(replica_manifest_path)).size(), 1U);
}

TEST_F(ReplicaExchange, OnlyTheIdentityChecksOfThePreparationRequireTheRootPath) {
    const Url nested = *Url::parse(linked_.services.hub_url().serialize_origin() + "/dir/");
    const auto client = linked_.client({}, nested);
    // Binding and issue work from a base with a path. Prepare, receipt and manifest refuse the
    // same base, just as preparation_local_context does when it is called directly.
    EXPECT_TRUE(
        client.exchange_replica_binding(model_, "source", expectation(), current_instant()));
    EXPECT_TRUE(client.issue_replica_enrollment(model_, proposal(), "source", "family-1", "lane-1",
                                                binding_, at("2026-03-01T12:01:00Z")));
    // Both calls are made while the list is built, before the loop looks at either result.
    for (const auto& refused :
         {client.prepare_replica_enrollment(preparation_, binding_, current_instant()),
          client.replica_preparation_receipt(preparation_, binding_, current_instant())}) {
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), Kind::InvalidSigningIntent);
    }
    EXPECT_FALSE(reconstruct(1, {}, nested));

    auto other_instance = binding_;
    other_instance.app_instance_id = "desktop-instance-0002";
    EXPECT_FALSE(linked_.client().preparation_local_context(other_instance));
    EXPECT_TRUE(linked_.client().preparation_local_context(binding_));
}

} // namespace
} // namespace corvanthel
