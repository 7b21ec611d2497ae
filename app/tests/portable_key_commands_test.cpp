// The portable key commands behind the real dispatcher: arguments first, then
// the gate, then the vault, whose item lives in a keychain in memory.
#include "commands/portable_keys/portable_key_commands.hpp"

#include <atomic>
#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "commands/portable_keys/portable_key_backup_files.hpp"
#include "scratch_environment.hpp"
#include "session_fakes.hpp"
#include "shell_test_host.hpp"

namespace corvanthel::app {
namespace {

namespace pkv = portable_key_vault;
namespace fs = std::filesystem;
using json::Value;

// The test gate answers this when gate_fails_ is set. It must come back through the dispatcher
// unchanged, which tells a gate refusal from an argument or vault error.
constexpr std::string_view gate_text =
    "Finish protected Lantrove activation before enabling custody.";

// Counts the vault item's reads, so a test can tell the vault was not touched.
class CountingKeychain final : public platform::Keychain {
  public:
    platform::KeychainResult<crypto::SecureBuffer> get(std::string_view service,
                                                       std::string_view account) override {
        // Counted before forwarding, so a read that fails or finds nothing still shows as a touch.
        ++reads;
        return inner->get(service, account);
    }
    platform::KeychainResult<void> set(std::string_view service, std::string_view account,
                                       crypto::Bytes value) override {
        ++writes;
        return inner->set(service, account, value);
    }
    platform::KeychainResult<void> remove(std::string_view service,
                                          std::string_view account) override {
        return inner->remove(service, account);
    }
    std::shared_ptr<platform::Keychain> inner = platform::make_memory_keychain();
    std::atomic<int> reads = 0;
    std::atomic<int> writes = 0;
};

// Gives the object form of the request. The array form used in some tests holds the same five
// values in this order. The default network is "local", so a caller with a main-network WIF must
// pass "main".
Value create_request(std::string label = "Key", std::string network = "local") {
    return {{"label", std::move(label)},
            {"network", std::move(network)},
            {"keyType", "signin"},
            {"category", "signin"},
            {"role", "identity"}};
}

// Wires the real command bindings to a fake gate and to vaults over one counting keychain. The
// factory builds a new vault object each time it is called, so what one command leaves for the
// next lives in keychain_. Tests steer the gate through gate_fails_ and judge side effects by
// gate_calls_, the keychain's counts and the backup folder.
class PortableKeyCommands : public ::testing::Test {
  protected:
    // HOME leads to the scratch home, so backup commands work under backups_ and not in the home
    // of whoever runs the tests.
    PortableKeyCommands() { env_.set("HOME", home_.path().string()); }

    // The system's clock and randomness, and a key derivation of one round.
    static pkv::VaultEnvironment quick_environment() {
        auto environment = pkv::system_vault_environment();
        // Drops the requested round count. Sealing and opening both use this environment, so they
        // still reach the same key from the same passphrase and salt.
        environment.derive_backup_key = [](std::string_view passphrase, crypto::Bytes salt,
                                           std::uint32_t) {
            return pkv::derive_pbkdf2_backup_key(passphrase, salt, 1);
        };
        return environment;
    }

    CommandBindings portable_key_bindings() {
        CommandBindings bindings;
        bind_portable_key_commands(
            bindings,
            {.gate = [this]() -> SessionResult<std::string> {
                 // Counted before the outcome is chosen, so a refusal counts like a grant.
                 ++gate_calls_;
                 if (gate_fails_) {
                     return std::unexpected(std::string(gate_text));
                 }
                 // An exported bundle carries this id in its source, as
                 // "lantrove-host:app_instance_test".
                 return std::string("app_instance_test");
             },
             .vault =
                 [this] { return pkv::DesktopPortableKeyVault(keychain_, quick_environment()); }});
        return bindings;
    }

    // Waits for the outcome, so the commands of a test run one after another and the counters can
    // be read right after a call.
    CommandOutcome call(std::string name, Value arguments = Value::object()) {
        return testing::dispatch_and_wait(dispatcher_, std::move(name), std::move(arguments));
    }
    // Success gives "(answered)", which matches none of the expected errors, so a command that
    // should have been refused is plain to see in the failure.
    std::string error_of(std::string name, Value arguments = Value::object()) {
        auto outcome = call(std::move(name), std::move(arguments));
        return outcome ? "(answered)" : outcome.error();
    }

