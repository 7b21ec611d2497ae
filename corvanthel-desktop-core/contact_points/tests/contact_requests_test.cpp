/*
 * Exercises the builders that turn a controller in the keychain and a contact item from Actor into
 * management requests: enroll, advance, revoke and rehome. The tests put a controller record in a
 * scene's keychain, sign a published head with that record or a deliberately different one, and
 * hand the head to a builder. They then compare the returned JSON, the exact error text, and the
 * keychain's contents and call counters. A builder that acts on an existing head needs a stored
 * controller first, whereas enrolment can create one. Rehome also returns a replacement controller
 * and leaves the stored entry as it was.
 */
#include "corvanthel/contact_points/contact_requests.hpp"

#include "contact_fixture.hpp"

#include "corvanthel/contact_points/contact_set.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/product_identity.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace corvanthel::contact_points {
namespace {

using test::contact_item;
using test::contact_test_now;
using test::ContactScene;

// These texts are compared whole, so a change of wording or punctuation in the library has to be
// made here too.
const std::string storage_text = "Protected contact storage is unavailable.";
const std::string mismatch_text = "The local controller does not match Actor's current head.";
const std::string revoked_text = "This contact authority is terminally revoked.";
const std::string requests_not_held_text =
    "This installation does not hold the contact controller.";
// One day is well inside the 30 days that signing allows, so a test using this expiry does not
// trip over the expiry rule by accident.
constexpr std::int64_t a_day_later = contact_test_now + 86'400;

// Names come out in the object's own order, which is by name, so the expected lists must be
// written alphabetically. Comparing the whole list catches a surplus member as well as a missing
// one; checks of single members would let a surplus one pass.
std::vector<std::string> member_names(const json::Value& object) {
    std::vector<std::string> names;
    for (auto it = object.begin(); it != object.end(); ++it) {
        names.push_back(it.key());
    }
    return names;
}

// Checks a signature against a bare public key, where verify_set_signature wants the seed. Text
// that does not decode gives false: the && chain stops before an empty result is dereferenced.
bool verifies(std::string_view public_key, std::string_view message, std::string_view signature) {
    auto key = encoding::base64_decode(public_key);
    auto sig = encoding::base64_decode(signature);
    return key && sig && crypto::ed25519_verify_strict(*key, crypto::bytes_of(message), *sig);
}

// GoogleTest builds a new fixture object for each test, so the keychain, clock and counters in
// scene_ start afresh and the tests do not depend on their order.
class ContactRequests : public ::testing::Test {
  protected:
    // A published head of the stored controller at this revision.
    json::Value head(const ControllerRecord& record, std::int64_t revision,
                     const ContactScope& scope) {
        // A set at revision 1 must have no previous digest and a later one must name one, or
        // validation refuses the head. The 64 'c' characters only give the digest its proper form;
        // no set with that digest is built here.
        std::optional<std::string> previous;
        if (revision > 1) {
            previous = "sha256:" + std::string(64, 'c');
        }
        // Issued 60 seconds before contact_test_now and expiring a day after it, the head lives
        // for 86'460 seconds, far below the limit of 2'592'000.
        auto set = signed_set(record, scene_.subject, scope, revision, previous,
                              ContactScene::points(1), a_day_later, contact_test_now - 60);
        // ASSERT_TRUE needs a function that returns void, so a failure is only recorded here and
        // the calling test runs on with a null value.
        EXPECT_TRUE(set) << set.error();
        return set ? *set : json::Value();
    }
    std::string stored(const ContactScope& scope) {
        return scene_.keychain->stored(scene_.account(scope)).value_or("<none>");
    }
    ContactScene scene_;
};

// Begins with an empty keychain, so enrolment has to make a controller, save it and sign with it.
// The record is then loaded again, and the binding and the signature are measured against what was
// really saved.
TEST_F(ContactRequests, EnrolCreatesAControllerAndASetThatVerifies) {
    auto request = enroll_request(scene_.env, scene_.principal, scene_.subject, scene_.public_scope,
                                  ContactScene::points(2), a_day_later);
    ASSERT_TRUE(request) << request.error();
    // An enrolment carries a full controllerBinding; the other three operations send a bare
    // controllerPublicKey instead.
    EXPECT_EQ(member_names(*request),
              (std::vector<std::string>{"contract", "controllerBinding", "operation", "principalId",
                                        "set"}));
    EXPECT_EQ((*request)["contract"], "corvanthel.actor.contact-point-management.v1");
    EXPECT_EQ((*request)["operation"], "enroll");

    auto record =
        load_controller(*scene_.keychain, scene_.principal, scene_.subject, scene_.public_scope);
    // The record is dereferenced from here on, so the test must stop if it did not load.
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->authority_epoch, 1);
    // The second draw is the anchor.
    EXPECT_EQ(record->anchor_ref, "sha256:" + std::string("202122232425262728292a2b2c2d2e2f"
                                                          "303132333435363738393a3b3c3d3e3f"));

