/*
 * Tests the key vault through a fixture whose keychain lives in memory, with a fixed clock and a
 * random source that can be switched off. A vault is built anew for each call, so the one thing
 * carried from call to call is the item in the shared keychain. Tests therefore act through one
 * vault, then check the result through another or by reading the raw stored text. Many tests run a
 * table of named cases, mostly one change away from a valid input, and compare the exact error.
 * The case order matters where several inputs are wrong at once, because it pins which check runs
 * first.
 */
#include "corvanthel/portable_key_vault/portable_key_vault.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/portable_key_vault/recovery_phrase.hpp"

namespace corvanthel::portable_key_vault {
namespace {

// The compressed mainnet WIF of the private key whose value is 1, the same key that scalar(1)
// builds as raw bytes. Tests use the two forms interchangeably.
constexpr std::string_view key_one_wif = "KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73sVHnoWn";
// For private key 1 the public key is the curve's generator point itself, so this value can be
// checked against the secp256k1 standard. The leading 02 marks the compressed form with an even y.
constexpr std::string_view key_one_public =
    "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
// A second mainnet key for tests that already store key one, where importing key one again would
// stop at the duplicate check.
constexpr std::string_view key_two_wif = "KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU74NMTptX4";
// Its words at positions 3, 8 and 12 are abandon, abandon and about, which is why imports of this
// phrase confirm with those three.
constexpr std::string_view abandon_phrase = "abandon abandon abandon abandon abandon abandon "
                                            "abandon abandon abandon abandon abandon about";
// Words 3, 8 and 12 are thank, useful and yellow. They differ from each other, so this phrase
// suits the tests of wrong confirmation words.
constexpr std::string_view legal_phrase =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";
// SHA-256 of "abc" in Base64.
constexpr std::string_view abc_digest = "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=";

// Turns a result into text that can be compared whether it failed or not. Reading error() from a
// successful result is not allowed, so success yields a marker that matches no expected message
// and shows up plainly in the failure output.
template <class T> std::string error_of(const VaultResult<T>& result) {
    return result ? std::string("(succeeded)") : result.error();
}

// The parameters run network, category, key type, while the record is filled in the order label,
// network, key type, category, role. So request("main", "payments") changes the category and
// leaves the key type at signin.
PortableKeyCreateRequest request(std::string network = "main", std::string category = "signin",
                                 std::string key_type = "signin") {
    return {"Key", std::move(network), std::move(key_type), std::move(category), "identity"};
}

// Builds a 32-byte big-endian private key: scalar(1) is 31 zero bytes followed by 01.
std::vector<std::uint8_t> scalar(std::uint8_t last) {
    std::vector<std::uint8_t> bytes(32);
    bytes[31] = last;
    return bytes;
}

// A keychain over memory whose reads and writes can be made to fail.
class SwitchableKeychain final : public platform::Keychain {
  public:
    platform::KeychainResult<crypto::SecureBuffer> get(std::string_view service,
                                                       std::string_view account) override {
        ++reads;
        // A refused read fails with Unavailable, which is not the same as an absent item: the
        // tests expect store_locked here, while an absent item reads as an empty vault.
        if (fail_reads) {
            return std::unexpected(
                platform::KeychainFailure{platform::KeychainError::Unavailable, "switched off"});
        }
        return inner->get(service, account);
    }
    platform::KeychainResult<void> set(std::string_view service, std::string_view account,
                                       crypto::Bytes value) override {
        // The refusal comes before the inner keychain is touched, so the old item stays exactly as
        // it was and can be compared afterwards.
        if (fail_writes) {
            return std::unexpected(
                platform::KeychainFailure{platform::KeychainError::Unavailable, "switched off"});
        }
        return inner->set(service, account, value);
    }
    platform::KeychainResult<void> remove(std::string_view service,
                                          std::string_view account) override {
        return inner->remove(service, account);
    }

    // Public so that the fixture can read and plant the stored item directly, past the switches.
    std::shared_ptr<platform::Keychain> inner = platform::make_memory_keychain();
    // The switches are atomic because the concurrency test calls this one keychain from 20 threads
    // at once.
    std::atomic<bool> fail_reads = false;
    std::atomic<bool> fail_writes = false;
    std::atomic<int> reads = 0;
};

class PortableKeyVaultTest : public ::testing::Test {
  protected:
    // Each call returns a new vault over the same keychain, so nothing a vault holds in memory can
    // make a test pass. The random function captures the fixture, so a vault must not outlive the
    // test that made it.
    DesktopPortableKeyVault vault() {
        return DesktopPortableKeyVault(
            keychain_,
            {.random =
                 [this](std::span<std::uint8_t> out) {
                     // When the switch is on, the buffer is left unfilled and false is returned,
                     // so the vault must go by the result and not use the bytes.
                     return !random_fails_ && crypto::fill_random(out).has_value();
                 },
             .now = [] { return std::chrono::sys_seconds(std::chrono::seconds(1769850900)); }});
    }

    // Reads the inner keychain, so it works while fail_reads is set. An empty optional means that
    // no item could be fetched, which tests use to show that nothing was written.
    std::optional<std::string> stored() {
        auto item = keychain_->inner->get(vault_service, vault_account);
        return item ? std::optional(std::string(item->view())) : std::nullopt;
    }
    // A failed ASSERT leaves this helper but not the test that called it; the failure is still
    // recorded.
    void store(std::string_view text) {
        ASSERT_TRUE(keychain_->inner->set(vault_service, vault_account, crypto::bytes_of(text)));
    }
    // Reads through the vault, so the stored item must parse and fail_reads must be off. Use
    // stored() when either may not hold.
    PortableVaultState state() { return vault().read_state().value(); }

