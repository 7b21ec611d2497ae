/*
 * Drives the private-object commands from dispatch to answer and checks what each step leaves
 * behind in the hub, the keychain and on disk. One part makes or reads the recipient key and
 * registers it with the hub for the listed personas. The other takes the carrier path held in the
 * pending state through review, decryption and cancellation. The fixture shares one pending state
 * between the dispatcher and the tests, so a test can place a carrier, swap it mid-command or
 * break the record, then read back what the command left there.
 */
#include "commands/private_objects/private_object_commands.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/private_object/recipient_vault.hpp"
#include "hub_private_object_recipients.hpp"
#include "linked_app_instance.hpp"
#include "private_object_carriers.hpp"
#include "remote_services.hpp"
#include "scratch_environment.hpp"
#include "session_fakes.hpp"
#include "shell_test_host.hpp"
#include "vidudovu_account_api.hpp"

namespace corvanthel::app {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Expected both for a subject list the command refuses and for a registration answer that does not
// fit the key.
constexpr std::string_view mismatch = "runtime returned an invalid or mismatched public contract";
constexpr std::string_view unavailable_state = "private-object pending state is unavailable";

// The memory keychain, with a hook run on every read (while no lock of the
// pending state is held) and, where a test says so, reads that throw.
class HookedKeychain : public platform::Keychain {
  public:
    // The throw comes first, so a failing read never runs the hook. The hook runs before the inner
    // read, so whatever it changes is in place when the value comes back.
    platform::KeychainResult<crypto::SecureBuffer> get(std::string_view service,
                                                       std::string_view account) override {
        if (throw_on_read) {
            throw std::runtime_error("keychain broke");
        }
        if (on_read) {
            on_read();
        }
        return inner->get(service, account);
    }
    platform::KeychainResult<void> set(std::string_view service, std::string_view account,
                                       crypto::Bytes value) override {
        return inner->set(service, account, value);
    }
    platform::KeychainResult<void> remove(std::string_view service,
                                          std::string_view account) override {
        return inner->remove(service, account);
    }

    // Public so that a test can store an item directly, without going through the wrapper under
    // test.
    std::shared_ptr<platform::Keychain> inner = platform::make_memory_keychain();
    std::function<void()> on_read;
    bool throw_on_read = false;
};

// Makes a holder throw inside the record. The exception must come back out of with, and the record
// is then expected to refuse later use, which ABrokenPendingStateAnswersUnavailable relies on.
template <class T> void break_record(PendingRecord<T>& record) {
    EXPECT_THROW((void)record.with([](T&) { throw std::runtime_error("holder failed"); }),
                 std::runtime_error);
}

// This app instance linked to the local services, whose hub lists the
// account's personas; the commands run behind the real dispatcher.
class PrivateObjectCommands : public ::testing::Test {
  protected:
    // HOME must point at the scratch folder before the instance is linked. Members are built
    // before this body runs, which is why instance_ is an optional filled here.
    PrivateObjectCommands() {
        env_.set("HOME", home_.path());
        instance_.emplace(services_, "private-object-app-1");
    }

