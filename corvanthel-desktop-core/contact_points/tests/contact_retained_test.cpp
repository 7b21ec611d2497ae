/*
 * Tests how a contact mutation is kept in the keychain between steps. Each app instance has one
 * slot for a prepared mutation and one for a pending mutation, and the tests store, load, clear,
 * require and set aside records through them. Loading can end in four ways: a record, an empty
 * slot, text that is not a record, or a record bound to another context, and the last two are
 * refused with the text left in place. The scene's keychain and scope_ are shared by the helpers,
 * which build records that fit that scope so that a test can spoil one property at a time.
 */
#include "corvanthel/contact_points/contact_retained.hpp"

#include "contact_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace corvanthel::contact_points {
namespace {

using test::ContactScene;

const std::string bounded_text = "A bounded contact identifier is required.";

class RetainedOperations : public ::testing::Test {
  protected:
    // Assigned in the body, when scene_ is already complete and its principal can be read.
    RetainedOperations() { scope_ = {"https://hub.example:8443", scene_.principal, "instance-1"}; }

    // Gives a record that loads without complaint under scope_: contract, principal digest, origin
    // and app instance all agree with it.
    PreparedMutation prepared(std::string operation = "enroll") const {
        PreparedMutation r;
        r.contract = std::string(prepared_contract);
        r.operation_id = "cprep_" + std::string(32, 'a');
        r.account_digest = digest(account_domain, "account-1");
        r.principal_digest = principal_digest(scene_.principal);
        r.actor_origin = scope_.actor_origin;
        r.app_instance_id = scope_.app_instance_id;
        // The parameter is empty after this move, so the lines below read r.operation.
        r.operation = std::move(operation);
        r.subject_id = scene_.subject;
        r.scope = scene_.public_scope;
        // The members are out of name order on purpose, in the nested object too, so that the
        // stored text can show them sorted.
        r.request = json::Value{{"operation", r.operation}, {"b", 1}, {"a", {{"z", 1}, {"y", 2}}}};
        // Only a rehome has a replacement controller. A rehome without one, or a revoke with one,
        // is refused on loading.
        if (r.operation == "rehome") {
            r.replacement_controller = scene_.record(scene_.public_scope, 2);
        }
        return r;
    }

    // The pending counterpart. The operation stands both in the request and in the intent, and the
    // intent's identifier equals operation_id, so a caller who changes one should change the
    // other.
    PendingMutation pending(std::string operation = "advance") const {
        PendingMutation r;
        r.contract = std::string(pending_contract);
        r.operation_id = "psi_intent1";
        r.account_digest = digest(account_domain, "account-1");
        r.principal_digest = principal_digest(scene_.principal);
        r.actor_origin = scope_.actor_origin;
        r.app_instance_id = scope_.app_instance_id;
        r.request = json::Value{{"operation", operation}};
        r.intent.contract = "corvanthel.lantrove.signing-intent.v1";
        r.intent.intent_id = r.operation_id;
        r.intent.expires_at = "2026-01-01T00:00:00Z";
        r.intent.contact_point_mutation.operation = operation;
        r.intent.contact_point_mutation.scope = scene_.public_scope;
        r.review = json::Value{{"risk", "high"}};
        r.review_digest = digest(review_domain, "{}");
        if (operation == "rehome") {
            r.replacement_controller = scene_.record(scene_.public_scope, 2);
        }
        return r;
    }

    // Writes raw text into a slot without going through the store functions, which is how a test
    // gets malformed text in there. It returns void because ASSERT_TRUE needs that; a failure
    // leaves this helper but does not stop the test that called it.
    void put(std::string_view account, std::string_view text) {
        ASSERT_TRUE(scene_.keychain->set(retained_service, account, crypto::bytes_of(text)));
    }