    // The order of these members matters: backups_ reads home_, and dispatcher_ is built from
    // bindings_, state_ and host_. Destruction runs in reverse, so the dispatcher goes first,
    // while the counters, keychain and host that its commands reach still exist.
    corvanthel::testing::TempDir home_;
    corvanthel::testing::EnvGuard env_;
    fs::path backups_ = home_.path() / backup_folder_name;
    std::shared_ptr<CountingKeychain> keychain_ = std::make_shared<CountingKeychain>();
    std::atomic<int> gate_calls_ = 0;
    std::atomic<bool> gate_fails_ = false;
    PendingState state_;
    testing::RecordingHost host_;
    CommandBindings bindings_ = portable_key_bindings();
    Dispatcher dispatcher_{bindings_, state_, host_};
};

TEST_F(PortableKeyCommands, ArgumentFaultsComeFirstAndInReadingOrder) {
    // With the gate set to refuse, a command that asked it before reading its arguments would
    // answer gate_text and not the expected fault.
    gate_fails_ = true;
    // A row has one fault, or two where the order is the point: portable_key_update lacks keyRef
    // and also has the number 1 as its status, and keyRef, read first, is the one reported. The
    // string "true" is not taken for a boolean, and a request in array form needs all five
    // elements.
    const struct {
        std::string command;
        Value arguments;
        std::string error;
    } cases[] = {
        {"portable_key_sign_digest",
         {{"keyRef", "key_a"}, {"digestBase64", "AA=="}},
         "invalid args `highRiskConfirmed` for command `portable_key_sign_digest`: command "
         "portable_key_sign_digest missing required key highRiskConfirmed"},
        {"portable_key_sign_digest",
         {{"keyRef", "key_a"}, {"digestBase64", "AA=="}, {"highRiskConfirmed", "true"}},
         "invalid args `highRiskConfirmed` for command `portable_key_sign_digest`: invalid type: "
         "string \"true\", expected a boolean"},
        {"portable_key_generate",
         {{"request", nullptr}},
         "invalid args `request` for command `portable_key_generate`: invalid type: null, "
         "expected struct PortableKeyCreateRequest"},
        {"portable_key_generate",
         {{"request", Value::array({"Key", "local", "signin", "signin"})}},
         "invalid args `request` for command `portable_key_generate`: invalid length 4, expected "
         "struct PortableKeyCreateRequest with 5 elements"},
        {"portable_key_generate",
         {{"request",
           [] {
               // The other four fields stay valid, so the error can only be about role.
               auto r = create_request();
               r.erase("role");
               return r;
           }()}},
         "invalid args `request` for command `portable_key_generate`: missing field `role`"},
        {"portable_key_generate",
         {{"request",
           [] {
               auto r = create_request();
               // The five known fields are complete, so the extra one alone causes the error:
               // unknown names are refused, not skipped.
               r["note"] = "x";
               return r;
           }()}},
         "invalid args `request` for command `portable_key_generate`: unknown field `note`, "
         "expected one of `label`, `network`, `keyType`, `category`, `role`"},
        // A bad record is reported before a later missing argument.
        {"portable_key_import_wif",
         {{"request", Value::array()}},
         "invalid args `request` for command `portable_key_import_wif`: invalid length 0, expected "
         "struct PortableKeyCreateRequest with 5 elements"},
        {"portable_key_import_wif",
         {{"request", create_request()}},
         "invalid args `privateKeyWif` for command `portable_key_import_wif`: command "
         "portable_key_import_wif missing required key privateKeyWif"},
        {"portable_key_import_recovery_phrase",
         {{"request", create_request()}, {"phrase", "p"}, {"expectedWords", "a b c"}},
         "invalid args `expectedWords` for command `portable_key_import_recovery_phrase`: invalid "
         "type: string \"a b c\", expected a sequence"},
        {"portable_key_update",
         {{"label", "L"}, {"status", 1}},
         "invalid args `keyRef` for command `portable_key_update`: command portable_key_update "
         "missing required key keyRef"},
        {"portable_key_remove",
         {{"keyRef", "k"}},
         "invalid args `confirmationText` for command `portable_key_remove`: command "
         "portable_key_remove missing required key confirmationText"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(c.command, c.arguments), c.error) << c.arguments.dump();
    }
    EXPECT_EQ(gate_calls_, 0);
    EXPECT_EQ(keychain_->reads, 0);
}

TEST_F(PortableKeyCommands, AFailingGateLeavesTheVaultUnread) {
    gate_fails_ = true;
    // Each set of arguments has the right shape, or an argument error would come out in place of
    // gate_text. Some values could not satisfy the vault, such as a WIF reading "not checked yet"
    // or a key "k" that was never made. Getting the gate's text for them shows that the gate is
    // asked first.
    const std::vector<std::pair<std::string, Value>> calls{
        {"portable_key_inventory", Value::object()},
        {"portable_key_generate", {{"request", create_request()}}},
        {"portable_key_import_wif",
         {{"request", create_request()}, {"privateKeyWif", "not checked yet"}}},
        {"portable_key_prepare_recovery_phrase", Value::object()},
        {"portable_key_import_recovery_phrase",
         {{"request", create_request()}, {"phrase", "p"}, {"expectedWords", Value::array()}}},
        {"portable_key_generate_from_recovery_phrase", {{"request", create_request()}}},
        {"portable_key_update", {{"keyRef", "k"}, {"label", "L"}, {"status", "active"}}},
        {"portable_key_remove", {{"keyRef", "k"}, {"confirmationText", "REMOVE k"}}},
        {"portable_key_sign_digest",
         {{"keyRef", "k"}, {"digestBase64", "AA=="}, {"highRiskConfirmed", false}}},
        {"portable_key_export_backup_file",
         {{"keyRefs", Value::array()},
          {"includeSeed", false},
          {"highRiskConfirmed", false},
          {"passphrase", "a long enough passphrase"}}},
        {"portable_key_list_backup_files", Value::object()},
        {"portable_key_backup_file_import_preview", {{"bundleId", "pkb_x"}, {"passphrase", "p"}}},
        {"portable_key_import_backup_file",
         {{"bundleId", "pkb_x"},
          {"passphrase", "p"},
          {"expectedDescriptor",
           Value::array({"pkb_0123456789", "2026-01-01T00:00:00Z", "h", true, 0, Value::array()})},
          {"expectedComparisonHash", "sha256:x"},
          {"acknowledgements", Value::array()},
          {"confirmationText", "IMPORT X"}}},
    };
    for (const auto& [name, arguments] : calls) {
        EXPECT_EQ(error_of(name, arguments), gate_text) << name;
    }
    // One pass for each of the thirteen commands above, with no second try after a refusal.
    EXPECT_EQ(gate_calls_, 13);
    EXPECT_FALSE(fs::exists(backups_));
    EXPECT_EQ(keychain_->reads, 0);
    EXPECT_EQ(keychain_->writes, 0);
}

TEST_F(PortableKeyCommands, EveryCommandAnswersItsRecordOrTheVaultsText) {
    auto empty = call("portable_key_inventory");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, Value::array());