    CommandOutcome dispatch(std::string name, Value arguments = Value::object()) {
        return testing::dispatch_and_wait(dispatcher_, std::move(name), std::move(arguments));
    }
    // Ids count up from persona-0, and only the first is added with the flag set. The tests name
    // personas by these ids.
    void personas(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            api_.add_persona("persona-" + std::to_string(i), "P" + std::to_string(i), i == 0);
        }
    }
    // Writes the carrier under the scratch home and puts it in the pending slot directly, without
    // a delivery. The returned path is the validated one; compare against that, since it is what
    // the slot holds.
    fs::path pend(const Value& carrier, std::string_view stem = "object") {
        const auto file =
            corvanthel::testing::write_private_object_carrier(home_.path(), stem, carrier);
        const auto canonical = private_object::validate_carrier_path(file.string()).value();
        (void)state_.private_object_file.with([&](auto& value) { value = canonical; });
        return canonical;
    }
    // Copies the path out, so nothing refers into the record after with returns. The outer value()
    // expects a working record and cannot be used after break_record.
    std::optional<fs::path> pending() {
        return state_.private_object_file.with([](auto& value) { return value; }).value();
    }
    // Stores the fixed key pair under the account the commands read, so that carriers from
    // sealed_for_us can be opened. Call it before dispatching a decryption of one.
    void hold_test_key() {
        ASSERT_TRUE(keychain_->inner->set(
            desktop_application_id, private_object::recipient_key_account,
            corvanthel::testing::recipient_item_text(corvanthel::testing::test_recipient_key())));
    }
    // The default text is 13 bytes long (7 + 1 + 5), the size that the review and the receipt are
    // checked against.
    Value sealed_for_us(std::string_view plaintext = "private words") {
        return corvanthel::testing::seal_private_object(
            corvanthel::testing::test_recipient_key().public_key_spki, plaintext);
    }

    // Declaration order matters from here on: the services come before what is built on them, and
    // the bindings, state and host before the dispatcher that takes them. Destruction runs the
    // other way, so the dispatcher goes first.
    corvanthel::testing::TempDir home_;
    corvanthel::testing::EnvGuard env_;
    corvanthel::testing::LocalRemoteServices services_;
    corvanthel::testing::VidudovuAccountApi api_{services_};
    std::optional<corvanthel::testing::LinkedAppInstance> instance_;
    // Both lookups run when the hub needs them, not now: instance_ is still empty at this point,
    // and personas added later in a test are still found. An id other than this instance's gets no
    // context.
    corvanthel::testing::HubPrivateObjectRecipients hub_{
        services_,
        [this](std::string_view id) -> std::optional<ActorAppContext> {
            if (!instance_ || id != instance_->context().app_instance_id) {
                return std::nullopt;
            }
            return instance_->context();
        },
        [this](std::string_view) { return api_.persona_ids(""); }};
    std::shared_ptr<HookedKeychain> keychain_ = std::make_shared<HookedKeychain>();
    PendingState state_;
    testing::RecordingHost host_;
    // The sources capture the fixture and read instance_ and keychain_ at call time, so changes a
    // test makes to the keychain are seen by the next command.
    CommandBindings bindings_ = [this] {
        CommandBindings bindings;
        bind_private_object_commands(
            bindings, {.registered_client = [this]() -> SessionResult<ActorBrokerClient> {
                           return instance_->client();
                       },
                       .keychain = [this] { return keychain_; }});
        return bindings;
    }();
    Dispatcher dispatcher_{bindings_, state_, host_};
};

TEST_F(PrivateObjectCommands, TheKeyIsMadeOnceAndRegisteredForEveryPersona) {
    personas(3);
    auto first = dispatch("private_object_recipient");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["registeredPersonaCount"], 3);
    EXPECT_TRUE((*first)["registeredPersonaCount"].is_number_integer());
    EXPECT_EQ((*first)["algorithm"], "RSA_OAEP_256");
    EXPECT_EQ((*first)["custody"], "macos_keychain_this_device");
    const std::string key = (*first)["publicKeySpki"];
    for (const char* persona : {"persona-0", "persona-1", "persona-2"}) {
        EXPECT_EQ(hub_.registered_key(instance_->context().principal_id, persona), key);
    }

    // A repeated call keeps the key but registers it again for the three personas, hence 3 + 3 = 6
    // registrations in total.
    auto second = dispatch("private_object_recipient");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ((*second)["recipientRef"], (*first)["recipientRef"]);
    EXPECT_EQ((*second)["publicKeySpki"], key);
    EXPECT_EQ(hub_.registrations().size(), 6u);

    // A carrier sealed to the registered key decrypts here.
    pend(corvanthel::testing::seal_private_object_for(key, "for this computer"));
    auto receipt =
        dispatch("decrypt_pending_private_object", {{"confirmation", "OPEN att_manifest-0001"}});
    ASSERT_TRUE(receipt) << receipt.error();
    // "for this computer" is 17 bytes: 3 + 1 + 4 + 1 + 8.
    EXPECT_EQ((*receipt)["plaintextBytes"], 17);
}