    std::shared_ptr<SwitchableKeychain> keychain_ = std::make_shared<SwitchableKeychain>();
    std::atomic<bool> random_fails_ = false;
};

// Builds the record for private key 1 under several spellings of the network name, then decodes
// the resulting WIF again, so encoding and decoding are checked against each other as well as
// against the fixed values.
TEST_F(PortableKeyVaultTest, KeyOneGivesThePublishedWifAndAddressOnEachNetwork) {
    struct Case {
        std::string network, normalized, wif, address;
    };
    // Testnet and local share the same WIF and address, so the normalized network name is what
    // tells those two records apart.
    const std::vector<Case> cases{
        {"main", "mainnet", std::string(key_one_wif), "1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH"},
        {"Chain-Testnet", "testnet", "cMahea7zqjxrtgAbB7LSGbcQUr1uX1ojuat9jZodMN87JcbXMTcA",
         "mrCDrCybB6J1vRfbwM5hemdJz73FwDBC8r"},
        {"localpool", "local", "cMahea7zqjxrtgAbB7LSGbcQUr1uX1ojuat9jZodMN87JcbXMTcA",
         "mrCDrCybB6J1vRfbwM5hemdJz73FwDBC8r"},
    };
    for (const auto& c : cases) {
        auto built = vault().build_record(scalar(1), request(c.network), "generated", std::nullopt,
                                          std::nullopt);
        ASSERT_TRUE(built) << built.error();
        EXPECT_EQ(built->key.private_key_wif, c.wif) << c.network;
        EXPECT_EQ(built->descriptor.address, c.address) << c.network;
        EXPECT_EQ(built->descriptor.network, c.normalized) << c.network;
        EXPECT_EQ(built->descriptor.public_key_compressed, key_one_public);
        // This is the fixture's clock: 1769850900 seconds after the epoch is 09:15:00 UTC on 31
        // January 2026.
        EXPECT_EQ(built->descriptor.created_at, "2026-01-31T09:15:00Z");
        // The length is the 4 characters of the key_ prefix plus 32 more.
        EXPECT_EQ(built->descriptor.key_ref.size(), 36u);
        EXPECT_TRUE(built->descriptor.key_ref.starts_with("key_"));

        // The name is passed as the user typed it, such as Chain-Testnet, so decoding has to
        // normalize it without help from build_record.
        auto identity = decode_and_validate_wif(c.wif, c.network);
        ASSERT_TRUE(identity) << identity.error();
        EXPECT_EQ(identity->address, c.address);
        EXPECT_EQ(identity->network, c.normalized);
    }
}

// Separates texts that are broken from texts that are sound but of another kind. The first group
// gives wif_invalid and the second wif_wrong_network.
TEST_F(PortableKeyVaultTest, WifTextsOfAnotherFormAreRefused) {
    struct Case {
        std::string name, wif, network;
        std::string_view error;
    };
    std::string altered(key_one_wif);
    // The last character changes from n to o. Both belong to the Base58 alphabet, so it is the
    // checksum that must catch this, not the character check.
    altered.back() = 'o';
    // A compressed WIF carries a version byte, 32 key bytes and a trailing 01, 34 bytes in all.
    // The uncompressed and the 33-byte forms have a good checksum but the wrong shape, and that is
    // reported as a wrong network. Scalars 0 and n lie just outside the valid range of 1 to n-1,
    // so they are invalid although they decode.
    const std::vector<Case> cases{
        {"mainnet key for testnet", std::string(key_one_wif), "testnet", wif_wrong_network},
        {"uncompressed key", "5HpHagT65TZzG1PH3CSu63k8DbpvD8s5ip4nEB3kEsreAnchuDf", "main",
         wif_wrong_network},
        {"33-byte payload", "5HpHagT65TZzG1PH3CSu63k8DbpvD8s5ip4nEB3kEsrefhvB5QZ", "main",
         wif_wrong_network},
        {"scalar zero", "KwDiBf89QgGbjEhKnhXJuH7LrciVrZi3qYjgd9M7rFU73Nd2Mcv1", "main",
         wif_invalid},
        {"scalar n", "L5oLkpV3aqBjhki6LmvChTCV6odsp4SXM6FfU2Gppt5kFqRzExJJ", "main", wif_invalid},
        {"one character changed", altered, "main", wif_invalid},
        {"not base58", "0OIl", "main", wif_invalid},
        {"unknown network", std::string(key_one_wif), "regtest", network_invalid},
    };
    for (const auto& c : cases) {
        auto decoded = decode_and_validate_wif(c.wif, c.network);
        ASSERT_FALSE(decoded) << c.name;
        EXPECT_EQ(error_of(decoded), c.error) << c.name;
    }
    // The same mismatch through the vault: the refusal must come before any write, so the keychain
    // stays without an item.
    auto imported = vault().import_wif(request("testnet"), key_one_wif);
    EXPECT_EQ(error_of(imported), wif_wrong_network);
    EXPECT_FALSE(stored());
}

// Checks the label limits, the allowed names and the order of the checks, then confirms that
// build_record stores the cleaned label.
TEST_F(PortableKeyVaultTest, CreateRequestRules) {
    const std::string eighty(80, 'x');
    struct Case {
        std::string name;
        PortableKeyCreateRequest request;
        std::optional<std::string_view> error;
    };
    // Starts from a request that passes, so a label case fails for its label alone.
    auto with_label = [](std::string label) {
        auto r = request();
        r.label = std::move(label);
        return r;
    };
    // The limit of 80 applies after outer spaces are removed, so 84 characters with two spaces on
    // each side pass. Control characters are refused even at the edge: the line break in "ab\n" is
    // not trimmed away. The last two cases are wrong in several fields and show the order of
    // label, network, then purpose.
    const std::vector<Case> cases{
        {"80 characters", with_label(eighty), std::nullopt},
        {"80 characters inside spaces", with_label("  " + eighty + "  "), std::nullopt},
        {"80 two-byte characters", with_label([] {
             // Builds 80 characters that take 160 bytes in UTF-8. It passes because the limit
             // counts characters; a limit on bytes would refuse it.
             std::string s;
             for (int i = 0; i < 80; ++i) {
                 s += "\u00e9";
             }
             return s;
         }()),
         std::nullopt},
        {"81 characters", with_label(eighty + "x"), label_invalid},
        {"only spaces", with_label("   "), label_invalid},
        {"empty", with_label(""), label_invalid},
        {"tab inside", with_label("a\tb"), label_invalid},
        {"line break at the end", with_label("ab\n"), label_invalid},
        {"C1 control", with_label("a\u0085b"), label_invalid},
        {"delete", with_label("a\x7f"), label_invalid},
        {"unknown network", request("regtest"), network_invalid},
        {"mixed-case network", request("Corvanthel-MAINNET"), std::nullopt},
        {"unknown category", request("main", "savings"), purpose_invalid},
        {"unknown key type", request("main", "signin", "Signin"), purpose_invalid},
        {"unknown role", PortableKeyCreateRequest{"Key", "main", "signin", "signin", "owner"},
         purpose_invalid},
        {"label before network", PortableKeyCreateRequest{"", "regtest", "x", "x", "x"},
         label_invalid},
        {"network before purpose", PortableKeyCreateRequest{"Key", "regtest", "x", "x", "x"},
         network_invalid},
    };
    for (const auto& c : cases) {
        auto checked = validate_create_request(c.request);
        if (!c.error) {
            EXPECT_TRUE(checked) << c.name << ": " << checked.error();
        } else {
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(error_of(checked), *c.error) << c.name;
        }
    }
    // Outer spaces go but the double space inside stays. Both halves of the record must carry the
    // same cleaned label, since the label is kept in each.
    auto built = vault().build_record(scalar(1), with_label("  two  words "), "generated",
                                      std::nullopt, std::nullopt);
    ASSERT_TRUE(built);
    EXPECT_EQ(built->descriptor.label, "two  words");
    EXPECT_EQ(built->key.label, "two  words");
}

TEST_F(PortableKeyVaultTest, KeyClassFollowsCategoryThenKeyType) {
    struct Case {
        std::string category, key_type, key_class;
    };
    // The category decides first: onchain and payments fix the class whatever the key type says.
    // With the signin category the key type is consulted, and there transaction moves the key to
    // onchain_application while payment leaves it at principal_authority.
    const std::vector<Case> cases{
        {"onchain", "signin", "onchain_application"},
        {"payments", "transaction", "payment_hot"},
        {"signin", "transaction", "onchain_application"},
        {"signin", "payment", "principal_authority"},
        {"signin", "signin", "principal_authority"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(key_class_for(request("main", c.category, c.key_type)), c.key_class)
            << c.category << "/" << c.key_type;
    }
}

// Damages one field of a sound record at a time. The private key is the reference: the public key
// and address are compared with what it yields.
TEST_F(PortableKeyVaultTest, KeyRecordsAreCheckedAgainstTheirOwnPrivateKey) {
    // The record's key half is copied out here, as the vault and the result it came from are
    // temporaries that end with this statement.
    auto built = vault()
                     .build_record(scalar(1), request(), "generated", std::nullopt, std::nullopt)
                     .value()
                     .key;
    struct Case {
        std::string name;
        std::function<void(PortableKeyRecord&)> change;
        std::optional<std::string> error;
    };
    // Hex case does not count, and a missing address is accepted, but an address that is present
    // must match. Setting digit 65, the last of 66, from 8 to 9 keeps the length right, so the
    // comparison is reached; dropping that digit instead stops at the earlier shape check and
    // reports incomplete metadata.
    const std::vector<Case> cases{
        {"upper-case public key",
         [](PortableKeyRecord& k) {
             k.public_key_compressed =
                 encoding::hex_encode_upper(encoding::hex_decode(k.public_key_compressed).value());
         },
         std::nullopt},
        {"no address", [](PortableKeyRecord& k) { k.address.reset(); }, std::nullopt},
        {"another address",
         [](PortableKeyRecord& k) { k.address = "mrCDrCybB6J1vRfbwM5hemdJz73FwDBC8r"; },
         "portable key " + built.key_ref + " does not match its address"},
        {"another public key", [](PortableKeyRecord& k) { k.public_key_compressed[65] = '9'; },
         "portable key " + built.key_ref + " does not match its public key"},
        {"bad reference", [](PortableKeyRecord& k) { k.key_ref = "key a"; },
         std::string(key_reference_invalid)},
        {"blank role", [](PortableKeyRecord& k) { k.role = " "; },
         std::string(metadata_incomplete)},
        {"public key of 65 digits",
         [](PortableKeyRecord& k) { k.public_key_compressed.pop_back(); },
         std::string(metadata_incomplete)},
        {"WIF of another network", [](PortableKeyRecord& k) { k.network = "local"; },
         std::string(wif_wrong_network)},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case keeps one change from leaking into the next.
        auto key = built;
        c.change(key);
        auto checked = validate_key(key);
        if (!c.error) {
            EXPECT_TRUE(checked) << c.name << ": " << checked.error();
        } else {
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(error_of(checked), *c.error) << c.name;
        }
    }
}

TEST_F(PortableKeyVaultTest, DuplicatesAndTheKeyLimitAreRefusedLimitFirst) {
    auto one = vault().build_record(scalar(1), request(), "generated", std::nullopt, std::nullopt);
    ASSERT_TRUE(one);
    // The limit is 512 records. With 511 blank ones there is still room for one more, which is the
    // boundary from below.
    std::vector<StoredPortableKeyRecord> records(511);
    EXPECT_TRUE(reject_duplicate(records, key_one_public));
    records.push_back(*one);
    // With 512 records even a key that matches none of them is refused.
    EXPECT_EQ(error_of(reject_duplicate(records, "00")), vault_full);
    // Dropping a blank record brings the count back to 511, so the limit no longer applies and the
    // duplicate check can answer.
    records.erase(records.begin());
    std::string upper(key_one_public);
    std::ranges::transform(upper, upper.begin(), ::toupper);
    // The stored key is in lower case and the candidate in upper case, so the comparison has to
    // ignore hex case or the same key could be stored twice.
    EXPECT_EQ(error_of(reject_duplicate(records, upper)), key_already_present);
}

// A first start has no item, and that must read as success, not as a failure. Writing that state
// back pins the exact text, with no spaces and with seed written as null instead of being left
// out.
TEST_F(PortableKeyVaultTest, AnAbsentItemIsTheEmptyVault) {
    auto empty = vault().read_state();
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(vault().list_key_descriptors()->empty());
    ASSERT_TRUE(vault().write_state(*empty));
    EXPECT_EQ(
        stored(),
        R"({"format":"corvanthel-lantrove-native-portable-vault-v1","records":[],"seed":null})");
}

// Plants damaged documents and checks that both reading and changing the vault fail with the same
// error. If a change went ahead from a document it could not read, the write would destroy the
// keys in it.
TEST_F(PortableKeyVaultTest, StoredDocumentsThatDoNotReadAreNeverOverwritten) {
    auto valid_state = [this] {
        // Clears the item first, since importing key one again would be refused as a duplicate and
        // value() would fail.
        keychain_->inner->remove(vault_service, vault_account).value();
        vault().import_wif(request(), key_one_wif).value();
        return json::parse(*stored()).value();
    };
    auto entry = valid_state()["records"][0];
    const auto entry_ref = entry["descriptor"]["keyRef"].get<std::string>();
    struct Case {
        std::string name;
        std::string text;
        std::string error;
    };
    // Makes one change to a document the vault itself wrote, so each such case is damaged in a
    // single respect. It rewrites the keychain item as it goes; the loop below plants its own text
    // for each case, so this does no harm.
    auto edited = [&](const std::function<void(json::Value&)>& change) {
        auto document = valid_state();
        change(document);
        return json::write_compact(document).value();
    };
    const std::string corrupt(vault_corrupt);
    const std::vector<Case> cases{
        {"not JSON", "{", corrupt},
        {"an array", "[]", corrupt},
        {"format missing", edited([](json::Value& d) { d.erase("format"); }), corrupt},
        {"format a number", edited([](json::Value& d) { d["format"] = 1; }), corrupt},
        {"format of a later version", edited([](json::Value& d) {
             // An unfamiliar version gets its own error that names the format found, while a
             // missing or non-text format counts as corrupt.
             d["format"] = "corvanthel-lantrove-native-portable-vault-v2";
         }),
         unsupported_format_text("corvanthel-lantrove-native-portable-vault-v2")},
        {"records missing", edited([](json::Value& d) { d.erase("records"); }), corrupt},
        {"unknown member in a key",
         edited([](json::Value& d) { d["records"][0]["key"]["note"] = "x"; }), corrupt},
        {"unknown member in the seed", edited([](json::Value& d) {
             // The seed is as strict as a key: the three other members are present and x alone is
             // unknown, yet the document is refused.
             d["seed"] = {{"format", "f"}, {"value", "v"}, {"nextDerivationIndex", 1}, {"x", 1}};
         }),
         corrupt},
        {"repeated key reference", edited([&](json::Value& d) {
             // The twin's public key is changed so that the repeated reference is the fault under
             // test and not a repeated key.
             auto twin = d["records"][0];
             twin["key"]["publicKeyCompressed"] = "03";
             d["records"].push_back(twin);
         }),
         corrupt},
    };
    // One reading call and two changing calls must all report the read error. For update_key this
    // means that reading fails before the reference is looked up, as a failed lookup would give
    // key_not_found.
    for (const auto& c : cases) {
        store(c.text);
        EXPECT_EQ(error_of(vault().list_key_descriptors()), c.error) << c.name;
        EXPECT_EQ(error_of(vault().generate_key(request())), c.error) << c.name;
        EXPECT_EQ(error_of(vault().update_key(entry_ref, "New", "active")), c.error) << c.name;
        EXPECT_EQ(stored(), c.text) << c.name;
    }

    // Unknown members outside the keys are skipped and dropped by the next write.
    store(edited([](json::Value& d) {
        d["extra"] = true;
        d["records"][0]["descriptor"]["note"] = 1;
        d["records"][0]["other"] = 2;
    }));
    ASSERT_TRUE(vault().generate_key(request()));
    EXPECT_EQ(stored()->find("extra"), std::string::npos);
    EXPECT_EQ(stored()->find("note"), std::string::npos);
    EXPECT_EQ(stored()->find("other"), std::string::npos);
    // The imported key and the generated one, which shows that skipping unknown members did not
    // drop the record holding them.
    EXPECT_EQ(vault().list_key_descriptors()->size(), 2u);
}

// Each operation that changes the vault must pass on a refused write as store_refused and leave
// the old item untouched.
TEST_F(PortableKeyVaultTest, AFailedWriteLeavesTheItemAsItWas) {
    auto first = vault().import_wif(request(), key_one_wif);
    ASSERT_TRUE(first) << first.error();
    // The phrase is stored beforehand so that deriving from it gets as far as the write; without
    // it the call would stop at phrase_missing.
    ASSERT_TRUE(
        vault().import_recovery_phrase(request(), abandon_phrase, {"abandon", "abandon", "about"}));
    const auto before = stored();
    keychain_->fail_writes = true;
    const std::string refused(store_refused);
    EXPECT_EQ(error_of(vault().generate_key(request())), refused);
    // Key two is used because key one is already stored and would fail earlier as a duplicate.
    EXPECT_EQ(error_of(vault().import_wif(request(), key_two_wif)), refused);
    EXPECT_EQ(error_of(vault().generate_from_recovery_phrase(request())), refused);
    EXPECT_EQ(error_of(vault().update_key(first->key_ref, "Renamed", "archived")), refused);
    EXPECT_EQ(error_of(vault().remove_key(first->key_ref, "REMOVE " + first->key_ref)), refused);
    // Comparing the whole text also covers the derivation index, which must not advance when the
    // derived key could not be saved.
    EXPECT_EQ(stored(), before);

    // Writes work again here, so the errors that follow can come from the failed read alone.
    // Generating a key reads the vault before adding to it and reports the same error as listing.
    keychain_->fail_writes = false;
    keychain_->fail_reads = true;
    EXPECT_EQ(error_of(vault().list_key_descriptors()), store_locked);
    EXPECT_EQ(error_of(vault().generate_key(request())), store_locked);
}

// Covers each use of random bytes: new keys, new phrases, key references and plain random text.
// None of them may go on with an unfilled buffer.
TEST_F(PortableKeyVaultTest, AFailingRandomSourceStoresNothing) {
    random_fails_ = true;
    EXPECT_EQ(error_of(vault().generate_key(request())), randomness_unavailable);
    EXPECT_EQ(error_of(vault().prepare_recovery_phrase()), phrase_generation_failed);
    // The key reference is random too.
    EXPECT_EQ(error_of(vault().import_wif(request(), key_one_wif)), randomness_unavailable);
    EXPECT_EQ(error_of(vault().random_hex(300)), randomness_unavailable);
    EXPECT_FALSE(stored());
    random_fails_ = false;
    // The argument counts bytes and each byte gives two hex digits, so 300 gives 600.
    auto hex = vault().random_hex(300);
    ASSERT_TRUE(hex);
    EXPECT_EQ(hex->size(), 600u);
    EXPECT_TRUE(
        std::ranges::all_of(*hex, [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
}

// Each thread reads the vault, adds a key and writes the whole item back. If two threads
// overlapped, the later write would lose the earlier key and the count would fall below 20. The
// threads use separate vault objects, so a lock held per object would not be enough.
TEST_F(PortableKeyVaultTest, ConcurrentGenerationsAreAllKept) {
    std::vector<std::thread> threads;
    std::atomic<int> failures = 0;
    for (int i = 0; i < 20; ++i) {
        threads.emplace_back([&] {
            if (!vault().generate_key(request("local"))) {
                // Failures are counted here and checked after the join, which keeps the assertion
                // on the main thread.
                ++failures;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, 0);
    auto listed = vault().list_key_descriptors();
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 20u);
    for (const auto& descriptor : *listed) {
        // Local keys use the testnet encoding, in which addresses begin with m or n and compressed
        // WIFs with c.
        EXPECT_TRUE(descriptor.address->starts_with("m") || descriptor.address->starts_with("n"));
    }
    EXPECT_TRUE(state().records[0].key.private_key_wif.starts_with("c"));
}

TEST_F(PortableKeyVaultTest, WifImportStoresBothHalvesAndRefusesTheSameKeyTwice) {
    auto imported = vault().import_wif(request("MAIN", "payments", "transaction"), key_one_wif);
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(imported->network, "mainnet");
    EXPECT_EQ(imported->source, "wif_import");
    EXPECT_EQ(imported->key_class, "payment_hot");
    EXPECT_EQ(imported->address, "1BgGZ9tcN4rm9KBzDn7KprQz87SZ26SAMH");
    auto entry = state().records.at(0);
    // The returned descriptor must equal the stored one, so callers can rely on it without reading
    // the vault again.
    EXPECT_EQ(entry.descriptor, *imported);
    EXPECT_EQ(entry.key.private_key_wif, key_one_wif);
    EXPECT_EQ(entry.key.key_type, "transaction");
    EXPECT_EQ(entry.key.category, "payments");
    // An imported key does not come from a phrase, so it must not claim a place in a derivation
    // sequence.
    EXPECT_FALSE(entry.key.wallet_id);
    EXPECT_FALSE(entry.key.derivation_index);
    // The second request differs in category and key type and is still refused: the key itself
    // decides what a duplicate is, not its purpose.
    EXPECT_EQ(error_of(vault().import_wif(request(), key_one_wif)), key_already_present);

    auto generated = vault().generate_key(request("mainnet"));
    ASSERT_TRUE(generated);
    EXPECT_TRUE(generated->address->starts_with("1"));
    // New records go to the end, so the generated key sits at index 1 behind the import.
    const auto wif = state().records.at(1).key.private_key_wif;
    // Mainnet WIFs of compressed keys begin with K or L, and which one depends on the random key.
    EXPECT_TRUE(wif.starts_with("K") || wif.starts_with("L")) << wif;
}

// Pins the derived private keys for fixed inputs. A change in the formula would make a phrase
// restore different keys, so a failure here means that existing phrases no longer work.
TEST_F(PortableKeyVaultTest, PhraseKeysComeFromTheCounterFormula) {
    struct Case {
        std::uint32_t index;
        std::string private_key;
    };
    const std::vector<Case> cases{
        {0, "2e88900fd1035c1674de672dbf453e1801c34fb907506ab839b64e3315828df0"},
        {1, "75102ad38cab7bdb8bd83d540e7e7bd26b256cb0865e9a3a1cb052f4db46d4f2"},
        {7, "ff28943dd2a56e22275e7b4c25131077f95662315f323f2b4edd92f5ea5afefe"},
    };
    for (const auto& c : cases) {
        // Derivation takes the phrase and the index and no vault, so index 7 can be asked for
        // directly without deriving those before it.
        auto derived = derive_mnemonic_key(abandon_phrase, c.index);
        ASSERT_TRUE(derived) << derived.error();
        EXPECT_EQ(encoding::hex_encode_lower(derived->private_key), c.private_key) << c.index;
        EXPECT_EQ(derived->counter, 0u);
    }
    EXPECT_EQ(error_of(derive_mnemonic_key("abandon about", 0)), phrase_invalid);
}

// Follows the seed's counter through import, derivation, removal and another derivation.
TEST_F(PortableKeyVaultTest, PhraseImportThenDerivationsNeverReuseAnIndex) {
    auto imported = vault().import_recovery_phrase(request("testnet"), abandon_phrase,
                                                   {"abandon", "abandon", "about"});
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(imported->public_key_compressed,
              "0315e5af13ff66bb0b88f177afe98a19a936dc19fa6279b76a7031cf4b5d55718e");
    EXPECT_EQ(imported->address, "moTLSMSeXTsKmFkoWrAM3wvacAUFmaykB9");
    EXPECT_EQ(imported->source, "mnemonic");
    auto after_import = state();
    // The import itself uses index 0, so the stored next index is already 1.
    EXPECT_EQ(after_import.seed,
              (PortableSeedMaterial{"corvanthel-mnemonic-v1", std::string(abandon_phrase), 1}));
    EXPECT_EQ(after_import.records[0].key.derivation_index, 0);
    EXPECT_EQ(after_import.records[0].key.derivation_path, "cvl-mnemonic/0");

    auto next = vault().generate_from_recovery_phrase(request("testnet"));
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->public_key_compressed,
              "02f021938a11ebc338ecfa96c445e928e7dc31ed9ef32bd5757c683d5338bc65ed");
    EXPECT_EQ(state().records[1].key.derivation_path, "cvl-mnemonic/1");
    EXPECT_EQ(state().seed->next_derivation_index, 2);

    // Removing key 1 must not turn the counter back. Derivation is repeatable, so using index 1
    // again would bring back the very key just removed; the next key takes index 2 and leaves the
    // counter at 3.
    ASSERT_TRUE(vault().remove_key(next->key_ref, "REMOVE " + next->key_ref));
    auto third = vault().generate_from_recovery_phrase(request("testnet"));
    ASSERT_TRUE(third) << third.error();
    EXPECT_NE(third->public_key_compressed, next->public_key_compressed);
    EXPECT_EQ(state().records[1].key.derivation_index, 2);
    EXPECT_EQ(state().seed->next_derivation_index, 3);

    // The phrase is valid, correctly confirmed and different from the stored one, and is still
    // refused: replacing the seed would lose the source of the keys derived so far.
    EXPECT_EQ(error_of(vault().import_recovery_phrase(request(), legal_phrase,
                                                      {"thank", "useful", "yellow"})),
              phrase_already_present);
}

// Checks how forgiving the import is about typing and how strict it is about content, and that the
// phrase is judged before the confirmation words.
TEST_F(PortableKeyVaultTest, PhraseImportChecksThePhraseThenTheConfirmationWords) {
    struct Case {
        std::string name;
        std::string phrase;
        std::vector<std::string> words;
        std::optional<std::string_view> error;
    };
    // Letter case and extra white space are forgiven in both phrase and words. The words must be
    // exactly the three at positions 3, 8 and 12, also for a 24-word phrase. The checksum case
    // ends in year instead of yellow and gives no words either, so phrase_invalid shows that the
    // phrase is checked first.
    const std::vector<Case> cases{
        {"typed loosely",
         "  LEGAL winner\tthank  year wave sausage worth useful legal winner "
         "thank Yellow\n",
         {" Thank ", "USEFUL", "yellow\t"},
         std::nullopt},
        {"two words", std::string(legal_phrase), {"thank", "useful"}, phrase_confirmation_mismatch},
        {"four words",
         std::string(legal_phrase),
         {"thank", "useful", "yellow", "legal"},
         phrase_confirmation_mismatch},
        {"wrong word",
         std::string(legal_phrase),
         {"thank", "worth", "yellow"},
         phrase_confirmation_mismatch},
        {"no words", std::string(legal_phrase), {}, phrase_confirmation_mismatch},
        {"wrong checksum before the words",
         "legal winner thank year wave sausage worth useful legal winner thank year",
         {},
         phrase_invalid},
        {"24 words confirmed at 3, 8 and 12",
         "hamster diagram private dutch cause delay private meat slide toddler razor book happy "
         "fancy gospel tennis maple dilemma loan word shrug inflict delay length",
         {"private", "meat", "book"},
         std::nullopt},
    };
    for (const auto& c : cases) {
        // A case that succeeds leaves a seed behind, and without this the next one would fail with
        // phrase_already_present.
        keychain_->inner->remove(vault_service, vault_account).value();
        auto imported = vault().import_recovery_phrase(request(), c.phrase, c.words);
        if (!c.error) {
            ASSERT_TRUE(imported) << c.name << ": " << imported.error();
        } else {
            ASSERT_FALSE(imported) << c.name;
            EXPECT_EQ(error_of(imported), *c.error) << c.name;
            EXPECT_FALSE(stored()) << c.name;
        }
    }
    // The loosely typed phrase is stored normalized and gives the normalized phrase's key.
    keychain_->inner->remove(vault_service, vault_account).value();
    auto loose = vault().import_recovery_phrase(request(), cases[0].phrase, cases[0].words);
    ASSERT_TRUE(loose);
    EXPECT_EQ(state().seed->value, legal_phrase);
    EXPECT_EQ(loose->public_key_compressed,
              "03f6ae39e000baa0b354da4c89fd13432c23a2ca7c6c31ebf23a45be07c12093d2");
}

// A vault can be readable and its seed still unfit for use. These faults are reported by the
// derivation with errors of their own, not as a corrupt vault.
TEST_F(PortableKeyVaultTest, DerivationNeedsASoundStoredPhrase) {
    EXPECT_EQ(error_of(vault().generate_from_recovery_phrase(request())), phrase_missing);
    ASSERT_TRUE(
        vault().import_recovery_phrase(request(), abandon_phrase, {"abandon", "abandon", "about"}));
    auto document = json::parse(*stored()).value();
    document["seed"]["nextDerivationIndex"] = -1;
    store(json::write_compact(document).value());
    EXPECT_EQ(error_of(vault().generate_from_recovery_phrase(request())), stored_phrase_invalid);
    // Each step puts the previous field right before breaking another, so that one fault at a time
    // is tested.
    document["seed"]["nextDerivationIndex"] = 1;
    document["seed"]["format"] = "other";
    store(json::write_compact(document).value());
    EXPECT_EQ(error_of(vault().generate_from_recovery_phrase(request())), stored_phrase_invalid);
    document["seed"]["format"] = "corvanthel-mnemonic-v1";
    document["seed"]["value"] = "abandon about";
    store(json::write_compact(document).value());
    EXPECT_EQ(error_of(vault().generate_from_recovery_phrase(request())), phrase_invalid);
}

TEST_F(PortableKeyVaultTest, PreparedPhrasesAreFreshAndStoreNothing) {
    auto first = vault().prepare_recovery_phrase();
    auto second = vault().prepare_recovery_phrase();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->phrase.view(), second->phrase.view());
    // Eleven spaces separate twelve words.
    EXPECT_EQ(std::ranges::count(first->phrase.view(), ' '), 11);
    EXPECT_TRUE(valid_english_mnemonic(first->phrase.view()));
    EXPECT_FALSE(stored());
    // The phrase is the one field set here, yet the text must carry a count of 12 and the
    // positions 3, 8 and 12, the same positions that the import checks.
    PortableRecoveryPhrasePreparation fixed;
    fixed.phrase = crypto::SecureBuffer(legal_phrase);
    EXPECT_EQ(write_preparation(fixed).view(),
              R"({"phrase":"legal winner thank year wave sausage worth useful legal winner )"
              R"(thank yellow","wordCount":12,"confirmationPositions":[3,8,12]})");
}

// RFC 6979 derives the nonce from the key and the digest, so a signature is repeatable and can be
// compared byte for byte with one made elsewhere. Key 2 is there for the low-s rule: its s must be
// replaced by n - s, which the fixed value shows.
TEST_F(PortableKeyVaultTest, SignaturesMatchAnIndependentSignerAndAreLowS) {
    auto one = vault().import_wif(request(), key_one_wif);
    auto two = vault().import_wif(request(), key_two_wif);
    ASSERT_TRUE(one && two);
    struct Case {
        std::string key_ref;
        std::string public_key;
        std::string signature;
    };
    // Computed with another library's RFC 6979 signer; key 2's raw s is above n/2.
    const std::vector<Case> cases{
        {one->key_ref, one->public_key_compressed,
         "dWAbE4WQnqaY4/"
         "1uJuX6UQUSe9IpnTqwudn5PfW4uZwornzI+Wnmtvsf6sR3gYp1pG6MNk6I39yYgOGlF1xL0Q=="},
        {two->key_ref, two->public_key_compressed,
         "DAWSrp6SBPt2dGhxTEF/2mZjovVK50GAqCn5Gx7EQ+AMovc1cy9x88xbDCtzMVwM9nrIFCAFYqa8vWGvRy/"
         "jfg=="},
    };
    for (const auto& c : cases) {
        auto signed_digest = vault().sign_digest(c.key_ref, abc_digest, false);
        ASSERT_TRUE(signed_digest) << signed_digest.error();
        EXPECT_EQ(signed_digest->compact_signature, c.signature);
        // 64 signature bytes take 88 Base64 characters: 22 groups of 4, the last one padded.
        EXPECT_EQ(signed_digest->compact_signature.size(), 88u);
        EXPECT_TRUE(crypto::secp256k1_verify_digest(encoding::hex_decode(c.public_key).value(),
                                                    encoding::base64_decode(abc_digest).value(),
                                                    encoding::base64_decode(c.signature).value()));
        EXPECT_EQ(vault().sign_digest(c.key_ref, abc_digest, false)->compact_signature,
                  c.signature);
    }
    // Confirming a key that does not need it is harmless: the signature is the same as the
    // unconfirmed one. The recovery id is written as null, not left out.
    EXPECT_EQ(write_signature(*vault().sign_digest(one->key_ref, abc_digest, true)),
              R"({"keyRef":")" + one->key_ref +
                  R"(","algorithm":"ECDSA_SECP256K1_COMPACT_SHA256","compactSignature":")" +
                  cases[0].signature + R"(","recoveryId":null})");
}

// Shows which fault is reported when, and that the key's class, not its status, decides whether
// confirmation is needed.
TEST_F(PortableKeyVaultTest, SigningChecksTheDigestThenTheKeyAndItsClass) {
    auto plain = vault().import_wif(request(), key_one_wif).value();
    auto hot = vault().generate_key(request("main", "payments")).value();
    auto onchain = vault().generate_key(request("main", "onchain")).value();
    // Archiving does not stop a key from signing, as the first case below expects.
    ASSERT_TRUE(vault().update_key(plain.key_ref, "Archived", "archived"));
    // 32 bytes encode to 44 characters including one equals sign; keeping 43 removes just that
    // sign.
    const std::string unpadded(abc_digest.substr(0, 43));
    // This and the next value are proper Base64, so they pass the text check and fail on size, one
    // byte to either side of 32.
    const std::string short_digest = encoding::base64_encode(std::vector<std::uint8_t>(31, 1));
    const std::string long_digest = encoding::base64_encode(std::vector<std::uint8_t>(33, 1));
    struct Case {
        std::string name, key_ref, digest;
        bool confirmed;
        std::optional<std::string_view> error;
    };
    // The unknown key is sent with confirmation given, so a missing confirmation cannot be the
    // cause. The payment key appears with and without it to show that the flag alone makes the
    // difference.
    const std::vector<Case> cases{
        {"archived principal key", plain.key_ref, std::string(abc_digest), false, std::nullopt},
        {"no padding", plain.key_ref, unpadded, false, digest_not_base64},
        {"url alphabet", plain.key_ref, "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0=", false,
         digest_not_base64},
        {"31 bytes", plain.key_ref, short_digest, false, digest_wrong_size},
        {"33 bytes", plain.key_ref, long_digest, false, digest_wrong_size},
        {"unknown key", "key_missing", std::string(abc_digest), true, key_not_found},
        {"payment key unconfirmed", hot.key_ref, std::string(abc_digest), false,
         high_risk_unconfirmed},
        {"payment key confirmed", hot.key_ref, std::string(abc_digest), true, std::nullopt},
        {"on-chain key unconfirmed", onchain.key_ref, std::string(abc_digest), false,
         high_risk_unconfirmed},
    };
    for (const auto& c : cases) {
        auto signed_digest = vault().sign_digest(c.key_ref, c.digest, c.confirmed);
        if (!c.error) {
            EXPECT_TRUE(signed_digest) << c.name << ": " << signed_digest.error();
        } else {
            ASSERT_FALSE(signed_digest) << c.name;
            EXPECT_EQ(error_of(signed_digest), *c.error) << c.name;
        }
    }
    // The digest is checked before the vault is read.
    keychain_->fail_reads = true;
    // Had the vault been read first, the answer would be store_locked.
    EXPECT_EQ(error_of(vault().sign_digest(plain.key_ref, unpadded, false)), digest_not_base64);
}

// Listing sorts by key reference, while the stored records stay in the order they were added.
// References are random, so the two orders usually differ and must not be confused.
TEST_F(PortableKeyVaultTest, ListingUpdatingAndRemovingKeepTheStoredOrder) {
    std::vector<PortableKeyDescriptor> added;
    for (int i = 0; i < 3; ++i) {
        added.push_back(vault().generate_key(request()).value());
    }
    auto listed = vault().list_key_descriptors().value();
    auto sorted = added;
    std::ranges::sort(sorted, {}, &PortableKeyDescriptor::key_ref);
    EXPECT_EQ(listed, sorted);

    auto updated = vault().update_key(added[0].key_ref, "  Savings  ", "archived");
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(updated->label, "Savings");
    EXPECT_EQ(updated->status, "archived");
    // Label and status are kept in both halves of a record, so an update has to reach the key half
    // as well as the returned descriptor.
    EXPECT_EQ(state().records[0].key.label, "Savings");
    EXPECT_EQ(state().records[0].key.status, "archived");

    // The calls are stored as functions and run in the loop, after the stored text has been noted
    // for comparison.
    struct Case {
        std::string name;
        std::function<VaultResult<PortableKeyDescriptor>()> call;
        std::string_view error;
    };
    const auto& ref = added[1].key_ref;
    // Status and confirmation must match to the letter, including case and spaces. A blank label
    // together with a bad status reports the label. The last case confirms its unknown reference
    // correctly, so it gets past the confirmation and fails at the lookup.
    const std::vector<Case> cases{
        {"capital status", [&] { return vault().update_key(ref, "L", "Archived"); },
         status_invalid},
        {"blank label before status", [&] { return vault().update_key(ref, "  ", "gone"); },
         label_invalid},
        {"unknown reference", [&] { return vault().update_key("key_0", "L", "active"); },
         key_not_found},
        {"lower-case confirmation", [&] { return vault().remove_key(ref, "remove " + ref); },
         removal_confirmation_invalid},
        {"trailing space", [&] { return vault().remove_key(ref, "REMOVE " + ref + " "); },
         removal_confirmation_invalid},
        {"unknown reference removed", [&] { return vault().remove_key("key_0", "REMOVE key_0"); },
         key_not_found},
    };
    const auto before = stored();
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(c.call()), c.error) << c.name;
    }
    EXPECT_EQ(stored(), before);
    // Refused confirmations never read the vault.
    keychain_->fail_reads = true;
    // The space after REMOVE is missing. A vault read would have failed with store_locked, so this
    // error shows that the text was judged first.
    EXPECT_EQ(error_of(vault().remove_key(ref, "REMOVE" + ref)), removal_confirmation_invalid);
    EXPECT_EQ(error_of(vault().update_key(ref, "L", "deleted")), status_invalid);
    keychain_->fail_reads = false;

