/*
 * Works out the list of executables the Account Service should recognise after an application is
 * installed or updated. The current policy file is read and checked, a prepared continuity plan
 * may supply anchors for entries that lack them, and then the entry of the calling application is
 * replaced by one with its new path and digest. Its identity anchor is carried over from the
 * earliest source available, so an update changes the digest but not the identity. The list is
 * returned and not written; only the anchors go to the durable store here.
 */
#include "corvanthel/account_service_client/account_service_identity_policy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>

#include "corvanthel/account_service_client/account_service_release_transition.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/installation_integrity/installation_continuity.hpp"

#include "corvanthel/installation_integrity/integrity_files.hpp"

namespace corvanthel {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view platform_word = host_platform_word;

std::unexpected<DesktopCoreError> fail(std::string_view text) {
    return std::unexpected(DesktopCoreError::account_service_failed(std::string(text)));
}

std::unexpected<DesktopCoreError> anchor_failure() {
    return fail(installation_continuity::invalid());
}

// Following links, a dangling link counts as absent because stat fails on its target; without
// following, the link itself is enough.
bool has_metadata(const fs::path& path, bool follow) {
    struct stat status{};
    return (follow ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status)) == 0;
}

// Takes the plan's entries in place of the existing ones, but only if they differ in nothing
// except the executable path and newly added anchors. The caller has already refused duplicate
// applications in existing.
std::expected<std::vector<MacIdentity>, DesktopCoreError>
apply_plan(const fs::path& plan_path, const fs::path& policy_path,
           const std::vector<MacIdentity>& existing) {
    struct stat status{};
    if (::lstat(plan_path.c_str(), &status) != 0) {
        return fail("Prepared installation continuity is unavailable");
    }
    // lstat does not follow links, so a symbolic link fails the regular file test. Any group or
    // other permission is refused: 0600 & 077 is 0, while 0640 & 077 leaves 040.
    if (!S_ISREG(status.st_mode) ||
        static_cast<std::uint64_t>(status.st_size) > prepared_continuity_max_bytes ||
        status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
        return fail("Prepared installation continuity is not protected");
    }
    auto text = read_whole_file(plan_path);
    if (!text) {
        return fail("Prepared installation continuity is unavailable");
    }
    auto plan = read_prepared_policy(*text);
    if (!plan) {
        return fail("Prepared installation continuity is invalid");
    }

    auto policy_digest = file_sha256(policy_path);
    if (!policy_digest) {
        return std::unexpected(policy_digest.error());
    }
    // The digest ties the plan to the exact bytes of the policy it was made from, so a plan
    // prepared before a later policy change no longer applies.
    if (plan->contract != prepared_continuity_contract ||
        plan->source_policy_sha256 != *policy_digest ||
        plan->identities.size() != existing.size()) {
        return fail("Prepared installation continuity does not match this installation");
    }

    // Equal sizes, a match for each entry and no repeats together prove that plan and policy cover
    // the same applications. With A and B installed, a plan listing A twice passes the size test
    // and the lookup but fails on the second insert.
    std::set<std::string> seen;
    for (const MacIdentity& p : plan->identities) {
        auto e = std::find_if(existing.begin(), existing.end(), [&](const MacIdentity& entry) {
            return entry.application_id == p.application_id;
        });
        if (e == existing.end()) {
            return fail("Prepared installation continuity changes an application");
        }
        if (!seen.insert(p.application_id).second || p.sha256 != e->sha256 ||
            p.installation_identity != e->installation_identity || !p.executable) {
            return fail("Prepared installation continuity changes executable trust");
        }
        if (!p.identity_anchor) {
            return fail("Prepared installation continuity has no identity anchor");
        }
        if (!p.identity_anchor->resolve(platform_word, p.application_id, p.installation_identity)) {
            return anchor_failure();
        }
        // An anchor already recorded must stay equal. Where there was none, the new one has to fit
        // the digest the policy holds now, which links it to the executable trusted so far.
        if (e->identity_anchor) {
            if (!(*p.identity_anchor == *e->identity_anchor)) {
                return fail("Prepared installation continuity changes an existing identity");
            }
        } else if (!p.identity_anchor->matches_original(*p.executable, e->sha256)) {
            return fail(
                "Prepared installation continuity does not identify the previous executable");
        }
    }
    return std::move(plan->identities);
}

} // namespace

bool accepted_application_id(std::string_view application_id) {
    return application_id == corvanthel::desktop_application_id ||
           application_id == "com.tessiverde.desktop.palavorin";
}