TEST_F(PrivateObjectCommands, TheSubjectListDecidesWhatIsRegistered) {
    // Builds a list of distinct, well-formed persona subjects, so that a refusal of it can only
    // come from its length.
    const auto many = [](std::size_t count) {
        Value listed = Value::array();
        for (std::size_t i = 0; i < count; ++i) {
            listed.push_back(
                {{"subjectKind", "persona"}, {"subjectId", "persona-" + std::to_string(i)}});
        }
        return listed;
    };
    hold_test_key();
    // Fills the list to its limit and also gives the edits below the entries at index 1 and 2 that
    // they change.
    personas(256);
    // The limit is inclusive: 256 subjects are registered, 257 are refused. One bad entry refuses
    // the whole list, so the valid subjects before it are not registered either.
    const struct {
        const char* name;
        std::function<void(Value&)> edit;
        std::string expected; // the message; empty: this many registrations
        std::size_t registered;
    } cases[] = {
        {"no personas", [](Value& a) { a["subjects"] = Value::array(); }, "", 0},
        {"256 personas", [&](Value& a) { a["subjects"] = many(256); }, "", 256},
        {"257 subjects", [&](Value& a) { a["subjects"] = many(257); }, std::string(mismatch), 0},
        {"another kind", [](Value& a) { a["subjects"][1]["subjectKind"] = "group"; },
         std::string(mismatch), 0},
        {"a repeated subject", [](Value& a) { a["subjects"][2] = a["subjects"][0]; },
         std::string(mismatch), 0},
        {"a subject id with a space", [](Value& a) { a["subjects"][1]["subjectId"] = "per sona"; },
         std::string(mismatch), 0},
        {"a subject id of two bytes", [](Value& a) { a["subjects"][1]["subjectId"] = "p1"; },
         std::string(mismatch), 0},
    };
    for (const auto& c : cases) {
        hub_.edit_answers([&](std::string_view route, Value& answer) {
            if (route == "subjects") {
                c.edit(answer);
            }
        });
        // The hub's record grows across the cases, so each case is judged by the difference it
        // makes.
        const auto before = hub_.registrations().size();
        auto answer = dispatch("private_object_recipient");
        if (c.expected.empty()) {
            ASSERT_TRUE(answer) << c.name << ": " << answer.error();
            EXPECT_EQ((*answer)["registeredPersonaCount"], c.registered) << c.name;
        } else {
            EXPECT_EQ(answer.error(), c.expected) << c.name;
        }
        EXPECT_EQ(hub_.registrations().size() - before, c.registered) << c.name;
    }
}

TEST_F(PrivateObjectCommands, ARefusedRegistrationEndsTheCallAndTheNextSendsAllAgain) {
    personas(3);
    // Three personas are listed, yet one registration is on record after the refusal: the call
    // stops there instead of going on to the others.
    hub_.refuse_registration(1, 409);
    auto refused = dispatch("private_object_recipient");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("actor-hub rejected the request (409 Conflict): "))
        << refused.error();
    EXPECT_EQ(hub_.registrations().size(), 1u);

    hub_.accept_registrations();
    auto again = dispatch("private_object_recipient");
    ASSERT_TRUE(again) << again.error();
    // The earlier attempt stays on record and the new call sends all three: 1 + 3 = 4. Progress
    // from the refused call is not carried over.
    EXPECT_EQ(hub_.registrations().size(), 4u);

    // An accepted registration is not enough. The answer must also name this key's recipientRef,
    // or the call fails.
    hub_.edit_answers([](std::string_view route, Value& answer) {
        if (route == "registration") {
            answer["recipientKey"]["recipientRef"] = "ckr_000000000000000000000000";
        }
    });
    EXPECT_EQ(dispatch("private_object_recipient").error(), mismatch);
}