    // The request's array form reads like its object form.
    auto generated =
        call("portable_key_generate",
             {{"request", Value::array({"Generated", "local", "signin", "signin", "identity"})}});
    ASSERT_TRUE(generated) << generated.error();
    EXPECT_EQ((*generated)["network"], "local");
    EXPECT_EQ((*generated)["source"], "generated");

    auto imported =
        call("portable_key_import_wif",
             {{"request", create_request("Imported", "main")},
              {"privateKeyWif", "KwCfBb50ZjDjuYpUogQAkT8QzuaNhTr6oSyyl4Y7wSU48gBNtgJu"}});
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ((*imported)["address"], "1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH");
    // The page receives the descriptor's members in the record's order.
    const std::string page = answer_text("portable_key_import_wif", imported).value();
    EXPECT_TRUE(page.starts_with(R"({"keyRef":")")) << page;
    EXPECT_NE(page.find(R"(","address":"1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH","label":"Imported",)"
                        R"("keyClass":)"),
              std::string::npos)
        << page;
    // The same WIF under the default "local" network. The import above showed that the key itself
    // is readable, so only the network can be at fault.
    EXPECT_EQ(error_of("portable_key_import_wif",
                       {{"request", create_request()},
                        {"privateKeyWif", "KwCfBb50ZjDjuYpUogQAkT8QzuaNhTr6oSyyl4Y7wSU48gBNtgJu"}}),
              pkv::wif_wrong_network);

