/*
 * Compares a device-transfer bundle with the vault, then imports it once or recognises that an
 * earlier attempt already did. Both entry points demand the bundle's destination confirmation
 * secret before they read the vault, and both hold the vault copy in a wrapper that wipes it. The
 * import takes the comparison the user reviewed, checks its approval, and compares the bundle with
 * the vault as it stands now. An equal hash leads to the shared merge, a finished earlier merge
 * leads to a rebuilt receipt, and any other difference is refused. The caller's pending receipt id
 * and time go on the receipt either way.
 */
#include "corvanthel/portable_key_vault/device_transfer_import.hpp"

#include <algorithm>

#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/portable_key_vault/portable_key_vault.hpp"

namespace corvanthel::portable_key_vault {

namespace {

constexpr std::string_view transfer_add_missing = "add_missing";
constexpr std::string_view transfer_already_present = "already_present";

std::unexpected<std::string> transfer_failure(std::string_view text) {
    return std::unexpected(std::string(text));
}

// Folds only ASCII letters, so "02AB" equals "02ab"; texts of different length are unequal.
bool transfer_same_hex(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        return lower(x) == lower(y);
    });
}

// The prefix takes 7 characters and a SHA-256 digest 64 hex digits, which gives 71. Upper-case
// digits are refused, as the comparison hash is written in lower case.
bool transfer_digest_reference(std::string_view text) {
    return text.size() == 71 && text.starts_with("sha256:") &&
           std::ranges::all_of(text.substr(7), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The vault copy a transfer step reads, wiped on every way out.
class TransferHeldState {
  public:
    explicit TransferHeldState(PortableVaultState state) : state_(std::move(state)) {}
    ~TransferHeldState() { wipe(state_); }
    // A copy would be a second set of private keys with a lifetime of its own.
    TransferHeldState(const TransferHeldState&) = delete;
    TransferHeldState& operator=(const TransferHeldState&) = delete;
    const PortableVaultState& operator*() const { return state_; }

  private:
    PortableVaultState state_;
};

} // namespace

// The prefix and at least eight characters of letters, digits, hyphen or underscore, so 12 in
// total is the shortest id accepted.
bool valid_pending_receipt_id(std::string_view receipt_id) {
    return receipt_id.size() >= 12 && receipt_id.starts_with("kir_") &&
           std::ranges::all_of(receipt_id.substr(4), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
           });
}

bool valid_pending_import_time(std::string_view imported_at) {
    return rfc3339::valid(imported_at);
}

// Decides whether the vault now looks exactly as the reviewed import would have left it. If the
// review listed two keys to add and one already present, the present comparison must show none to
// add and three already present, with the same descriptor and confirmation text. The hashes
// themselves are not compared with each other, since adding keys changes the effects and the
// target keys that go into them.
bool completed_device_transfer_matches(const KeyImportComparison& reviewed,
                                       const KeyImportComparison& now) {
    const auto added = static_cast<std::uint64_t>(
        std::ranges::count(reviewed.entries, transfer_add_missing, &KeyImportEntry::effect));
    const auto present = static_cast<std::uint64_t>(
        std::ranges::count(reviewed.entries, transfer_already_present, &KeyImportEntry::effect));
    // The same order as compare_bundle_against_state uses, because the lists are compared as
    // vectors. The conflict acknowledgement has no place here, as a review with conflicts is
    // refused.
    std::vector<std::string> expected_acknowledgements;
    if (added > 0) {
        expected_acknowledgements.emplace_back("private_keys_will_be_added");
    }
    const auto& seed = reviewed.summary.seed_effect;
    if (seed == "install_missing") {
        expected_acknowledgements.emplace_back("recovery_seed_will_be_installed");
    }
    // The seed effect a finished import must show: a seed that was to be installed now counts as
    // already present, and one that was not included stays so. A conflicting seed or an unknown
    // effect cannot be resumed.
    std::string_view seed_now;
    if (seed == "not_included") {
        seed_now = "not_included";
    } else if (seed == "install_missing" || seed == transfer_already_present) {
        seed_now = transfer_already_present;
    } else {
        return false;
    }
    const std::uint64_t entry_count = reviewed.entries.size();
    const auto& r = reviewed.summary;
    const auto& n = now.summary;
    if (!transfer_digest_reference(reviewed.comparison_hash) ||
        reviewed.bundle_id != reviewed.descriptor.bundle_id ||
        reviewed.descriptor != now.descriptor ||
        reviewed.confirmation_text != now.confirmation_text || r.overwrites_private_material ||
        r.add_count != added || r.already_present_count != present || r.conflict_count != 0 ||
        added + present != entry_count ||
        reviewed.required_acknowledgements != expected_acknowledgements || n.add_count != 0 ||
        n.already_present_count != entry_count || n.conflict_count != 0 ||
        n.seed_effect != seed_now || n.overwrites_private_material) {
        return false;
    }
    // Entries are paired by position, which works because both comparisons list the keys in bundle
    // order.
    const std::size_t pairs = std::min(reviewed.entries.size(), now.entries.size());
    for (std::size_t i = 0; i < pairs; ++i) {
        const auto& before = reviewed.entries[i];
        const auto& after = now.entries[i];
        if (before.key_ref != after.key_ref ||
            !transfer_same_hex(before.public_key_compressed, after.public_key_compressed) ||
            (before.effect != transfer_add_missing && before.effect != transfer_already_present) ||
            after.effect != transfer_already_present) {
            return false;
        }
    }
    return true;
}