TEST_F(PrivateObjectCommands, KeyFailuresComeBeforeAnyHubRequest) {
    personas(1);
    // A stored item that cannot be read as a key is reported as corrupt, rather than answered with
    // a newly made key.
    ASSERT_TRUE(keychain_->inner->set(desktop_application_id, private_object::recipient_key_account,
                                      crypto::bytes_of(std::string_view("%%%"))));
    EXPECT_EQ(dispatch("private_object_recipient").error(), "private-object recipient is corrupt");
    // An exception from the keychain must end as an error answer and not escape the command.
    keychain_->throw_on_read = true;
    EXPECT_EQ(dispatch("private_object_recipient").error(),
              "private-object custody initialization failed");
    // Covers both failures above: the key is settled before the subject list is asked for.
    EXPECT_EQ(hub_.subject_lookups(), 0u);
}

TEST_F(PrivateObjectCommands, NothingPending) {
    // An empty slot is a normal state for review and cancel, which answer null. Only decryption
    // treats it as an error.
    EXPECT_EQ(dispatch("pending_private_object_review").value(), nullptr);
    EXPECT_EQ(dispatch("decrypt_pending_private_object", {{"confirmation", "OPEN x"}}).error(),
              "no private-object carrier is pending");
    EXPECT_EQ(dispatch("cancel_pending_private_object").value(), nullptr);
    // The confirmation is checked by the dispatcher before the body runs.
    EXPECT_FALSE(dispatch("decrypt_pending_private_object", {{"confirmation", 5}}));
}

TEST_F(PrivateObjectCommands, ReviewThenDecryptOnceThePhraseMatches) {
    hold_test_key();
    const auto carrier = pend(sealed_for_us());
    auto review = dispatch("pending_private_object_review");
    ASSERT_TRUE(review) << review.error();
    // Compares the whole object, so a field added to the review fails here as well as a changed
    // one.
    EXPECT_EQ(
        json::to_value(*review),
        Value({{"attachmentManifestId", "att_manifest-0001"},
               {"originalFilename", "notes.txt"},
               {"contentType", "text/plain"},
               {"originalSize", 13},
               {"recipientKeyRef", private_object::descriptor_of_public_key(
                                       corvanthel::testing::test_recipient_key().public_key_spki)
                                       .recipient_ref}}));

    // The phrase must carry the full manifest id. This one is a true beginning of the right phrase
    // and is still refused, and the carrier stays pending for another try.
    EXPECT_EQ(
        dispatch("decrypt_pending_private_object", {{"confirmation", "OPEN att_manifest"}}).error(),
        "private-object confirmation text does not match");
    EXPECT_EQ(pending(), carrier);

    auto receipt =
        dispatch("decrypt_pending_private_object", {{"confirmation", "OPEN att_manifest-0001"}});
    ASSERT_TRUE(receipt) << receipt.error();
    // The plaintext is written beside the carrier under the original file name from the review.
    EXPECT_EQ((*receipt)["outputPath"], (carrier.parent_path() / "notes.txt").string());
    EXPECT_EQ((*receipt)["plaintextBytes"], 13);
    EXPECT_EQ(pending(), std::nullopt);
    EXPECT_EQ(dispatch("pending_private_object_review").value(), nullptr);
    EXPECT_EQ(
        dispatch("decrypt_pending_private_object", {{"confirmation", "OPEN att_manifest-0001"}})
            .error(),
        "no private-object carrier is pending");
    // Success empties the slot but leaves the carrier file in place.
    EXPECT_TRUE(fs::exists(carrier));
}