    auto removed = vault().remove_key(ref, "REMOVE " + ref);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(removed->key_ref, ref);
    auto left = state();
    ASSERT_EQ(left.records.size(), 2u);
    // Removing the middle record closes the gap without reordering the two on either side.
    EXPECT_EQ(left.records[0].descriptor.key_ref, added[0].key_ref);
    EXPECT_EQ(left.records[1].descriptor.key_ref, added[2].key_ref);
}

TEST_F(PortableKeyVaultTest, SharedHelpers) {
    // Members are sorted inside nested objects too, including those held in an array, so equal
    // values give equal text however they were written.
    auto canonical = canonical_value(json::parse(R"({"b":1,"a":[{"d":2,"c":3}]})").value());
    EXPECT_EQ(json::write_compact(canonical).value(), R"({"a":[{"c":3,"d":2}],"b":1})");
    // The prefix must be followed by 16 characters. The next three cases are one character short,
    // end in a character that is not allowed, and carry another prefix.
    EXPECT_TRUE(valid_prefixed_id("kcp_0123456789abcdef"));
    EXPECT_FALSE(valid_prefixed_id("kcp_0123456789abcde"));
    EXPECT_FALSE(valid_prefixed_id("kcp_0123456789abcde."));
    EXPECT_FALSE(valid_prefixed_id("kcx_0123456789abcdef"));
    // 128 characters is the longest reference accepted; 129 and the empty text mark the limits on
    // both sides.
    EXPECT_TRUE(valid_key_reference(std::string(128, 'a')));
    EXPECT_FALSE(valid_key_reference(std::string(129, 'a')));
    EXPECT_FALSE(valid_key_reference(""));
}

} // namespace
} // namespace corvanthel::portable_key_vault