std::expected<std::vector<MacIdentity>, DesktopCoreError> update_executable_identity_policy(
    std::string_view application_id, const fs::path& executable, std::string_view executable_sha256,
    const fs::path& account_service_folder, const fs::path& account_service_state_folder) {
    const fs::path policy_path = account_service_folder / identity_policy_file_name;
    std::vector<MacIdentity> list;
    // No policy file means a first installation and leaves the list empty; a file that exists but
    // cannot be read or parsed is an error, so it is not quietly replaced.
    if (has_metadata(policy_path, true)) {
        auto text = read_whole_file(policy_path);
        if (!text) {
            return fail(installation_mismatch_text);
        }
        auto read = read_mac_identities(*text);
        if (!read) {
            return fail(installation_mismatch_text);
        }
        list = std::move(*read);
    }

    // The bound matches accepted_application_id, which admits two identifiers, each allowed once
    // by the loop below.
    if (list.size() > 2) {
        return fail(installation_mismatch_text);
    }
    std::set<std::string> ids;
    for (const MacIdentity& entry : list) {
        if (!ids.insert(entry.application_id).second ||
            !accepted_application_id(entry.application_id) ||
            entry.installation_identity != local_installation_identity) {
            return fail(installation_mismatch_text);
        }
    }

    const fs::path plan_path = account_service_folder / prepared_continuity_file_name;
    // The plan is looked at only while some entry still lacks an anchor; once all have one, a
    // leftover plan file has no effect.
    const bool legacy = std::any_of(list.begin(), list.end(),
                                    [](const MacIdentity& e) { return !e.identity_anchor; });
    if (legacy && has_metadata(plan_path, true)) {
        auto planned = apply_plan(plan_path, policy_path, list);
        if (!planned) {
            return std::unexpected(planned.error());
        }
        list = std::move(*planned);
    }

    auto store =
        DurableIdentityStore::open(account_service_state_folder / "installation-identities");
    if (!store) {
        return anchor_failure();
    }
    // The load can succeed and still hold no anchor, which is why failure is tested here and the
    // content further down.
    auto stored = store->load(platform_word, application_id, local_installation_identity);
    if (!stored) {
        return anchor_failure();
    }

    const std::string executable_text = executable.string();
    // Sources are tried in order: the anchor in the policy, one captured from the old policy
    // entry, the one in the store, and last a new one from the current executable.
    std::optional<InstallationIdentityAnchor> anchor;
    auto entry = std::find_if(list.begin(), list.end(), [&](const MacIdentity& e) {
        return e.application_id == application_id;
    });
    if (entry != list.end() && entry->identity_anchor) {
        if (!entry->identity_anchor->resolve(platform_word, application_id,
                                             local_installation_identity)) {
            return anchor_failure();
        }
        anchor = *entry->identity_anchor;
    } else if (entry != list.end()) {
        // The digest is the old entry's, not the new one. If the policy holds D1 and the update
        // brings D2, the anchor is captured with D1 while the rewritten entry below holds D2.
        auto captured = InstallationIdentityAnchor::capture(
            platform_word, application_id, local_installation_identity,
            entry->executable.value_or(executable_text), entry->sha256);
        if (!captured) {
            return anchor_failure();
        }
        anchor = std::move(*captured);
    } else if (*stored) {
        anchor = **stored;
    } else {
        auto captured = InstallationIdentityAnchor::capture(platform_word, application_id,
                                                            local_installation_identity,
                                                            executable_text, executable_sha256);
        if (!captured) {
            return anchor_failure();
        }
        anchor = std::move(*captured);
    }

    // Erasing invalidates entry, so the anchor had to be copied out of the list before this point.
    std::erase_if(list, [&](const MacIdentity& e) { return e.application_id == application_id; });
    list.push_back(MacIdentity{std::string(executable_sha256), std::string(application_id),
                               std::string(local_installation_identity), executable_text,
                               std::move(anchor)});
    // Sorting keeps the written policy independent of who updated last. Updating A in [A, B] gives
    // [B, A] after the append, and the sort restores [A, B], so unchanged content yields unchanged
    // bytes.
    std::stable_sort(list.begin(), list.end(), [](const MacIdentity& a, const MacIdentity& b) {
        return a.application_id < b.application_id;
    });

    // The other application may still be without an anchor when there was no plan, and it is
    // passed over until it gets one.
    for (const MacIdentity& e : list) {
        if (!e.identity_anchor) {
            continue;
        }
        if (!store->retain(*e.identity_anchor)) {
            return anchor_failure();
        }
    }
    return list;
}

} // namespace corvanthel