// A folder whose name is not UTF-8 is answered with replacement characters:
// the window's JSON writer would refuse the raw bytes after the file was written.
TEST_F(PrivateObjectCommands, AFolderNameThatIsNotTextIsAnsweredLossily) {
    hold_test_key();
    // Neither byte forms valid UTF-8 here: \xe9 is followed by a space instead of a continuation
    // byte, and \xff occurs in no sequence. Each becomes one replacement character in the answer.
    const fs::path folder = home_.path() / "caf\xe9 \xff";
    fs::create_directory(folder);
    const auto file =
        corvanthel::testing::write_private_object_carrier(folder, "object", sealed_for_us());
    const auto carrier = private_object::validate_carrier_path(file.string());
    ASSERT_TRUE(carrier) << carrier.error();
    (void)state_.private_object_file.with([&](auto& value) { value = *carrier; });
    auto receipt =
        dispatch("decrypt_pending_private_object", {{"confirmation", "OPEN att_manifest-0001"}});
    ASSERT_TRUE(receipt) << receipt.error();
    // The expected path is rebuilt from the folder's parent, because only the folder's own name
    // changes in the answer.
    EXPECT_EQ((*receipt)["outputPath"],
              (carrier->parent_path().parent_path() / "caf\uFFFD \uFFFD/notes.txt").string());
    EXPECT_NO_THROW((void)receipt->dump());
    // Only the answer is altered; the file itself lies in the folder with the raw name.
    EXPECT_TRUE(fs::exists(folder / "notes.txt"));
}

TEST_F(PrivateObjectCommands, ACarrierThatVanishedStaysPendingUntilCancelled) {
    const auto carrier = pend(sealed_for_us());
    const auto bytes = fs::file_size(carrier);
    // Moving the file away makes the review fail without emptying the slot, so the same path works
    // again once the file is back.
    fs::rename(carrier, home_.path() / "moved");
    EXPECT_EQ(dispatch("pending_private_object_review").error(),
              "private-object carrier is unavailable");
    EXPECT_EQ(pending(), carrier);
    fs::rename(home_.path() / "moved", carrier);
    EXPECT_EQ(dispatch("cancel_pending_private_object").value(), nullptr);
    EXPECT_EQ(pending(), std::nullopt);
    // Cancelling forgets the path only; the carrier keeps its full size on disk.
    EXPECT_EQ(fs::file_size(carrier), bytes);
}

TEST_F(PrivateObjectCommands, ACarrierDeliveredDuringADecryptionStaysPending) {
    hold_test_key();
    pend(sealed_for_us());
    // A second carrier that is written but not yet pending; the hook below puts it in the slot
    // while the first is being decrypted.
    const auto later =
        corvanthel::testing::write_private_object_carrier(home_.path(), "later", sealed_for_us());
    // The key is read while the decryption runs without the pending lock.
    keychain_->on_read = [&] {
        (void)state_.private_object_file.with([&](auto& value) { value = later; });
    };
    auto receipt =
        dispatch("decrypt_pending_private_object", {{"confirmation", "OPEN att_manifest-0001"}});
    ASSERT_TRUE(receipt) << receipt.error();
    // The decryption may clear the slot only if it still holds the path it started with. Clearing
    // it unconditionally would lose the later carrier.
    EXPECT_EQ(pending(), later);
}

TEST_F(PrivateObjectCommands, ABrokenPendingStateAnswersUnavailable) {
    break_record(state_.private_object_file);
    EXPECT_EQ(dispatch("pending_private_object_review").error(), unavailable_state);
    // The phrase would not fit a carrier either, but the state is read first, so its failure is
    // the one answered.
    EXPECT_EQ(dispatch("decrypt_pending_private_object", {{"confirmation", "OPEN x"}}).error(),
              unavailable_state);
    // Cancel must not answer null here, as it does for an empty slot, since nothing was cleared.
    EXPECT_EQ(dispatch("cancel_pending_private_object").error(), unavailable_state);
}

} // namespace
} // namespace corvanthel::app