    ContactScene scene_;
    RetainedScope scope_;
};

TEST_F(RetainedOperations, StoredRecordsReadBackAsTheyWereWrittenWithAbsentMembersAsNull) {
    ASSERT_TRUE(store_prepared(*scene_.keychain, scope_, prepared()));
    ASSERT_TRUE(store_pending(*scene_.keychain, scope_, pending()));

    // The account names are spelled out here, where other tests call pending_account and
    // prepared_account, so a change in the naming that would strand existing records fails.
    const auto prepared_text = scene_.keychain->stored("public-contact-prepared-v1:instance-1");
    const auto pending_text = scene_.keychain->stored("public-contact-pending-v1:instance-1");
    ASSERT_TRUE(prepared_text && pending_text);
    // At the top level the members stand in declaration order, contract first, unlike those inside
    // the request.
    EXPECT_TRUE(prepared_text->starts_with(
        R"({"contract":"corvanthel.desktop.contact-point-prepared.v1","operationId":"cprep_)"));
    // The request keeps its members in name order; absent members are written as null.
    EXPECT_NE(prepared_text->find(R"("request":{"a":{"y":2,"z":1},"b":1,"operation":"enroll"})"),
              std::string::npos);
    EXPECT_TRUE(prepared_text->ends_with(R"(,"replacementController":null})"));
    EXPECT_TRUE(pending_text->ends_with(R"(,"result":null,"replacementController":null})"));

    auto loaded_prepared = load_prepared(*scene_.keychain, scope_);
    auto loaded_pending = load_pending(*scene_.keychain, scope_);
    // Two questions in one: the load must succeed, and it must have found something, since an
    // empty slot is a success too.
    ASSERT_TRUE(loaded_prepared && *loaded_prepared) << loaded_prepared.error();
    ASSERT_TRUE(loaded_pending && *loaded_pending) << loaded_pending.error();
    // Writing the loaded record again must give the same text, which shows that nothing was lost
    // or reordered on the way.
    EXPECT_EQ(write_prepared_text(**loaded_prepared).view(), *prepared_text);
    EXPECT_EQ(write_pending_text(**loaded_pending).view(), *pending_text);

    // Storing again replaces the one item.
    auto second = pending();
    second.result = ContactSigningResult{"c", "approved", "psi_intent1", "h", "k", "p", "s"};
    ASSERT_TRUE(store_pending(*scene_.keychain, scope_, second));
    auto reloaded = load_pending(*scene_.keychain, scope_);
    ASSERT_TRUE(reloaded && *reloaded && (*reloaded)->result);
    EXPECT_EQ((*reloaded)->result->signature, "s");
}

// An empty slot is no error for loading or clearing. It becomes one only in require_pending, whose
// caller names an operation that ought to be there.
TEST_F(RetainedOperations, EmptySlotsLoadNothingAndClearQuietly) {
    auto prepared_slot = load_prepared(*scene_.keychain, scope_);
    auto pending_slot = load_pending(*scene_.keychain, scope_);
    ASSERT_TRUE(prepared_slot && pending_slot);
    EXPECT_FALSE(*prepared_slot);
    EXPECT_FALSE(*pending_slot);
    EXPECT_TRUE(clear_prepared(*scene_.keychain, scope_));
    EXPECT_TRUE(clear_pending(*scene_.keychain, scope_));
    EXPECT_EQ(require_pending(*scene_.keychain, scope_, "account-1", "psi_intent1").error(),
              no_pending_operation);

    // A keychain that cannot be read must not pass for an empty slot, or a waiting operation would
    // seem not to exist.
    scene_.keychain->read_fault = platform::KeychainError::Unavailable;
    EXPECT_EQ(load_pending(*scene_.keychain, scope_).error(), retained_storage_unavailable);
}

TEST_F(RetainedOperations, StoredTextThatIsNotARecordIsRefusedByItsKind) {
    const std::string good(write_pending_text(pending()).view());
    // The piece to remove must match the written text exactly, commas included. If find() misses
    // it, erase() gets npos and throws std::out_of_range.
    const auto without = [&](std::string_view member_and_value) {
        std::string text = good;
        text.erase(text.find(member_and_value), member_and_value.size());
        return text;
    };
    // The parser is strict about unknown, repeated and missing members and about trailing
    // characters, but allows white space around the text. Members that may be null may also be
    // left out. For the extra and repeated members the closing brace is cut off, the member added
    // and the brace put back.
    const struct {
        std::string name;
        std::string text;
        bool valid;
    } cases[] = {
        {"empty", "", false},
        {"extra member", good.substr(0, good.size() - 1) + R"(,"extra":1})", false},
        {"repeated member", good.substr(0, good.size() - 1) + R"(,"review":{}})", false},
        {"missing review", without(R"("review":{"risk":"high"},)"), false},
        {"trailing characters", good + "x", false},
        {"white space around", " \n" + good + "\t", true},
        {"optional members left out", without(R"(,"result":null,"replacementController":null)"),
         true},
    };
    for (const auto& c : cases) {
        // Each round writes over the same slot, so no clearing is needed in between.
        put(pending_account("instance-1"), c.text);
        auto loaded = load_pending(*scene_.keychain, scope_);
        if (c.valid) {
            EXPECT_TRUE(loaded && *loaded) << c.name;
        } else {
            ASSERT_FALSE(loaded) << c.name;
            EXPECT_EQ(loaded.error(), pending_invalid) << c.name;
        }
    }
    // Valid JSON, but without a single required member. The error is the one for prepared records,
    // not for pending ones.
    put(prepared_account("instance-1"), "{}");
    EXPECT_EQ(load_prepared(*scene_.keychain, scope_).error(), prepared_invalid);
}

// A record may also be written as an array whose positions give the members. Nothing can be
// skipped in the middle, so only the last member may be missing.
TEST_F(RetainedOperations, PositionalFormsNeedEveryMemberButTheLastController) {
    const auto positional = [&](std::size_t count) {
        // The array is made from the named form, which keeps the two in step when a value in
        // pending() changes.
        auto object = *json::parse(write_pending_text(pending()).view());
        // Declaration order, as written.
        const std::vector<std::string> order{
            "contract",    "operationId",   "accountDigest", "principalDigest",
            "actorOrigin", "appInstanceId", "request",       "intent",
            "review",      "reviewDigest",  "result",        "replacementController"};
        json::Value out = json::Value::array();
        for (std::size_t i = 0; i < count; ++i) {
            out.push_back(object.at(order[i]));
        }
        return *json::write_compact(out);
    };
    // Twelve is the full record and eleven lacks replacementController. Ten lacks result as well
    // and is refused, although the named form may leave that member out.
    const struct {
        std::size_t count;
        bool valid;
    } cases[] = {{12, true}, {11, true}, {10, false}};
    for (const auto& c : cases) {
        put(pending_account("instance-1"), positional(c.count));
        auto loaded = load_pending(*scene_.keychain, scope_);
        EXPECT_EQ(loaded.has_value(), c.valid) << c.count;
    }
}

// These records are well formed but belong to another context. They get a different error from
// unreadable text, and loading must not delete them.
TEST_F(RetainedOperations, RecordsBoundElsewhereAreRefusedAndLeftInPlace) {
    // The origin is compared character by character, so one trailing slash makes it foreign. The
    // last two rows break the rule that a replacement controller goes with a rehome and with no
    // other operation.
    const struct {
        std::string name;
        std::function<void(PreparedMutation&)> edit;
    } cases[] = {
        {"contract", [](PreparedMutation& r) { r.contract = std::string(pending_contract); }},
        {"principal", [](PreparedMutation& r) { r.principal_digest = principal_digest("other"); }},
        {"origin with a trailing slash", [](PreparedMutation& r) { r.actor_origin += "/"; }},
        {"app instance", [](PreparedMutation& r) { r.app_instance_id = "instance-2"; }},
        {"rehome without its controller",
         [](PreparedMutation& r) {
             r.operation = "rehome";
             r.replacement_controller.reset();
         }},
        {"revoke with a controller",
         [this](PreparedMutation& r) {
             r.operation = "revoke";
             r.replacement_controller = scene_.record(scene_.public_scope, 2);
         }},
    };
    for (const auto& c : cases) {
        auto record = prepared();
        c.edit(record);
        // The slot is chosen by scope_, not by the record's own fields, so even the record for
        // instance-2 lands where the load will look.
        ASSERT_TRUE(store_prepared(*scene_.keychain, scope_, record));
        EXPECT_EQ(load_prepared(*scene_.keychain, scope_).error(), prepared_foreign) << c.name;
        EXPECT_TRUE(scene_.keychain->stored(prepared_account("instance-1"))) << c.name;
    }
    auto pending_record = pending();
    pending_record.actor_origin += "/";
    ASSERT_TRUE(store_pending(*scene_.keychain, scope_, pending_record));
    EXPECT_EQ(load_pending(*scene_.keychain, scope_).error(), pending_foreign);
}

// An operation is handed out only if both the account digest and the identifier match. Either
// mismatch gives the same text, so the caller is not told which one it was.
TEST_F(RetainedOperations, ANamedOperationMustBeThisAccountsAndThisIdentifier) {
    ASSERT_TRUE(store_pending(*scene_.keychain, scope_, pending()));
    EXPECT_TRUE(require_pending(*scene_.keychain, scope_, "account-1", "psi_intent1"));
    EXPECT_EQ(require_pending(*scene_.keychain, scope_, "account-2", "psi_intent1").error(),
              pending_other_account);
    EXPECT_EQ(require_pending(*scene_.keychain, scope_, "account-1", "psi_intent2").error(),
              pending_other_account);

    // Identifiers of 129 characters, with a space or without any character are refused on form
    // alone. The unchanged count proves that this happens before the keychain is read.
    const int gets = scene_.keychain->gets;
    for (const std::string& id :
         {std::string(129, 'a'), std::string("psi intent"), std::string()}) {
        EXPECT_EQ(require_pending(*scene_.keychain, scope_, "account-1", id).error(), bounded_text);
    }
    EXPECT_EQ(scene_.keychain->gets, gets);
}

// Setting aside frees a blocked slot without losing its text: the text is copied under another
// account and the slot is emptied.
TEST_F(RetainedOperations, SetAsideCopiesOnlyUnreadableRecordsAndEmptiesTheirSlots) {
    auto foreign = prepared();
    foreign.actor_origin = "https://old-hub.example";
    ASSERT_TRUE(store_prepared(*scene_.keychain, scope_, foreign));
    const std::string foreign_text = *scene_.keychain->stored(prepared_account("instance-1"));
    // The closing brace is missing, so this is no JSON at all, while the prepared record above is
    // sound but names another origin. Both kinds count as unreadable here.
    const std::string damaged = R"({"contract":"corvanthel.desktop.contact-point-pending.v1")";
    put(pending_account("instance-1"), damaged);

    auto moved = set_aside_unreadable(*scene_.keychain, scope_);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(*moved, 2U);
    EXPECT_FALSE(scene_.keychain->stored(prepared_account("instance-1")));
    EXPECT_FALSE(scene_.keychain->stored(pending_account("instance-1")));
    // The account name depends on the instance and on the text, so the two texts set aside here do
    // not share an entry. The part after the prefix has 16 characters.
    const std::string aside = set_aside_account("instance-1", damaged);
    EXPECT_EQ(aside.size(), std::string("public-contact-set-aside-v1:instance-1:").size() + 16);
    EXPECT_EQ(scene_.keychain->stored(aside), damaged);
    EXPECT_EQ(scene_.keychain->stored(set_aside_account("instance-1", foreign_text)), foreign_text);

    // A sound record stays where it is.
    ASSERT_TRUE(store_pending(*scene_.keychain, scope_, pending()));
    // Comparing the result with 0U also requires success, as a result holding an error equals no
    // count.
    EXPECT_EQ(set_aside_unreadable(*scene_.keychain, scope_), 0U);
    EXPECT_TRUE(scene_.keychain->stored(pending_account("instance-1")));
}

} // namespace
} // namespace corvanthel::contact_points