    const json::Value& set = (*request)["set"];
    const json::Value& binding = (*request)["controllerBinding"];
    // A new line of sets starts at revision 1 with nothing before it, and previousDigest is then
    // null. The issue time comes from the scene's clock, which makes it an exact value.
    EXPECT_EQ(set["revision"], 1);
    EXPECT_TRUE(set["previousDigest"].is_null());
    EXPECT_EQ(set["issuedAt"], contact_test_now);
    // The binding names the set by its digest, which ties the key, anchor and epoch to this one
    // set.
    EXPECT_EQ(binding["setDigest"], set["digest"]);
    EXPECT_EQ(binding["anchorRef"], record->anchor_ref);
    EXPECT_EQ(binding["authorityEpoch"], 1);
    EXPECT_EQ(binding["contract"], "corvanthel.contact-point-controller-binding.v1");
    // Derived from the seed read back from the keychain, so a request made with any key but the
    // saved one would fail here.
    EXPECT_EQ(binding["controllerPublicKey"], *controller_public(record->seed_base64.view()));
    EXPECT_TRUE(binding["scope"]["contextId"].is_null());
    EXPECT_EQ(
        member_names(binding),
        (std::vector<std::string>{"anchorRef", "authorityEpoch", "contract", "controllerPublicKey",
                                  "principalId", "scope", "setDigest", "subjectId"}));
    // This covers form and digest and takes no key; only the check after it shows that the saved
    // seed made the signature.
    EXPECT_TRUE(validate_public_set(set));
    EXPECT_TRUE(verify_set_signature(set, record->seed_base64.view()));
}