    auto prepared = call("portable_key_prepare_recovery_phrase");
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ((*prepared)["wordCount"], 12);
    // Positions count from one, so 3, 8 and 12 are words[2], words[7] and words[11] below.
    EXPECT_EQ((*prepared)["confirmationPositions"], Value::array({3, 8, 12}));
    const std::string phrase = (*prepared)["phrase"];
    std::vector<std::string> words;
    // Splits at single spaces. At the last word find returns npos, min turns that into the size,
    // and start becomes size + 1, which ends the loop: "ab cd" has ends 2 and 5, then start is 6
    // against a size of 5. A doubled or trailing space would add an empty word and break the count
    // of 12.
    for (std::size_t start = 0; start <= phrase.size();) {
        auto end = std::min(phrase.find(' ', start), phrase.size());
        words.push_back(phrase.substr(start, end - start));
        start = end + 1;
    }
    ASSERT_EQ(words.size(), 12u);
    // Two correct words where three are asked for is still a mismatch. The refusal does not keep
    // the same phrase from being imported next.
    EXPECT_EQ(error_of("portable_key_import_recovery_phrase",
                       {{"request", create_request()},
                        {"phrase", phrase},
                        {"expectedWords", Value::array({words[2], words[7]})}}),
              pkv::phrase_confirmation_mismatch);
    auto from_phrase = call("portable_key_import_recovery_phrase",
                            {{"request", create_request("Phrase")},
                             {"phrase", phrase},
                             {"expectedWords", Value::array({words[2], words[7], words[11]})}});
    ASSERT_TRUE(from_phrase) << from_phrase.error();
    EXPECT_EQ((*from_phrase)["source"], "mnemonic");
    // This request carries no phrase, so the call has to come after the import that gave the vault
    // one.
    auto derived =
        call("portable_key_generate_from_recovery_phrase", {{"request", create_request("Next")}});
    ASSERT_TRUE(derived) << derived.error();

    const std::string ref = (*generated)["keyRef"];
    auto archived =
        call("portable_key_update", {{"keyRef", ref}, {"label", " Kept "}, {"status", "archived"}});
    ASSERT_TRUE(archived) << archived.error();
    // The spaces around the new label are trimmed before it is stored.
    EXPECT_EQ((*archived)["label"], "Kept");
    EXPECT_EQ((*archived)["status"], "archived");

    // Signs with the key archived just above, so archiving does not stop a key from signing. The
    // digest's 44 base64 characters, one of them padding, stand for 32 bytes.
    auto signature = call("portable_key_sign_digest",
                          {{"keyRef", ref},
                           {"digestBase64", "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="},
                           {"highRiskConfirmed", false}});
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_EQ((*signature)["algorithm"], "ECDSA_SECP256K1_COMPACT_SHA256");
    EXPECT_EQ((*signature)["recoveryId"], nullptr);
    // A compact signature has 64 bytes, which base64 turns into 22 groups of four characters, 88
    // in all.
    EXPECT_EQ((*signature)["compactSignature"].get<std::string>().size(), 88u);

    const std::string derived_ref = (*derived)["keyRef"];
    // One trailing space spoils the confirmation: this text has to match exactly, unlike the
    // label, which is trimmed.
    EXPECT_EQ(
        error_of("portable_key_remove",
                 {{"keyRef", derived_ref}, {"confirmationText", "REMOVE " + derived_ref + " "}}),
        pkv::removal_confirmation_invalid);
    auto removed = call("portable_key_remove",
                        {{"keyRef", derived_ref}, {"confirmationText", "REMOVE " + derived_ref}});
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, *derived);

