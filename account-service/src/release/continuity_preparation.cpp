/*
 * Handles two command-line steps that carry installation identity across an upgrade. Prepare
 * checks a policy against the digest in its installation record, adds an identity anchor to each
 * entry that lacks one, and prints a plan tied to that policy by digest. Merge takes the previous
 * policy, the plan and a replacement policy, and copies the planned anchors into the replacement
 * once the plan proves to fit the previous policy. Input files go through one size-limited reader,
 * and a result reaches stdout only after its checks have passed. Prepare has to run first, because
 * merge refuses a plan whose digest is not that of the previous policy.
 */
#include "corvanthel/account_service/release/continuity_preparation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <vector>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/foundation/unique_fd.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/installation_integrity/installation_continuity.hpp"
#include "corvanthel/platform/property_list.hpp"

namespace corvanthel::account_service::continuity_preparation {

namespace {

constexpr std::string_view prepare_flag = "--prepare-installation-continuity";
constexpr std::string_view merge_flag = "--merge-installation-continuity";
// The one installationIdentity that prepare accepts, both in the installation record and in each
// policy entry.
constexpr std::string_view local_installation_word = "corvanthel-local-installation-v1";
// Refusal text for prepare wherever an anchor operation has no message of its own to pass on.
constexpr std::string_view m1 = "Credential-preserving upgrade requires the previous verified "
                                "installation and executable. No account or vault was changed.";
// The counterpart for merge_replacement, covering malformed input as well as a plan that does not
// fit.
constexpr std::string_view m2 =
    "Installation continuity preflight is missing, stale, or changes an existing identity";

std::unexpected<std::string> failure(std::string_view message) {
    return std::unexpected(std::string(message));
}

// Gives null both for a missing member and for one that is not a string, so callers need a single
// test. The pointer refers into the object and must not be used after that object is changed or
// destroyed.
const std::string* string_member(const json::Value& object, std::string_view name) {
    const json::Value* value = json::member(object, name);
    return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// An explicit null counts as absent, so an entry with "identityAnchor": null is handled like one
// without the member.
bool present(const json::Value& object, std::string_view name) {
    const json::Value* value = json::member(object, name);
    return value && !value->is_null();
}

// The caller supplies the refusal text, which lets prepare and merge share the decoding and still
// report their own message.
std::expected<InstallationIdentityAnchor, std::string> read_anchor(const json::Value& value,
                                                                   std::string_view message) {
    InstallationIdentityAnchor anchor;
    if (!decode_json(value, anchor)) {
        return failure(message);
    }
    return anchor;
}

// Absent on both sides, or present on both and equal as JSON values.
bool agree(const json::Value& a, const json::Value& b, std::string_view name) {
    const json::Value* x = json::member(a, name);
    const json::Value* y = json::member(b, name);
    // With one side missing the answer is false, with both missing it is true. Null is compared as
    // an ordinary value here, unlike in present.
    if (!x || !y) {
        return !x && !y;
    }
    return *x == *y;
}

// The flush is part of the result: fwrite may only fill the stdio buffer, and a full disk or
// closed pipe can then show up first in fflush.
bool write_stdout(const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
           std::fflush(stdout) == 0;
}

// Looks at the leading bytes to tell a binary or XML property list from other text. Other text is
// returned unchanged, and the caller's JSON parse decides whether it is valid.
std::expected<std::string, std::string> decode_record_text(const std::string& bytes) {
    if (!bytes.starts_with("bplist") && !bytes.starts_with("<?xml")) {
        return bytes;
    }
    auto converted = platform::property_list_to_json(bytes);
    // The limit is applied again after conversion because the JSON form can be longer than the
    // property list it came from. One byte more than the raw input limit is allowed.
    if (!converted || converted->size() > max_input_bytes + 1) {
        return failure("invalid installation record");
    }
    return std::move(*converted);
}

// Command-line paths reach the output unchecked; text that is not UTF-8 cannot be written as JSON.
std::expected<std::string, std::string> printed(const json::Value& value,
                                                std::string_view refusal) {
    try {
        return pretty(value);
    } catch (const std::exception&) {
        return failure(refusal);
    }
}

// Returns the error text, or nullopt on success. Since args[0] is the flag, three arguments mean
// no previous executables and five mean two of them.
std::optional<std::string> run_prepare(const std::vector<std::string>& args) {
    if (args.size() < 3 || args.size() > 5) {
        return "--prepare-installation-continuity requires installation-record policy "
               "[application-id=previous-executable ...]";
    }
    auto record_bytes = read_bounded(args[1]);
    if (!record_bytes) {
        return record_bytes.error();
    }
    auto record_text = decode_record_text(*record_bytes);
    if (!record_text) {
        return record_text.error();
    }
    auto record = json::parse(*record_text);
    if (!record) {
        return "invalid installation record";
    }
    auto policy = read_bounded(args[2]);
    if (!policy) {
        return policy.error();
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    for (std::size_t i = 3; i < args.size(); ++i) {
        // Splits at the first equals sign only, so "app=/opt/a=b" gives the id "app" and the path
        // "/opt/a=b". An empty id or path is not refused at this point.
        std::size_t eq = args[i].find('=');
        if (eq == std::string::npos) {
            return "previous executable must be application-id=path";
        }
        pairs.emplace_back(args[i].substr(0, eq), args[i].substr(eq + 1));
    }
    auto prepared = prepare(host_platform_word, *record, *policy, pairs);
    if (!prepared) {
        return prepared.error();
    }
    // Parsed back from text so that the plan holds the entries as a JSON array and not as one long
    // string.
    auto identities = json::parse(*prepared);
    if (!identities) {
        return std::string(m1);
    }
    json::Value plan = json::Value::object();
    plan["contract"] = plan_contract;
    plan["identities"] = std::move(*identities);
    // The dereference relies on prepare having succeeded: it does so only when this member is a
    // string equal to the SHA-256 of the policy bytes. Merge later compares the same digest with
    // the previous policy.
    plan["sourcePolicySha256"] = *string_member(*record, "executableIdentitiesSha256");
    if (!write_stdout(pretty(plan))) {
        return "could not write prepared identity policy";
    }
    return std::nullopt;
}

// The three files are read in argument order and the first failure is returned. Nothing is written
// to stdout before the merge has succeeded.
std::optional<std::string> run_merge(const std::vector<std::string>& args) {
    if (args.size() != 4) {
        return "--merge-installation-continuity requires previous-policy prepared-plan "
               "replacement-policy";
    }
    auto previous = read_bounded(args[1]);
    if (!previous) {
        return previous.error();
    }
    auto plan_bytes = read_bounded(args[2]);
    if (!plan_bytes) {
        return plan_bytes.error();
    }
    auto plan = json::parse(*plan_bytes);
    if (!plan) {
        return "invalid continuity plan";
    }
    auto replacement = read_bounded(args[3]);
    if (!replacement) {
        return replacement.error();
    }
    auto merged = merge_replacement(host_platform_word, *previous, *plan, *replacement);
    if (!merged) {
        return merged.error();
    }
    if (!write_stdout(*merged)) {
        return "could not write merged identity policy";
    }
    return std::nullopt;
}

} // namespace

// dump throws on text that is not UTF-8. Values that may hold such text go through printed, which
// turns the exception into a refusal.
std::string pretty(const json::Value& value) {
    return value.dump(2);
}

// The flag must be the first argument. NotRequested tells the caller that neither step was asked
// for, while a string in the outcome is the error text of a step that ran and failed.
Outcome run_if_requested(const std::vector<std::string>& args) {
    if (args.empty()) {
        return NotRequested{};
    }
    std::optional<std::string> failed;
    if (args[0] == prepare_flag) {
        failed = run_prepare(args);
    } else if (args[0] == merge_flag) {
        failed = run_merge(args);
    } else {
        return NotRequested{};
    }
    if (failed) {
        return *failed;
    }
    return Done{};
}

// Limits the input twice: by the size lstat reports, and again by counting the bytes read, since a
// file can grow between the two.
std::expected<std::string, std::string> read_bounded(const std::string& path) {
    struct stat info{};
    // lstat describes a symbolic link itself and not its target, so a path ending in a link fails
    // the regular-file test below.
    if (::lstat(path.c_str(), &info) != 0) {
        return failure("continuity input is missing");
    }
    // Tested before the open because opening a FIFO for reading would wait until a writer appears.
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > max_input_bytes) {
        return failure("continuity input is not a bounded regular file");
    }
    // O_NOFOLLOW makes the open fail if the last path component has become a symbolic link since
    // the lstat. Links in parent directories are still followed.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        return failure("continuity input cannot be read");
    }
    std::string bytes;
    // On the heap: a small thread's whole stack could not hold it.
    std::vector<char> buffer(65536);
    // Reads up to one byte past the limit to tell an exact fit from an oversized file. With
    // max_input_bytes already held, the next read asks for one byte: getting none means the file
    // fits, getting one ends the loop and leads to the refusal below.
    while (bytes.size() <= max_input_bytes) {
        ssize_t n = ::read(fd.get(), buffer.data(),
                           std::min(buffer.size(), max_input_bytes + 1 - bytes.size()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return failure("continuity input cannot be read");
        }
        if (n == 0) {
            break;
        }
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    if (bytes.size() > max_input_bytes) {
        return failure("continuity input is too large");
    }
    return bytes;
}

// Works on a parsed copy of the policy and returns it as text, so a refusal halfway through leaves
// the caller's input as it was.
std::expected<std::string, std::string>
prepare(std::string_view platform, const json::Value& record, std::string_view policy,
        const std::vector<std::pair<std::string, std::string>>& previous_executables) {
    // Two pairs at most, matching the two entries a policy may hold.
    if (policy.size() > max_input_bytes || previous_executables.size() >= 3) {
        return failure(m1);
    }
    const std::string* pinned = string_member(record, "executableIdentitiesSha256");
    // The digest covers the exact policy bytes. A policy with the same JSON content but different
    // spacing is refused.
    const std::string* identity = string_member(record, "installationIdentity");
    if (!record.is_object() || !pinned || *pinned != sha256_hex(policy) || !identity ||
        *identity != local_installation_word) {
        return failure(m1);
    }
    auto entries = json::parse(policy);
    if (!entries || !entries->is_array() || entries->empty() || entries->size() > 2) {
        return failure(m1);
    }

    std::set<std::string> seen;
    for (json::Value& entry : *entries) {
        const std::string* application_id = string_member(entry, "applicationId");
        // insert reports false for an id already in the set, so a policy naming one application
        // twice is refused.
        if (!application_id || !seen.insert(*application_id).second) {
            return failure(m1);
        }
        const std::string* installation = string_member(entry, "installationIdentity");
        if (!installation || *installation != local_installation_word) {
            return failure(m1);
        }
        if (present(entry, "identityAnchor")) {
            auto anchor = read_anchor(entry["identityAnchor"], m1);
            if (!anchor) {
                return std::unexpected(anchor.error());
            }
            // Called only for its verdict: the anchor must resolve for this platform, application
            // and installation, and the entry then keeps it unchanged.
            auto resolved = anchor->resolve(platform, *application_id, *installation);
            if (!resolved) {
                return failure(resolved.error().message());
            }
            continue;
        }
        const std::pair<std::string, std::string>* chosen = nullptr;
        // Matches are counted instead of stopping at the first, so two paths given for one
        // application are refused and not settled by argument order.
        int matches = 0;
        for (const auto& pair : previous_executables) {
            if (pair.first == *application_id) {
                chosen = &pair;
                ++matches;
            }
        }
        const std::string* sha256 = string_member(entry, "sha256");
        if (matches != 1 || !sha256) {
            return failure(m1);
        }
        // The path comes from the command line but the digest from the policy, so the caller
        // cannot supply a digest of its own.
        auto anchor = InstallationIdentityAnchor::capture(platform, *application_id, *installation,
                                                          chosen->second, *sha256);
        if (!anchor) {
            return failure(anchor.error().message());
        }
        entry["identityAnchor"] = json::to_value(encode_json(*anchor));
        // The planned entry names the file its anchor was captured from.
        entry["executable"] = chosen->second;
    }
    // A pair whose id appears in no entry, such as a mistyped one, refuses the whole run instead
    // of being ignored.
    for (const auto& pair : previous_executables) {
        if (!seen.contains(pair.first)) {
            return failure(m1);
        }
    }
    return printed(*entries, m1);
}

// Works in two passes. The first proves that the plan fits the previous policy entry by entry, and
// the second sets the anchors in the replacement, relying on what the first has proved.
std::expected<std::string, std::string> merge_replacement(std::string_view platform,
                                                          std::string_view previous_policy,
                                                          const json::Value& plan,
                                                          std::string_view replacement_policy) {
    if (previous_policy.size() > max_input_bytes || replacement_policy.size() > max_input_bytes) {
        return failure(m2);
    }
    const std::string* contract = string_member(plan, "contract");
    // Ties the plan to one exact previous policy: if that file has changed since prepare ran, its
    // digest differs and the plan is refused as stale.
    const std::string* source = string_member(plan, "sourcePolicySha256");
    if (!plan.is_object() || !contract || *contract != plan_contract || !source ||
        *source != sha256_hex(previous_policy)) {
        return failure(m2);
    }
    auto previous = json::parse(previous_policy);
    const json::Value* planned = json::member(plan, "identities");
    auto replacement = json::parse(replacement_policy);
    if (!previous || !previous->is_array() || !planned || !planned->is_array() || !replacement ||
        !replacement->is_array()) {
        return failure(m2);
    }
    // Equal sizes, distinct previous ids and exactly one match for each make the pairing one to
    // one. For previous ids A and B, a plan with A and A fails on two matches for A, and a plan
    // with A and C fails on none for B.
    if (previous->empty() || previous->size() > 2 || planned->size() != previous->size() ||
        replacement->empty() || replacement->size() > 2) {
        return failure(m2);
    }

    std::set<std::string> seen;
    for (const json::Value& entry : *previous) {
        const std::string* application_id = string_member(entry, "applicationId");
        if (!application_id || !seen.insert(*application_id).second) {
            return failure(m2);
        }
        const json::Value* match = nullptr;
        int matches = 0;
        for (const json::Value& p : *planned) {
            const std::string* id = string_member(p, "applicationId");
            if (id && *id == *application_id) {
                match = &p;
                ++matches;
            }
        }
        if (matches != 1) {
            return failure(m2);
        }
        // The plan may add an anchor, but it may not alter the digest or the installation identity
        // of an existing entry.
        if (!agree(*match, entry, "sha256") || !agree(*match, entry, "installationIdentity")) {
            return failure(m2);
        }
        const json::Value* planned_anchor = json::member(*match, "identityAnchor");
        if (!planned_anchor) {
            return failure(m2);
        }
        auto anchor = read_anchor(*planned_anchor, m2);
        if (!anchor) {
            return std::unexpected(anchor.error());
        }
        const std::string* installation = string_member(entry, "installationIdentity");
        if (!installation) {
            return failure(m2);
        }
        auto resolved = anchor->resolve(platform, *application_id, *installation);
        if (!resolved) {
            return failure(resolved.error().message());
        }
        // An anchor already in the previous policy must come through the plan unchanged. Without
        // one, the planned anchor must match the executable and digest which that policy recorded.
        if (present(entry, "identityAnchor")) {
            if (*json::member(entry, "identityAnchor") != *planned_anchor) {
                return failure(m2);
            }
        } else {
            const std::string* executable = string_member(entry, "executable");
            const std::string* sha256 = string_member(entry, "sha256");
            if (!executable || !sha256 || !anchor->matches_original(*executable, *sha256)) {
                return failure(m2);
            }
        }
    }

    // A separate set, because the replacement may name applications that the previous policy did
    // not have.
    std::set<std::string> replaced;
    for (json::Value& entry : *replacement) {
        const std::string* application_id = string_member(entry, "applicationId");
        if (!application_id || !replaced.insert(*application_id).second) {
            return failure(m2);
        }
        // Stopping at the first match is enough here, since the first pass has shown that planned
        // ids do not repeat.
        const json::Value* match = nullptr;
        for (const json::Value& p : *planned) {
            const std::string* id = string_member(p, "applicationId");
            if (id && *id == *application_id) {
                match = &p;
                break;
            }
        }
        if (match) {
            // Only the installation identity has to stay the same. The executable and digest are
            // not compared, as a replacement may bring new ones.
            if (!agree(entry, *match, "installationIdentity")) {
                return failure(m2);
            }
            const json::Value* planned_anchor = json::member(*match, "identityAnchor");
            json::Value carried = planned_anchor ? *planned_anchor : json::Value();
            // A replacement may state an anchor itself, but only one equal to the planned value.
            if (present(entry, "identityAnchor") &&
                *json::member(entry, "identityAnchor") != carried) {
                return failure(m2);
            }
            entry["identityAnchor"] = std::move(carried);
            continue;
        }
        // An application unknown to the plan has no earlier identity to carry over, so its anchor
        // is captured from the executable and digest in its own entry.
        const std::string* executable = string_member(entry, "executable");
        const std::string* installation = string_member(entry, "installationIdentity");
        const std::string* sha256 = string_member(entry, "sha256");
        if (!executable || !installation || !sha256) {
            return failure(m2);
        }
        auto anchor = InstallationIdentityAnchor::capture(platform, *application_id, *installation,
                                                          *executable, *sha256);
        if (!anchor) {
            return failure(anchor.error().message());
        }
        entry["identityAnchor"] = json::to_value(encode_json(*anchor));
    }
    return printed(*replacement, m2);
}

} // namespace corvanthel::account_service::continuity_preparation
