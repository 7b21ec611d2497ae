/*
 * Checks a reconstruction manifest against the digests the caller expects and the two bindings it
 * should concern, and condenses it into a summary with a digest of its own. The caller's digests
 * and bindings are tested first, then the manifest's shape and hash, and only then its contents:
 * flags, parties, runtime, checkpoint and per-store counts. The first failure ends the work, so a
 * summary exists only when all checks passed. Nothing here grants a restore: the manifest must
 * deny it, and the summary and its JSON answer both say false.
 */
#include "corvanthel/replica_enrollment/replica_reconstruction.hpp"

#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/replica_enrollment/replica_json.hpp"
#include "corvanthel/replica_enrollment/replica_proposal.hpp"

namespace corvanthel {
namespace {

// Applies to each put or deletion count, to the stated record count and to the running total over
// all stores.
constexpr std::int64_t reconstruction_count_limit = 10'000;
// Equals 192 * 1,048,576 and is compared with the manifest's stated byte count.
constexpr std::int64_t reconstruction_bytes_limit = 201'326'592;
// Counted in bytes of UTF-8, so a name with multi-byte characters reaches it with fewer
// characters.
constexpr std::size_t store_name_limit = 234;

std::unexpected<DesktopCoreError> reconstruction_refused() {
    return std::unexpected(replica::mismatch());
}

// Refuses empty or overlong names and control characters. U+0085, stored as 0xC2 0x85, is refused,
// while U+00A0, stored as 0xC2 0xA0, passes because its second byte lies above 0x9F.
bool store_name_fits(const std::string& name) {
    if (name.empty() || name.size() > store_name_limit) {
        return false;
    }
    // The strict reader has checked the UTF-8; C1 controls are two bytes 0xC2 0x80-0x9F.
    for (std::size_t i = 0; i < name.size(); ++i) {
        // Plain char may be signed; without the cast a byte such as 0xC2 could be negative and
        // count as below 0x20, refusing ordinary non-ASCII names.
        const auto byte = static_cast<unsigned char>(name[i]);
        if (byte < 0x20 || byte == 0x7f) {
            return false;
        }
        if (byte == 0xc2 && i + 1 < name.size()) {
            const auto next = static_cast<unsigned char>(name[i + 1]);
            if (next >= 0x80 && next <= 0x9f) {
                return false;
            }
        }
    }
    return true;
}

// Exactly {actorRef, principalId}, both equal to the binding's.
bool names_party(const json::Value& party, const ReplicaEnrollmentBinding& binding) {
    if (!replica::exact(party, {"actorRef", "principalId"})) {
        return false;
    }
    const std::string* actor = replica::text_member(party, "actorRef");
    const std::string* principal = replica::text_member(party, "principalId");
    return actor && *actor == binding.actor_ref && principal && *principal == binding.principal_id;
}

// A missing member or a non-boolean fails whichever value is expected, so a false flag has to be
// written out and cannot be implied by leaving it out.
bool flag_is(const json::Value& manifest, std::string_view name, bool expected) {
    const json::Value* value = json::member(manifest, name);
    return value && value->is_boolean() && value->get<bool>() == expected;
}

// Accepts 0 up to and including the limit. Callers rely on the lower bound when they cast the
// result to an unsigned type.
std::optional<std::int64_t> bounded_count(const json::Value* value, std::int64_t limit) {
    auto number = replica::integer(value);
    if (!number || *number < 0 || *number > limit) {
        return std::nullopt;
    }
    return number;
}

} // namespace

bool hash_ref(std::string_view text) {
    return is_sha256_digest(text);
}

// The domain line keeps hashes of different purposes apart: equal JSON hashed under the manifest
// contract and under the review domain gives different digests.
std::string domain_hash(std::string_view domain, const json::Value& value) {
    return "sha256:" + sha256_hex(std::string(domain) + "\n" + replica::canonical(value));
}

std::string ReconstructionSummary::answer() const {
    json::OrderedValue store_members = json::OrderedValue::object();
    for (const auto& [name, inventory] : stores) {
        store_members[name] =
            json::OrderedValue{{"puts", inventory.puts}, {"deletions", inventory.deletions}};
    }
    json::OrderedValue out = json::OrderedValue::object();
    out["manifestDigest"] = manifest_digest;
    out["reviewDigest"] = review_digest;
    out["sourceOrigin"] = source_origin;
    out["targetOrigin"] = target_origin;
    out["checkpointSequence"] = checkpoint_sequence;
    out["records"] = records;
    out["bytes"] = bytes;
    out["stores"] = std::move(store_members);
    // Written as a constant rather than taken from the summary's field, so changing that field
    // cannot alter the answer.
    out["restoreAuthorized"] = false;
    return out.dump();
}

std::expected<ReconstructionSummary, DesktopCoreError>
prepare_reconstruction_review(std::string_view answer_text, std::string_view descriptor_digest,
                              std::string_view manifest_digest,
                              const ReplicaEnrollmentBinding& source,
                              const ReplicaEnrollmentBinding& target) {
    // Malformed digests from the caller stop here, before any of the answer is parsed.
    if (!hash_ref(descriptor_digest) || !hash_ref(manifest_digest)) {
        return reconstruction_refused();
    }
    // Computing the digests also validates both bindings in their roles; the values are kept for
    // the review digest at the end.
    auto source_digest = replica_enrollment_binding_digest(source, "source");
    if (!source_digest) {
        return std::unexpected(source_digest.error());
    }
    auto target_digest = replica_enrollment_binding_digest(target, "target");
    if (!target_digest) {
        return std::unexpected(target_digest.error());
    }
    // The two sides must be different actors at different origins, yet share runtime family and
    // lane. The runtime check further down relies on the shared part.
    if (source.actor_ref == target.actor_ref || source.origin == target.origin ||
        source.runtime_family_id != target.runtime_family_id ||
        source.runtime_network_lane_id != target.runtime_network_lane_id) {
        return reconstruction_refused();
    }
    auto answer = replica::parse(answer_text);
    if (!answer) {
        return std::unexpected(answer.error());
    }
    // The exact member check comes before at(), which needs the member to be present; the same
    // pairing is used for the manifest below.
    if (auto shape = replica::exact(*answer, {"manifestDigest", "manifest"}); !shape) {
        return std::unexpected(shape.error());
    }
    const json::Value& manifest = answer->at("manifest");
    if (auto shape = replica::exact(
            manifest, {"contract", "descriptorDigest", "through", "source", "target", "runtime",
                       "records", "bytes", "recordsDigest", "stores", "reconstructionComplete",
                       "dependenciesValidated", "currentSecurityValidated", "restoreAuthorized"});
        !shape) {
        return std::unexpected(shape.error());
    }
    const std::string* contract = replica::text_member(manifest, "contract");
    const std::string* descriptor = replica::text_member(manifest, "descriptorDigest");
    const std::string* stated_digest = replica::text_member(*answer, "manifestDigest");
    // The manifest digest is held against the caller's value twice, once as stated in the answer
    // and once as recomputed from the manifest itself. The recomputation ties the contents to the
    // expected digest; the stated value alone would say nothing about them.
    if (!contract || *contract != reconstruction_manifest_contract || !descriptor ||
        *descriptor != descriptor_digest || !stated_digest || *stated_digest != manifest_digest ||
        domain_hash(reconstruction_manifest_contract, manifest) != manifest_digest) {
        return reconstruction_refused();
    }
    // Only a manifest that claims completeness and denies the other three properties is accepted.
    // One claiming validated dependencies or an authorized restore is refused, not downgraded.
    if (!flag_is(manifest, "reconstructionComplete", true) ||
        !flag_is(manifest, "dependenciesValidated", false) ||
        !flag_is(manifest, "currentSecurityValidated", false) ||
        !flag_is(manifest, "restoreAuthorized", false)) {
        return reconstruction_refused();
    }
    if (!names_party(manifest.at("source"), source) ||
        !names_party(manifest.at("target"), target)) {
        return reconstruction_refused();
    }
    const json::Value& runtime = manifest.at("runtime");
    if (!replica::exact(runtime, {"familyId", "laneId"})) {
        return reconstruction_refused();
    }
    const std::string* family = replica::text_member(runtime, "familyId");
    const std::string* lane = replica::text_member(runtime, "laneId");
    // Comparing with the source alone is enough, since both bindings were shown to have the same
    // family and lane.
    if (!family || *family != source.runtime_family_id || !lane ||
        *lane != source.runtime_network_lane_id) {
        return reconstruction_refused();
    }
    const json::Value& through = manifest.at("through");
    if (!replica::exact(through, {"sequence", "hash"})) {
        return reconstruction_refused();
    }
    const auto sequence =
        bounded_count(json::member(through, "sequence"), replica::safe_integer_max);
    const std::string* through_hash = replica::text_member(through, "hash");
    // Zero is within bounded_count's range but is not accepted as a checkpoint sequence, so the
    // lowest valid one is 1.
    if (!sequence || *sequence == 0 || !through_hash || !hash_ref(*through_hash)) {
        return reconstruction_refused();
    }
    const std::string* records_digest = replica::text_member(manifest, "recordsDigest");
    if (!records_digest || !hash_ref(*records_digest)) {
        return reconstruction_refused();
    }
    const auto records =
        bounded_count(json::member(manifest, "records"), reconstruction_count_limit);
    const auto bytes = bounded_count(json::member(manifest, "bytes"), reconstruction_bytes_limit);
    if (!records || !bytes) {
        return reconstruction_refused();
    }
    const json::Value& stores = manifest.at("stores");
    if (!stores.is_object() || stores.empty()) {
        return reconstruction_refused();
    }
    ReconstructionSummary summary;
    // Sums puts and deletions over the stores. Stores with 3 puts and 1 deletion and with 2 puts
    // and 0 deletions give 6, and the manifest must then state 6 records.
    std::int64_t total = 0;
    for (const auto& [name, entry] : stores.items()) {
        if (!store_name_fits(name)) {
            return reconstruction_refused();
        }
        // The entry's exact shape is checked per store, so an additional member in one store
        // refuses the whole manifest.
        if (auto shape = replica::exact(entry, {"puts", "deletions", "dependencyStatus"}); !shape) {
            return std::unexpected(shape.error());
        }
        const std::string* status = replica::text_member(entry, "dependencyStatus");
        if (!status || *status != "not_validated") {
            return reconstruction_refused();
        }
        const auto puts = bounded_count(json::member(entry, "puts"), reconstruction_count_limit);
        const auto deletions =
            bounded_count(json::member(entry, "deletions"), reconstruction_count_limit);
        if (!puts || !deletions) {
            return reconstruction_refused();
        }
        total += *puts + *deletions;
        // Tested inside the loop, which keeps the total small however many stores are listed: it
        // is at most 10,000 before a step that adds at most 20,000.
        if (total > reconstruction_count_limit) {
            return reconstruction_refused();
        }
        summary.stores[name] = {static_cast<std::uint64_t>(*puts),
                                static_cast<std::uint64_t>(*deletions)};
    }
    if (total != *records) {
        return reconstruction_refused();
    }
    summary.manifest_digest = std::string(manifest_digest);
    // Covers the manifest digest and both binding digests, so the same manifest considered with a
    // changed binding gives a different review digest.
    summary.review_digest = domain_hash(
        reconstruction_review_domain, json::Value{{"manifestDigest", std::string(manifest_digest)},
                                                  {"sourceBindingDigest", *source_digest},
                                                  {"targetBindingDigest", *target_digest}});
    // Origins are taken from the bindings because the manifest's party objects hold only an actor
    // and a principal.
    summary.source_origin = source.origin;
    summary.target_origin = target.origin;
    summary.checkpoint_sequence = static_cast<std::uint64_t>(*sequence);
    summary.records = static_cast<std::uint64_t>(*records);
    summary.bytes = static_cast<std::uint64_t>(*bytes);
    summary.restore_authorized = false;
    return summary;
}

} // namespace corvanthel