    auto inventory = call("portable_key_inventory");
    ASSERT_TRUE(inventory) << inventory.error();
    std::vector<std::string> refs;
    for (const auto& descriptor : *inventory) {
        refs.push_back(descriptor["keyRef"]);
    }
    std::vector<std::string> expected{ref, (*imported)["keyRef"], (*from_phrase)["keyRef"]};
    // The inventory comes back ordered by keyRef, not by creation, so the expected refs are sorted
    // to match. The archived key is still among them and the removed one is not.
    std::ranges::sort(expected);
    EXPECT_EQ(refs, expected);
    // Thirteen calls, three of them refused by the vault: such a refusal has passed the gate once,
    // like an answer.
    EXPECT_EQ(gate_calls_, 13);
}

TEST_F(PortableKeyCommands, BackupFileExportListPreviewAndImport) {
    // Listing never makes the folder.
    auto none = call("portable_key_list_backup_files");
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, Value::array());
    EXPECT_FALSE(fs::exists(backups_));

    // This key is never exported and stays in the vault throughout, so the import at the end has
    // to add to what is there and not replace it.
    auto kept = call("portable_key_generate", {{"request", create_request("Kept")}});
    auto backed = call("portable_key_generate", {{"request", create_request("Backed up")}});
    ASSERT_TRUE(kept && backed);
    const std::string ref = (*backed)["keyRef"];
    const Value export_arguments{{"keyRefs", Value::array({ref})},
                                 {"includeSeed", false},
                                 {"highRiskConfirmed", false},
                                 {"passphrase", "a long enough passphrase"}};
    auto receipt = call("portable_key_export_backup_file", export_arguments);
    ASSERT_TRUE(receipt) << receipt.error();
    const std::string bundle_id = (*receipt)["bundleId"];
    const fs::path file = backups_ / backup_file_name(bundle_id).value();
    EXPECT_EQ((*receipt)["filePath"], file.string());
    EXPECT_EQ((*receipt)["byteCount"], fs::file_size(file));
    EXPECT_EQ((*receipt)["keyCount"], 1);
    EXPECT_EQ((*receipt)["includesSeed"], false);
    std::vector<std::string> members;
    // The five members checked above and createdAt, read further down, make the six, so a field
    // added to the receipt fails the count.
    for (const auto& [name, value] : receipt->items()) {
        members.push_back(name);
    }
    EXPECT_EQ(members.size(), 6u);
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto listed = call("portable_key_list_backup_files");
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["bundleId"], bundle_id);
    EXPECT_EQ((*listed)[0]["sourceHostRef"], "lantrove-host:app_instance_test");
    EXPECT_EQ((*listed)[0]["createdAt"], (*receipt)["createdAt"]);

    // Removed from the vault, the key comes back from the file.
    ASSERT_TRUE(
        call("portable_key_remove", {{"keyRef", ref}, {"confirmationText", "REMOVE " + ref}}));
    // The file and its bundle id are right here, so the passphrase is the only thing wrong.
    EXPECT_EQ(error_of("portable_key_backup_file_import_preview",
                       {{"bundleId", bundle_id}, {"passphrase", "another long passphrase"}}),
              pkv::backup_passphrase_or_modified);
    // This id can name a file but no file bears it, so the failure comes from opening and not from
    // the check of the name.
    EXPECT_EQ(error_of("portable_key_backup_file_import_preview",
                       {{"bundleId", "pkb_not_written_here"}, {"passphrase", "p"}})
                  .starts_with("could not open Lantrove backup file: "),
              true);
    auto preview = call("portable_key_backup_file_import_preview",
                        {{"bundleId", bundle_id}, {"passphrase", "a long enough passphrase"}});
    ASSERT_TRUE(preview) << preview.error();
    // The key was removed above, so the preview finds it missing and plans to add it. That
    // addition is what the acknowledgement covers.
    EXPECT_EQ((*preview)["entries"][0]["effect"], "add_missing");
    EXPECT_EQ((*preview)["requiredAcknowledgements"], Value::array({"private_keys_will_be_added"}));

    // Sends back what the preview answered and leaves only the hash to the caller, so each refusal
    // below differs from an acceptable import in one value.
    auto import_arguments = [&](std::string hash) {
        return Value{{"bundleId", bundle_id},
                     {"passphrase", "a long enough passphrase"},
                     {"expectedDescriptor", (*preview)["descriptor"]},
                     {"expectedComparisonHash", std::move(hash)},
                     {"acknowledgements", (*preview)["requiredAcknowledgements"]},
                     {"confirmationText", (*preview)["confirmationText"]}};
    };
    // Taken after the earlier commands have written. The two refused imports must leave it
    // unchanged, which shows that they stop before storing anything.
    const int writes = keychain_->writes;
    EXPECT_EQ(error_of("portable_key_import_backup_file",
                       import_arguments("sha256:" + std::string(64, '0'))),
              pkv::import_preview_stale);
    auto other_descriptor = import_arguments((*preview)["comparisonHash"]);
    // The hash is the preview's own and the bundle was exported without a seed, so this one
    // flipped member is what gets refused.
    other_descriptor["expectedDescriptor"]["includesSeed"] = true;
    EXPECT_EQ(error_of("portable_key_import_backup_file", other_descriptor),
              pkv::descriptor_mismatch);
    EXPECT_EQ(keychain_->writes, writes);

    // The descriptor also reads in its array form.
    auto arguments = import_arguments((*preview)["comparisonHash"]);
    const auto& d = (*preview)["descriptor"];
    // An array carries no names, so the order is the contract: createdAt and sourceHostRef are
    // both strings, and swapping them would not be a type error.
    arguments["expectedDescriptor"] =
        Value::array({d["bundleId"], d["createdAt"], d["sourceHostRef"], d["includesSeed"],
                      d["keyCount"], d["keyRefs"]});
    auto imported = call("portable_key_import_backup_file", arguments);
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ((*imported)["addedKeyRefs"], Value::array({ref}));
    EXPECT_EQ((*imported)["destinationConfirmationProof"], nullptr);
    EXPECT_EQ((*imported)["comparisonHash"], (*preview)["comparisonHash"]);
    auto inventory = call("portable_key_inventory");
    ASSERT_TRUE(inventory);
    EXPECT_EQ(inventory->size(), 2u);
}

