// The portable key commands behind the real dispatcher: arguments first, then
// the gate, then the vault, whose item lives in a keychain in memory.
#include "commands/portable_keys/portable_key_commands.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "session_fakes.hpp"
#include "shell_test_host.hpp"

namespace corvanthel::app {
namespace {

namespace pkv = portable_key_vault;
using json::Value;

constexpr std::string_view gate_text =
    "Finish protected Lantrove activation before enabling custody.";

// Counts the vault item's reads, so a test can tell the vault was not touched.
class CountingKeychain final : public platform::Keychain {
  public:
    platform::KeychainResult<crypto::SecureBuffer> get(std::string_view service,
                                                       std::string_view account) override {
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

Value create_request(std::string label = "Key", std::string network = "local") {
    return {{"label", std::move(label)},
            {"network", std::move(network)},
            {"keyType", "signin"},
            {"category", "signin"},
            {"role", "identity"}};
}

class PortableKeyCommands : public ::testing::Test {
  protected:
    CommandBindings portable_key_bindings() {
        CommandBindings bindings;
        bind_portable_key_commands(
            bindings, {.gate = [this]() -> SessionResult<void> {
                           ++gate_calls_;
                           if (gate_fails_) {
                               return std::unexpected(std::string(gate_text));
                           }
                           return {};
                       },
                       .vault = [this] { return pkv::DesktopPortableKeyVault(keychain_); }});
        return bindings;
    }

    CommandOutcome call(std::string name, Value arguments = Value::object()) {
        return testing::dispatch_and_wait(dispatcher_, std::move(name), std::move(arguments));
    }
    std::string error_of(std::string name, Value arguments = Value::object()) {
        auto outcome = call(std::move(name), std::move(arguments));
        return outcome ? "(answered)" : outcome.error();
    }

    std::shared_ptr<CountingKeychain> keychain_ = std::make_shared<CountingKeychain>();
    std::atomic<int> gate_calls_ = 0;
    std::atomic<bool> gate_fails_ = false;
    PendingState state_;
    testing::RecordingHost host_;
    CommandBindings bindings_ = portable_key_bindings();
    Dispatcher dispatcher_{bindings_, state_, host_};
};

TEST_F(PortableKeyCommands, ArgumentFaultsComeFirstAndInReadingOrder) {
    gate_fails_ = true;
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
               auto r = create_request();
               r.erase("role");
               return r;
           }()}},
         "invalid args `request` for command `portable_key_generate`: missing field `role`"},
        {"portable_key_generate",
         {{"request",
           [] {
               auto r = create_request();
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
    };
    for (const auto& [name, arguments] : calls) {
        EXPECT_EQ(error_of(name, arguments), gate_text) << name;
    }
    EXPECT_EQ(gate_calls_, 9);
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
              {"privateKeyWif", "KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn"}});
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ((*imported)["address"], "1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH");
    EXPECT_EQ(error_of("portable_key_import_wif",
                       {{"request", create_request()},
                        {"privateKeyWif", "KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn"}}),
              pkv::wif_wrong_network);

    auto prepared = call("portable_key_prepare_recovery_phrase");
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ((*prepared)["wordCount"], 12);
    EXPECT_EQ((*prepared)["confirmationPositions"], Value::array({3, 8, 12}));
    const std::string phrase = (*prepared)["phrase"];
    std::vector<std::string> words;
    for (std::size_t start = 0; start <= phrase.size();) {
        auto end = std::min(phrase.find(' ', start), phrase.size());
        words.push_back(phrase.substr(start, end - start));
        start = end + 1;
    }
    ASSERT_EQ(words.size(), 12u);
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
    auto derived =
        call("portable_key_generate_from_recovery_phrase", {{"request", create_request("Next")}});
    ASSERT_TRUE(derived) << derived.error();

    const std::string ref = (*generated)["keyRef"];
    auto archived =
        call("portable_key_update", {{"keyRef", ref}, {"label", " Kept "}, {"status", "archived"}});
    ASSERT_TRUE(archived) << archived.error();
    EXPECT_EQ((*archived)["label"], "Kept");
    EXPECT_EQ((*archived)["status"], "archived");

    auto signature = call("portable_key_sign_digest",
                          {{"keyRef", ref},
                           {"digestBase64", "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="},
                           {"highRiskConfirmed", false}});
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_EQ((*signature)["algorithm"], "ECDSA_SECP256K1_COMPACT_SHA256");
    EXPECT_EQ((*signature)["recoveryId"], nullptr);
    EXPECT_EQ((*signature)["compactSignature"].get<std::string>().size(), 88u);

    const std::string derived_ref = (*derived)["keyRef"];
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
    std::ranges::sort(expected);
    EXPECT_EQ(refs, expected);
    EXPECT_EQ(gate_calls_, 13);
}

} // namespace
} // namespace corvanthel::app
