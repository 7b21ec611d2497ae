/*
 * Plays the hub's account spaces: which principal belongs to which space, and at which revision. A
 * space has no record of its own; it exists as the members that carry its id, so its changes
 * rewrite the revision of the members that stay. link_space() seeds memberships and adds the
 * review, unlink, consent and partition routes of each principal, and connect() joins a principal
 * to a space. Unlink and partition check the request against the current membership, change it,
 * tell the listeners, store a status answer for the operation and then send the receipt or, when
 * asked to, lose it.
 */
#include "hub_account_spaces.hpp"

#include "fake_state.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "corvanthel/foundation/validators.hpp"

namespace corvanthel::testing {

using namespace account_space;

// Shared by the object and its route handlers, which keep it alive. The mutex guards all members
// below. Entries of the membership map are added or overwritten but not erased, which is why
// handlers may use at() for their own principal.
struct HubAccountSpaces::State {
    mutable std::mutex mutex;
    std::map<std::string, SpaceMembership> members; // by principal
    std::vector<std::string> completed;
    std::set<std::string> losing; // principals whose next answer is lost
    std::function<void(const std::string&, const SpaceMembership&)> moved;
    std::function<void(const std::string&, const std::string&)> separated;

    // Called with the mutex held; the listener never calls back here.
    void tell_moved(const std::string& space) const {
        // Reports the members the space has at this moment, not the ones that changed. A change
        // must therefore be written to the map first, and a principal that left is reported only
        // through a call for its new space.
        if (!moved) {
            return;
        }
        for (const auto& [principal, m] : members) {
            if (m.account_space_id == space) {
                moved(principal, m);
            }
        }
    }
};

namespace {

// The list follows the map's order, sorted by principal, so the digest does not depend on who
// joined first: b joining before a still gives [a, b]. The revision is not part of it, so a new
// revision with the same members keeps the digest. The caller holds the mutex.
std::string space_members_digest(const std::map<std::string, SpaceMembership>& members,
                                 const std::string& space) {
    json::Value list = json::Value::array();
    for (const auto& [principal, m] : members) {
        if (m.account_space_id == space) {
            list.push_back(principal);
        }
    }
    return *canonical_json_digest(json::Value{{"accountSpaceId", space}, {"members", list}});
}

std::uint64_t space_size(const std::map<std::string, SpaceMembership>& members,
                         const std::string& space) {
    return static_cast<std::uint64_t>(
        std::count_if(members.begin(), members.end(),
                      [&](const auto& e) { return e.second.account_space_id == space; }));
}

// For principal p1 and "unlink" this gives "/actor/principals/p1/account-space/unlink". The ids
// are inserted as they are, without escaping.
std::string space_path(const std::string& principal, const std::string& rest) {
    return "/actor/principals/" + principal + "/account-space/" + rest;
}

} // namespace

// The services are kept by reference and also captured by reference in route handlers, so they
// must outlive both.
HubAccountSpaces::HubAccountSpaces(LocalRemoteServices& services)
    : state_(std::make_shared<State>()), services_(services) {}

HubAccountSpaces::~HubAccountSpaces() = default;

// Puts the principals into the space at the given revision, replacing any membership they had, and
// then adds their routes. Members the space already has keep their own revision, so a call for an
// existing space should pass the revision it is at.
void HubAccountSpaces::link_space(const std::string& space, std::uint64_t revision,
                                  const std::vector<std::string>& principals) {
    {
        // The memberships are written before the routes exist, so a handler finds its principal
        // from the first request on. The block ends the lock before the routes are added.
        std::lock_guard lock(state_->mutex);
        for (const auto& p : principals) {
            state_->members[p] = {space, revision};
        }
        state_->tell_moved(space);
    }
    // The handlers capture this copy of the pointer instead of the object, so they do not depend
    // on the HubAccountSpaces staying alive.
    auto state = state_;
    auto& services = services_;
    for (const auto& principal : principals) {
        services.hub_route(
            "GET", space_path(principal, "unlink-review"),
            [state, principal](const RecordedRequest&) {
                std::lock_guard lock(state->mutex);
                const auto m = state->members.at(principal);
                // A review needs someone to stay behind; alone, there is nothing to separate.
                if (space_size(state->members, m.account_space_id) < 2) {
                    return refusal_answer(409, "account_space_not_shared");
                }
                // The token is made from the revision, which ties a review to one state of the
                // space: "unlink-review-3" no longer matches once another change has brought the
                // space to revision 4, and the unlink is then refused as stale.
                return json_answer(
                    200,
                    json::Value{{"contractFamily", "actor-account-space-unlink-review"},
                                {"contractVersion", "1"},
                                {"accountSpaceId", m.account_space_id},
                                {"revision", m.revision},
                                {"membershipDigest",
                                 space_members_digest(state->members, m.account_space_id)},
                                {"membershipCount", space_size(state->members, m.account_space_id)},
                                {"reviewToken", "unlink-review-" + std::to_string(m.revision)}});
            });
        services.hub_route(
            "POST", space_path(principal, "unlink"),
            [state, principal, &services](const RecordedRequest& request) {
                auto body = json::parse(request.body);
                // A unique_lock, because this handler must release the mutex before it tells the
                // separated listener further down.
                std::unique_lock lock(state->mutex);
                // A copy, not a reference: the map entry is overwritten below, while the receipt
                // still needs the former space and revision.
                const auto m = state->members.at(principal);
                if (space_size(state->members, m.account_space_id) < 2) {
                    return refusal_answer(409, "account_space_not_shared");
                }
                // The parse result is tested first, so the later conditions may read the body.
                // Space, revision and token must all match the current membership; a missing
                // operation id is answered as a stale review too.
                if (!body || (*body)["accountSpaceId"] != m.account_space_id ||
                    (*body)["accountSpaceRevision"] != m.revision ||
                    (*body)["reviewToken"] != "unlink-review-" + std::to_string(m.revision) ||
                    !(*body)["operationId"].is_string()) {
                    return refusal_answer(409, "stale_review");
                }
                const std::string operation = (*body)["operationId"];
                // Taken before the change, so the receipt returns the digest and count the review
                // showed, with the leaving principal still included.
                const json::Value scope{
                    {"accountSpaceId", m.account_space_id},
                    {"revision", m.revision},
                    {"membershipDigest", space_members_digest(state->members, m.account_space_id)},
                    {"membershipCount", space_size(state->members, m.account_space_id)}};
                const std::string fresh = "as_" + fake_random_hex(8);
                // The former space moves on by one revision and the leaving principal starts a new
                // space at 1. With a, b and c at revision 3, an unlink of a leaves b and c at 4
                // and puts a alone in the fresh space at 1.
                for (auto& [p, other] : state->members) {
                    if (other.account_space_id == m.account_space_id) {
                        other.revision = m.revision + 1;
                    }
                }
                state->members[principal] = {fresh, 1};
                // Both spaces are told after the map is final: the first call reports those who
                // stayed, the second the principal that left.
                state->tell_moved(m.account_space_id);
                state->tell_moved(fresh);
                state->completed.push_back(operation);
                const std::string completed_at = "2026-12-15T03:00:00Z";
                // The status is stored before the answer goes out, so a client whose answer is
                // lost can still ask by its operation id and learn that the unlink was completed.
                services.hub_reply(
                    "GET", space_path(principal, "unlink-operations/" + operation),
                    json_answer(200, json::Value{{"contractFamily",
                                                  "actor-account-space-unlink-operation-status"},
                                                 {"contractVersion", "1"},
                                                 {"operationId", operation},
                                                 {"status", "completed"},
                                                 {"ownershipMigrated", false},
                                                 {"authorityInherited", false},
                                                 {"completedAt", completed_at}}));
                // erase() both reads and clears the mark, so one answer is lost per mark. Refused
                // requests return earlier and leave it in place for the next accepted unlink or
                // partition.
                const bool lost = state->losing.erase(principal) > 0;
                // The listener may change the spaces again, so it is told unlocked.
                auto separated = state->separated;
                lock.unlock();
                if (separated) {
                    separated(principal, m.account_space_id);
                }
                // The loss touches the answer alone: the members have moved, the operation is
                // recorded and the listener has been told.
                if (lost) {
                    return TestReply{.status = 502, .body = "{}"};
                }
                return json_answer(
                    200, json::Value{{"contractFamily", "actor-account-space-unlink-receipt"},
                                     {"contractVersion", "1"},
                                     {"operationId", operation},
                                     {"detachedPrincipalId", principal},
                                     {"formerAccountSpaceId", m.account_space_id},
                                     {"formerAccountSpaceRevision", m.revision + 1},
                                     {"newAccountSpaceId", fresh},
                                     {"newAccountSpaceRevision", 1},
                                     {"ownershipMigrated", false},
                                     {"authorityInherited", false},
                                     {"completedAt", completed_at},
                                     {"reviewedScope", scope}});
            });
        services.hub_route(
            "POST", space_path(principal, "partition-consents"),
            [state, principal](const RecordedRequest& request) {
                auto body = json::parse(request.body);
                AccountSpacePartitionReview scope;
                std::lock_guard lock(state->mutex);
                // The conditions build on each other: the scope is read only once decoding has
                // filled it. It must be valid, name the principal's present space and revision,
                // and include the principal itself; a scope made before a later change is stale.
                if (!body || !body->contains("reviewedScope") ||
                    !decode_json((*body)["reviewedScope"], scope) || !scope.is_valid() ||
                    scope.source.account_space_id !=
                        state->members.at(principal).account_space_id ||
                    scope.source.revision != state->members.at(principal).revision ||
                    !scope.has_member(principal)) {
                    return refusal_answer(409, "stale_review");
                }
                const std::string consent_id = (*body)["consentId"];
                // A consent changes no membership. Its digest covers the consent id followed by
                // the partition digest, computed the same way as in write_consent_carrier(), so a
                // consent given here and one carried in a file agree for the same id and review.
                return json_answer(
                    200, json::Value{{"issuerPrincipalId", principal},
                                     {"consentId", consent_id},
                                     {"consentDigest",
                                      sha256_reference(consent_id + scope.partition_digest)},
                                     {"expiresAt", (*body)["expiresAt"]}});
            });
        services.hub_route(
            "POST", space_path(principal, "partition"),
            [state, principal, &services](const RecordedRequest& request) {
                auto body = json::parse(request.body);
                AccountSpacePartitionReview scope;
                std::lock_guard lock(state->mutex);
                // The scope must match the principal's space as it is now, as for a consent. In
                // addition there must be as many consents as the review counts members: groups of
                // three and two need five.
                if (!body || !body->contains("reviewedScope") ||
                    !decode_json((*body)["reviewedScope"], scope) || !scope.is_valid() ||
                    scope.source.account_space_id !=
                        state->members.at(principal).account_space_id ||
                    scope.source.revision != state->members.at(principal).revision ||
                    !(*body)["memberConsents"].is_array() ||
                    (*body)["memberConsents"].size() != scope.membership_count) {
                    return refusal_answer(409, "stale_review");
                }
                const std::string operation = (*body)["operationId"];
                json::Value groups = json::Value::array();
                for (const auto& group : scope.groups) {
                    // The group that retains the source keeps its id and goes up one revision;
                    // another group gets a fresh id at revision 1. Splitting a space at revision 4
                    // into {a, b}, retained, and {c} leaves a and b at 5 and c at 1.
                    const std::string space = group.retains_source_space
                                                  ? scope.source.account_space_id
                                                  : "as_" + fake_random_hex(8);
                    const std::uint64_t revision =
                        group.retains_source_space ? scope.source.revision + 1 : 1;
                    for (const auto& member : group.member_principal_ids) {
                        state->members[member] = {space, revision};
                    }
                    state->tell_moved(space);
                    groups.push_back(
                        json::Value{{"accountSpaceId", space},
                                    {"revision", revision},
                                    {"primaryPrincipalId", group.primary_principal_id},
                                    {"membershipDigest", group.membership_digest},
                                    {"memberCount", group.member_principal_ids.size()},
                                    {"retainedSourceSpace", group.retains_source_space}});
                }
                state->completed.push_back(operation);
                const std::string completed_at = "2026-12-15T03:00:00Z";
                // As for unlink, the status can be asked for by operation id even when the receipt
                // below is lost.
                services.hub_reply(
                    "GET", space_path(principal, "partition-operations/" + operation),
                    json_answer(200, json::Value{{"contractFamily",
                                                  "actor-account-space-partition-operation-status"},
                                                 {"contractVersion", "1"},
                                                 {"operationId", operation},
                                                 {"status", "completed"},
                                                 {"resultGroupCount", scope.groups.size()},
                                                 {"ownershipMigrated", false},
                                                 {"authorityInherited", false},
                                                 {"completedAt", completed_at}}));
                // Uses the same mark as unlink, after the partition has been applied. The lock is
                // held to the end here, and the separated listener is not told of a partition.
                if (state->losing.erase(principal) > 0) {
                    return TestReply{.status = 502, .body = "{}"};
                }
                return json_answer(
                    200, json::Value{{"contractFamily", "actor-account-space-partition-receipt"},
                                     {"contractVersion", "1"},
                                     {"operationId", operation},
                                     {"sourceAccountSpaceId", scope.source.account_space_id},
                                     {"sourceRevision", scope.source.revision},
                                     {"partitionDigest", scope.partition_digest},
                                     {"groups", groups},
                                     {"ownershipMigrated", false},
                                     {"authorityInherited", false},
                                     {"completedAt", completed_at}});
            });
    }
}

std::optional<SpaceMembership> HubAccountSpaces::membership(const std::string& principal) const {
    return record_of(*state_, &State::members, principal);
}

// Builds the review a partition is requested with, from the current state of the space and the
// groups the caller names. The first group is the one that retains the space, and the first member
// of a group is its primary, so no group may be empty. Nothing is changed or stored.
AccountSpacePartitionReview
HubAccountSpaces::partition_review(const std::string& space,
                                   const std::vector<std::vector<std::string>>& groups) const {
    std::lock_guard lock(state_->mutex);
    AccountSpacePartitionReview review;
    review.contract = std::string(partition_review_contract);
    // Members of a space share one revision, so whichever is met last will do; a space without
    // members gives 0.
    std::uint64_t revision = 0;
    for (const auto& [p, m] : state_->members) {
        if (m.account_space_id == space) {
            revision = m.revision;
        }
    }
    review.source = {space, revision, space_members_digest(state_->members, space)};
    review.review_token = "partition-review-" + std::to_string(revision);
    for (std::size_t g = 0; g < groups.size(); ++g) {
        // For {a, b} and {c}, a is the primary of the retained group and c of the other, and the
        // count comes to 3. The count is added up from the groups given, not looked up in the
        // membership map.
        AccountSpacePartitionGroup group{groups[g], groups[g].front(), "", g == 0};
        group.membership_digest = *group_membership_digest(group);
        review.membership_count += groups[g].size();
        review.groups.push_back(std::move(group));
    }
    // Computed last, when the groups with their own digests and the count are in the review it is
    // made from.
    review.partition_digest = *partition_digest_of(review);
    return review;
}

std::string HubAccountSpaces::write_review_carrier(const std::filesystem::path& home,
                                                   const AccountSpacePartitionReview& review,
                                                   const std::string& actor_realm,
                                                   const std::string& operation_id,
                                                   const std::string& expires_at) const {
    const auto folder = home / "Corvanthel Account Space Carriers";
    std::filesystem::create_directories(folder);
    // Replaces whatever permissions the folder was created with or already had, so just its owner
    // can list or open it.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    // The name depends on the operation id alone, so writing the review of the same operation
    // again replaces the earlier file.
    const std::string name =
        "corvanthel-account-partition-review-" + sha256_hex(operation_id) + ".json";
    // The qualifier is needed because this method has the same name as the function it calls. The
    // stream is a temporary, closed at the end of the statement, so the content is written out
    // before the name is returned.
    std::ofstream(folder / name, std::ios::binary) << account_space::write_review_carrier(
        {std::string(review_carrier_contract), std::string(carrier_version), actor_realm,
         operation_id, expires_at, review});
    return name;
}

std::string HubAccountSpaces::write_consent_carrier(const std::filesystem::path& home,
                                                    const AccountSpacePartitionReview& review,
                                                    const std::string& operation_id,
                                                    const std::string& expires_at,
                                                    const std::string& principal) const {
    const auto folder = home / "Corvanthel Account Space Carriers";
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    // Named by operation and principal, so each member's consent to one operation has its own
    // file. The newlines keep the parts apart: "op1" with "2x" and "op12" with "x" would otherwise
    // hash the same text.
    const std::string name = "corvanthel-account-partition-consent-" +
                             sha256_hex("consent\n" + operation_id + "\n" + principal + "\n") +
                             ".json";
    // Fresh on each call, so writing a member's consent again puts a new id and digest in the same
    // file.
    const std::string consent_id = "aspartitionconsent_" + fake_random_hex(18);
    std::ofstream(folder / name, std::ios::binary) << account_space::write_consent_carrier(
        {std::string(consent_carrier_contract),
         std::string(carrier_version),
         operation_id,
         review.partition_digest,
         {principal, consent_id, sha256_reference(consent_id + review.partition_digest),
          expires_at}});
    return name;
}

// Joins a principal to a space and moves the space on by one revision. It adds no routes: a
// principal never passed to link_space() becomes a member but has no endpoints of its own.
void HubAccountSpaces::connect(const std::string& space, const std::string& principal) {
    std::lock_guard lock(state_->mutex);
    std::uint64_t revision = 0;
    for (const auto& [p, m] : state_->members) {
        if (m.account_space_id == space) {
            revision = std::max(revision, m.revision);
        }
    }
    // Entered at the old revision first, so the loop below raises it with the others: c joining a
    // and b at revision 3 leaves all three at 4. A space without members starts from 0 and ends at
    // 1.
    state_->members[principal] = {space, revision};
    for (auto& [p, m] : state_->members) {
        if (m.account_space_id == space) {
            m.revision = revision + 1;
        }
    }
    state_->tell_moved(space);
}

// The listener runs with the mutex held, so it must not call methods that take it, such as
// connect(); that would block on a lock its own thread holds.
void HubAccountSpaces::on_moved(
    std::function<void(const std::string&, const SpaceMembership&)> moved) {
    replace(*state_, &State::moved, std::move(moved));
}

// The listener is given the principal and the space it left, after an unlink and outside the lock,
// so it may call connect() from there.
void HubAccountSpaces::on_separated(
    std::function<void(const std::string&, const std::string&)> separated) {
    replace(*state_, &State::separated, std::move(separated));
}

// Marks are a set: marking a principal twice before its next accepted operation still loses one
// answer.
void HubAccountSpaces::lose_next_answer(const std::string& principal) {
    std::lock_guard lock(state_->mutex);
    state_->losing.insert(principal);
}

// Ids of unlinks and partitions together, in the order they were applied, including those whose
// answer was lost.
std::vector<std::string> HubAccountSpaces::completed_operations() const {
    return snapshot(*state_, &State::completed);
}

} // namespace corvanthel::testing