TEST_F(PortableKeyCommands, ExportThatCannotMakeItsFolderWritesNothing) {
    auto key = call("portable_key_generate", {{"request", create_request()}});
    ASSERT_TRUE(key) << key.error();
    // A regular file takes the folder's name, so the folder cannot be made.
    std::ofstream(backups_) << "a file where the folder belongs";
    const Value arguments{{"keyRefs", Value::array({(*key)["keyRef"]})},
                          {"includeSeed", false},
                          {"highRiskConfirmed", false},
                          {"passphrase", "a long enough passphrase"}};
    // Generating the key has already written to the keychain, so the count is taken here; the
    // failed export must not add to it.
    const int writes = keychain_->writes;
    EXPECT_TRUE(error_of("portable_key_export_backup_file", arguments)
                    .starts_with("could not create Lantrove backup folder: "));
    EXPECT_EQ(keychain_->writes, writes);

    // The vault's own refusals come before the folder is touched.
    fs::remove(backups_);
    // Each copy changes one argument, and nothing stands in the folder's way any more. That it is
    // still absent after both refusals shows that they came before it would have been made.
    auto short_passphrase = arguments;
    short_passphrase["passphrase"] = "short";
    EXPECT_EQ(error_of("portable_key_export_backup_file", short_passphrase),
              pkv::passphrase_length_invalid);
    auto nothing = arguments;
    nothing["keyRefs"] = Value::array();
    EXPECT_EQ(error_of("portable_key_export_backup_file", nothing), pkv::export_selection_empty);
    EXPECT_FALSE(fs::exists(backups_));

    // An existing folder is used as it is.
    fs::create_directory(backups_);
    EXPECT_TRUE(call("portable_key_export_backup_file", arguments));
    // An empty HOME counts as unset, and without USERPROFILE no home is left. The folder from the
    // export above still exists, yet this one fails, because the location is worked out again and
    // not remembered.
    env_.set("HOME", "");
    env_.unset("USERPROFILE");
    EXPECT_EQ(error_of("portable_key_export_backup_file", arguments),
              "could not resolve the user home directory for Lantrove backups");
}

} // namespace
} // namespace corvanthel::app