// A readable controller for the same principal, subject and scope must be used as it is. Writing a
// new one would replace the key that earlier sets were signed with.
TEST_F(ContactRequests, EnrolReusesAValidControllerAndWritesNothing) {
    scene_.store(scene_.record(scene_.context_scope, 3));
    const std::string before = stored(scene_.context_scope);
    // Counted after store(), so the write that prepares the scene is not taken for one by
    // enrolment.
    const int sets = scene_.keychain->sets;
    auto request = enroll_request(scene_.env, scene_.principal, scene_.subject,
                                  scene_.context_scope, ContactScene::points(1), a_day_later);
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(scene_.keychain->sets, sets);
    EXPECT_EQ(stored(scene_.context_scope), before);
    // The epoch, 3, comes from the stored record and appears in both the binding and the set,
    // while the revision still starts at 1. Enrolment does not reset the one or carry on the
    // other.
    EXPECT_EQ((*request)["controllerBinding"]["authorityEpoch"], 3);
    EXPECT_EQ((*request)["set"]["authorityEpoch"], 3);
    EXPECT_EQ((*request)["set"]["revision"], 1);
    // Written out as a literal so that the expected key does not come from controller_public, the
    // function other tests use. It belongs to the seed that the scene's records have by default,
    // and changes with it.
    EXPECT_EQ((*request)["controllerBinding"]["controllerPublicKey"],
              "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
}

// A keychain that cannot be read says nothing about what it holds. Enrolment must give up then,
// since writing a new controller could destroy a good one.
TEST_F(ContactRequests, EnrolNeverWritesOverAnEntryItCouldNotRead) {
    for (auto fault :
         {platform::KeychainError::Unavailable, platform::KeychainError::InvalidName}) {
        // A scene of its own for each fault, so that the count of draws starts at zero and no
        // fault carries over into the next round.
        ContactScene scene;
        scene.store(scene.record(scene.public_scope));
        const int sets = scene.keychain->sets;
        // Set only after the record is in place, so there is a real entry that a careless write
        // would replace.
        scene.keychain->read_fault = fault;
        auto request = enroll_request(scene.env, scene.principal, scene.subject, scene.public_scope,
                                      ContactScene::points(1), a_day_later);
        ASSERT_FALSE(request);
        EXPECT_EQ(request.error(), storage_text);
        EXPECT_EQ(scene.keychain->sets, sets);
        // No random bytes are drawn either, which shows that the refusal comes before a new
        // controller is even begun.
        EXPECT_EQ(scene.draws, 0);
    }
}

// The counterpart of the test above: here the read succeeds but the text is no controller record,
// so there is nothing to preserve and enrolment may write over it.
TEST_F(ContactRequests, EnrolReplacesAnEntryThatIsNotThisController) {
    // Stored under the same service and account that the controller lookup uses; under another
    // name the entry would not be found, and this would only repeat the empty case.
    ASSERT_TRUE(scene_.keychain->set(desktop_application_id, scene_.account(scene_.public_scope),
                                     crypto::bytes_of("not json")));
    auto request = enroll_request(scene_.env, scene_.principal, scene_.subject, scene_.public_scope,
                                  ContactScene::points(1), a_day_later);
    ASSERT_TRUE(request) << request.error();
    auto record =
        load_controller(*scene_.keychain, scene_.principal, scene_.subject, scene_.public_scope);
    ASSERT_TRUE(record) << record.error();
    // Epoch 1 marks a newly made controller, and the anchor check below it shows that the request
    // describes the one now in the keychain.
    EXPECT_EQ(record->authority_epoch, 1);
    EXPECT_EQ((*request)["controllerBinding"]["anchorRef"], record->anchor_ref);
}

// The controller is saved before the set is signed. A failure in signing therefore leaves a usable
// controller behind, and the next attempt must pick it up and not make another.
TEST_F(ContactRequests, EnrolKeepsANewControllerWhenSigningFails) {
    // 31 days are 2'678'400 seconds, 86'400 more than allowed. The points are valid, so the
    // failure comes from signing, after the controller has been saved.
    auto late = enroll_request(scene_.env, scene_.principal, scene_.subject, scene_.public_scope,
                               ContactScene::points(1), contact_test_now + 31 * 86'400);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "Expiry must be within the next 30 days.");
    const std::string kept = stored(scene_.public_scope);
    ASSERT_NE(kept, "<none>");

    auto again = enroll_request(scene_.env, scene_.principal, scene_.subject, scene_.public_scope,
                                ContactScene::points(1), a_day_later);
    ASSERT_TRUE(again) << again.error();
    // Identical text means that the second attempt reused the seed and anchor left by the first.
    EXPECT_EQ(stored(scene_.public_scope), kept);
    auto record =
        load_controller(*scene_.keychain, scene_.principal, scene_.subject, scene_.public_scope);
    EXPECT_TRUE(verify_set_signature((*again)["set"], record->seed_base64.view()));
}

// Nine points are one too many. Zero reads and zero writes prove that the refusal comes before the
// keychain is touched, so bad input cannot leave a new controller behind.
TEST_F(ContactRequests, EnrolChecksThePointsBeforeTheKeychain) {
    auto request = enroll_request(scene_.env, scene_.principal, scene_.subject, scene_.public_scope,
                                  ContactScene::points(9), a_day_later);
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error(), "One to eight contact points are required.");
    EXPECT_EQ(scene_.keychain->gets, 0);
    EXPECT_EQ(scene_.keychain->sets, 0);
}

// An advance keeps the controller and moves the line on by one set: head revision 4 gives 5, the
// head's digest becomes previousDigest, and the epoch stays at 2.
TEST_F(ContactRequests, AdvanceSignsTheNextRevisionOverTheHead) {
    const ControllerRecord record = scene_.record(scene_.public_scope, 2);
    scene_.store(record);
    const json::Value current = head(record, 4, scene_.public_scope);
    auto request = advance_request(scene_.env, scene_.principal, contact_item(current),
                                   ContactScene::points(3), a_day_later);
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(member_names(*request),
              (std::vector<std::string>{"contract", "controllerPublicKey", "operation",
                                        "principalId", "set"}));
    const json::Value& set = (*request)["set"];
    EXPECT_EQ(set["revision"], 5);
    EXPECT_EQ(set["previousDigest"], current["digest"]);
    EXPECT_EQ(set["authorityEpoch"], 2);
    // The new list takes the place of the head's: the head had one point and the advance sends
    // three.
    EXPECT_EQ(set["points"].size(), 3u);
    EXPECT_EQ((*request)["operation"], "advance");
    EXPECT_EQ((*request)["controllerPublicKey"], "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
    EXPECT_TRUE(verify_set_signature(set, record.seed_base64.view()));
}

// The next revision is the current one plus one, which a signed 64-bit integer cannot hold after
// its maximum. Advance and rehome must both refuse such a head before adding.
TEST_F(ContactRequests, TheLastRevisionHasNoSuccessor) {
    const ControllerRecord record = scene_.record(scene_.public_scope);
    scene_.store(record);
    const json::Value item =
        contact_item(head(record, std::numeric_limits<std::int64_t>::max(), scene_.public_scope));
    for (const bool rehome : {false, true}) {
        SCOPED_TRACE(rehome);
        // Held by value, because the results that own the texts are temporaries and are gone at
        // the end of the statement.
        const auto error = rehome ? rehome_request(scene_.env, scene_.principal, item,
                                                   ContactScene::points(1), a_day_later)
                                        .error()
                                  : advance_request(scene_.env, scene_.principal, item,
                                                    ContactScene::points(1), a_day_later)
                                        .error();
        EXPECT_EQ(error, "Current contact revision is invalid.");
    }
}

// A revocation contains no new set. It names the expected head by digest and revision, here 2, so
// that it speaks of one particular state of the line.
TEST_F(ContactRequests, RevokeNamesTheHeadItReplaces) {
    const ControllerRecord record = scene_.record(scene_.public_scope);
    scene_.store(record);
    const json::Value current = head(record, 2, scene_.public_scope);
    auto request = revoke_request(scene_.env, scene_.principal, contact_item(current));
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(member_names(*request),
              (std::vector<std::string>{"contract", "controllerPublicKey", "expectedDigest",
                                        "expectedRevision", "operation", "principalId", "scope",
                                        "subjectId"}));
    EXPECT_EQ((*request)["expectedDigest"], current["digest"]);
    EXPECT_EQ((*request)["expectedRevision"], 2);
    EXPECT_EQ((*request)["operation"], "revoke");
    EXPECT_EQ((*request)["subjectId"], scene_.subject);
    // The presence check has to come first, since is_null alone would not tell a member sent as
    // null from one that was left out.
    ASSERT_TRUE((*request)["scope"].contains("contextId"));
    EXPECT_TRUE((*request)["scope"]["contextId"].is_null());
}

// Advance, revoke and rehome must judge a foreign head alike, so each row runs through all three
// and expects one text.
TEST_F(ContactRequests, HeadOfAnotherControllerIsRefusedByEveryBuilder) {
    const ControllerRecord stored_record = scene_.record(scene_.public_scope, 2);
    scene_.store(stored_record);
    struct Row {
        std::string name;
        json::Value head;
        std::string error;
    };
    // The stored controller is at epoch 2, and each head differs from it in one respect. The
    // foreign seed keeps the anchor and the epoch, so only the signature can give it away, hence
    // its different error. The last head is signed by the stored record itself but for the context
    // scope, under which no controller is kept.
    const std::vector<Row> rows = {
        {"other anchor",
         head(scene_.record(scene_.public_scope, 2, test::rfc8032_seed_base64,
                            "sha256:" + std::string(64, '2')),
              3, scene_.public_scope),
         mismatch_text},
        {"other epoch", head(scene_.record(scene_.public_scope, 3), 3, scene_.public_scope),
         mismatch_text},
        {"other seed",
         head(scene_.record(scene_.public_scope, 2, "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc="),
              3, scene_.public_scope),
         "Current contact-set signature is invalid."},
        {"no local controller", head(stored_record, 3, scene_.context_scope),
         requests_not_held_text},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const json::Value item = contact_item(row.head);
        auto advance = advance_request(scene_.env, scene_.principal, item, ContactScene::points(1),
                                       a_day_later);
        auto revoke = revoke_request(scene_.env, scene_.principal, item);
        auto rehome = rehome_request(scene_.env, scene_.principal, item, ContactScene::points(1),
                                     a_day_later);
        // These stop the test before error() is read from a result that might hold a request.
        ASSERT_FALSE(advance);
        ASSERT_FALSE(revoke);
        ASSERT_FALSE(rehome);
        EXPECT_EQ(advance.error(), row.error);
        EXPECT_EQ(revoke.error(), row.error);
        EXPECT_EQ(rehome.error(), row.error);
    }
}

// Covers the disabled flag and its place in the order of checks. Where an item is disabled and
// something else is wrong too, the text returned shows which check ran first.
TEST_F(ContactRequests, DisabledSubjects) {
    const ControllerRecord record = scene_.record(scene_.public_scope);
    scene_.store(record);
    const json::Value item = contact_item(head(record, 2, scene_.public_scope), true);
    EXPECT_EQ(
        advance_request(scene_.env, scene_.principal, item, ContactScene::points(1), a_day_later)
            .error(),
        revoked_text);
    // Revoke has its own wording with "already", because the state it asks for has been reached.
    EXPECT_EQ(revoke_request(scene_.env, scene_.principal, item).error(),
              "This contact authority is already terminally revoked.");
    EXPECT_EQ(
        rehome_request(scene_.env, scene_.principal, item, ContactScene::points(1), a_day_later)
            .error(),
        revoked_text);
    // A rehome loads the controller and checks the points before it looks at the flag.
    EXPECT_EQ(
        rehome_request(scene_.env, scene_.principal, item, ContactScene::points(0), a_day_later)
            .error(),
        "One to eight contact points are required.");
    // Nothing is stored in this second scene, so the lookup of the controller fails before the
    // flag is reached.
    ContactScene empty;
    EXPECT_EQ(rehome_request(empty.env, empty.principal, item, ContactScene::points(1), a_day_later)
                  .error(),
              requests_not_held_text);
    // The advance checks the points first as well.
    EXPECT_EQ(
        advance_request(scene_.env, scene_.principal, item, ContactScene::points(0), a_day_later)
            .error(),
        "One to eight contact points are required.");
}

// A rehome passes one line of sets from the stored key to a new one. The old key signs an
// authorization naming both sides, the new key signs the next set, and the replacement record
// comes back beside the request.
TEST_F(ContactRequests, RehomeHandsTheLineToANewController) {
    const ControllerRecord record = scene_.record(scene_.context_scope, 2);
    scene_.store(record);
    const std::string before = stored(scene_.context_scope);
    const json::Value current = head(record, 3, scene_.context_scope);
    // The clock is moved on after the head is made, so the issue time must come from the scene's
    // clock at the time of the call and not from the head.
    scene_.now = contact_test_now + 5;
    auto prepared = rehome_request(scene_.env, scene_.principal, contact_item(current),
                                   ContactScene::points(2), a_day_later);
    ASSERT_TRUE(prepared) << prepared.error();
    // Compared before anything else is examined: preparing a rehome must not replace the
    // controller that still holds the line.
    EXPECT_EQ(stored(scene_.context_scope), before);

    const json::Value& request = prepared->request;
    EXPECT_EQ(member_names(request),
              (std::vector<std::string>{"authorization", "contract", "controllerPublicKey",
                                        "operation", "principalId", "set"}));
    EXPECT_EQ(request["operation"], "rehome");
    const json::Value& set = request["set"];
    // Both counters go up by one, revision 3 to 4 and epoch 2 to 3, while the anchor stays, so the
    // line keeps its identity under a new key.
    EXPECT_EQ(set["revision"], 4);
    EXPECT_EQ(set["authorityEpoch"], 3);
    EXPECT_EQ(set["anchorRef"], record.anchor_ref);
    EXPECT_EQ(set["previousDigest"], current["digest"]);

    const json::Value& authorization = request["authorization"];
    EXPECT_EQ(authorization.size(), 13u);
    EXPECT_EQ(authorization["contractFamily"], "corvanthel-contact-point-rehome");
    EXPECT_EQ(authorization["contractVersion"], "1");
    EXPECT_EQ(authorization["issuedAt"], contact_test_now + 5);
    // The authorization lasts 300 seconds from its issue at +5, which gives +305. This is separate
    // from the set's own expiry a day later.
    EXPECT_EQ(authorization["expiresAt"], contact_test_now + 305);
    EXPECT_EQ(authorization["previousAuthorityEpoch"], 2);
    EXPECT_EQ(authorization["nextAuthorityEpoch"], 3);
    // The authorization names the sets on both sides of the change by digest, so it cannot be
    // paired with another head or another successor.
    EXPECT_EQ(authorization["previousSetDigest"], current["digest"]);
    EXPECT_EQ(authorization["nextSetDigest"], set["digest"]);
    EXPECT_EQ(authorization["anchorRef"], record.anchor_ref);
    EXPECT_EQ(authorization["scope"]["contextId"], "ctx-1");
    EXPECT_EQ(authorization["subjectId"], scene_.subject);

    const ControllerRecord& replacement = prepared->replacement;
    EXPECT_EQ(replacement.authority_epoch, 3);
    EXPECT_EQ(replacement.anchor_ref, record.anchor_ref);
    EXPECT_EQ(replacement.principal_digest, record.principal_digest);
    // The replacement has the same keychain name as the current controller. Storing it would
    // therefore write over the old key, which is why the builder only hands it back.
    EXPECT_EQ(*controller_name(scene_.principal, replacement.subject_id, replacement.scope),
              scene_.account(scene_.context_scope));

    // The current controller signs the authorization, the replacement the set.
    json::Value unsigned_authorization = authorization;
    // A signature cannot cover itself, so the member has to be taken out before the signed text is
    // built again.
    unsigned_authorization.erase("signature");
    const std::string current_key = request["controllerPublicKey"];
    const std::string next_key = authorization["nextControllerPublicKey"];
    EXPECT_EQ(current_key, *controller_public(record.seed_base64.view()));
    EXPECT_EQ(next_key, *controller_public(replacement.seed_base64.view()));
    // The signed message is a purpose line, a line feed and the canonical JSON. The purpose line
    // differs from the one used for sets, so a signature of one kind cannot serve as the other.
    EXPECT_TRUE(verifies(
        current_key, "corvanthel.contact-point.rehome.v1\n" + *canonical(unsigned_authorization),
        authorization["signature"].get<std::string>()));
    const std::string set_message = set_signed_message(set["digest"].get<std::string>());
    EXPECT_TRUE(verifies(next_key, set_message, set["signature"].get<std::string>()));
    // The negative check matters: without it a replacement that had merely kept the old seed would
    // pass.
    EXPECT_FALSE(verifies(current_key, set_message, set["signature"].get<std::string>()));
}

// All rows share one stored controller and compare with the same earlier text, so damage done by
// one failure would show in that row.
TEST_F(ContactRequests, RehomeFailuresLeaveTheEntryAsItWas) {
    const ControllerRecord record = scene_.record(scene_.public_scope, 2);
    scene_.store(record);
    const std::string before = stored(scene_.public_scope);
    const json::Value current = head(record, 3, scene_.public_scope);
    const json::Value item = contact_item(current);
    struct Row {
        std::string name;
        json::Value item;
        int points;
        std::int64_t expiry;
    };
    // Puts a plain string where the scope object belongs, so the item cannot be read at all.
    json::Value scope_gone = current;
    scope_gone["scope"] = "public";
    // The rows fail at different stages: signing, the points, the disabled flag and reading the
    // item. The first is 31 days ahead, one more than allowed.
    const std::vector<Row> rows = {
        {"late expiry", item, 1, contact_test_now + 31 * 86'400},
        {"no points", item, 0, a_day_later},
        {"disabled", contact_item(current, true), 1, a_day_later},
        {"unreadable item", contact_item(scope_gone), 1, a_day_later},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(rehome_request(scene_.env, scene_.principal, row.item,
                                    ContactScene::points(row.points), row.expiry));
        EXPECT_EQ(stored(scene_.public_scope), before);
    }
}

} // namespace
} // namespace corvanthel::contact_points