VaultResult<KeyImportComparison>
DesktopPortableKeyVault::compare_device_transfer_bundle(const PortableKeyBundle& bundle) const {
    if (!bundle.destination_confirmation_secret) {
        return transfer_failure(device_transfer_missing_proof);
    }
    auto read = read_state();
    if (!read) {
        return std::unexpected(read.error());
    }
    const TransferHeldState state(std::move(*read));
    return compare_bundle_against_state(bundle, *state);
}

VaultResult<KeyImportReceipt>
DesktopPortableKeyVault::import_or_resume_device_transfer_bundle_merge_only(
    const PortableKeyBundle& bundle, const KeyImportComparison& reviewed,
    const std::vector<std::string>& acknowledgements, std::string_view confirmation_text,
    std::string_view pending_receipt_id, std::string_view pending_imported_at) const {
    // Without this secret the receipt could carry no destination confirmation proof.
    if (!bundle.destination_confirmation_secret) {
        return transfer_failure(device_transfer_missing_proof);
    }
    if (!valid_pending_receipt_id(pending_receipt_id) ||
        !valid_pending_import_time(pending_imported_at)) {
        return transfer_failure(device_transfer_pending_receipt_invalid);
    }
    // Ties the reviewed comparison to this bundle before any of its other contents are used.
    if (auto matches = validate_descriptor(reviewed.descriptor, bundle); !matches) {
        return std::unexpected(matches.error());
    }
    // The reviewed hash is passed as both sides here, so this step tests only the acknowledgements
    // and the confirmation text. The hash is held against the vault further down.
    if (auto approved = validate_import_approval(reviewed, reviewed.comparison_hash,
                                                 acknowledgements, confirmation_text);
        !approved) {
        return std::unexpected(approved.error());
    }
    // An acknowledged conflict passes the approval above, but a device transfer does not skip
    // conflicts as an ordinary import does.
    if (reviewed.summary.conflict_count > 0 ||
        reviewed.summary.seed_effect == "conflict_preserve_target") {
        return transfer_failure(device_transfer_conflicts);
    }
    auto read = read_state();
    if (!read) {
        return std::unexpected(read.error());
    }
    const TransferHeldState state(std::move(*read));
    auto now = compare_bundle_against_state(bundle, *state);
    if (!now) {
        return std::unexpected(now.error());
    }

    KeyImportReceipt receipt;
    // The vault is unchanged since the review. The merge reads and compares it again under the
    // change lock, so a change made between this read and that one is still refused.
    if (now->comparison_hash == reviewed.comparison_hash) {
        auto imported =
            import_bundle_merge_only(bundle, reviewed.descriptor, reviewed.comparison_hash,
                                     acknowledgements, confirmation_text, true);
        if (!imported) {
            return std::unexpected(imported.error());
        }
        receipt = std::move(*imported);
    } else if (completed_device_transfer_matches(reviewed, *now)) {
        // The keys are already in the vault, so nothing is written. The lists come from the
        // reviewed entries, because the present comparison would call every key already present
        // and report none as added.
        receipt.bundle_id = bundle.bundle_id;
        receipt.comparison_hash = reviewed.comparison_hash;
        receipt.added_key_refs = key_refs_with_effect(reviewed.entries, transfer_add_missing);
        receipt.skipped_key_refs = key_refs_with_effect(reviewed.entries, transfer_already_present);
        receipt.seed_effect = reviewed.summary.seed_effect;
        receipt.destination_confirmation_proof = bundle.destination_confirmation_secret;
    } else {
        return transfer_failure(device_transfer_target_changed);
    }
    // Replaces the empty id and the fresh time that the merge leaves for a device transfer, so a
    // resumed import reports the same id and time as the first attempt.
    receipt.receipt_id = std::string(pending_receipt_id);
    receipt.imported_at = std::string(pending_imported_at);
    // The rebuilt lists are still in bundle order, while the merge returns sorted ones; sorting
    // makes both paths give the same receipt.
    std::ranges::stable_sort(receipt.added_key_refs);
    std::ranges::stable_sort(receipt.skipped_key_refs);
    return receipt;
}

} // namespace corvanthel::portable_key_vault
