/*
 * Reads, checks and hashes pairing candidates, and derives from two of them the values both sides
 * must agree on. Received bytes go through parse_candidate, which decodes them and applies
 * candidate_valid. A pair then goes through ordered, which puts the source first whichever side is
 * local, and from that order come the transcript, its fingerprint and the enrollment proposal.
 * These derivations take their times from the candidates and not from a clock, so the same pair
 * gives the same fingerprint on either device; checks against the current time stay in the preview
 * and preparation functions.
 */
#include "corvanthel/replica_peer_consent/peer_candidate.hpp"

#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/replica_enrollment/replica_json.hpp"

#include <algorithm>
#include <chrono>

namespace corvanthel {
namespace {

constexpr std::int64_t pairing_window_limit = 300;
// Counted in seconds from created_at, which makes it 90 days of 86'400 seconds.
constexpr std::int64_t replica_span_limit = 7'776'000;
constexpr std::int64_t replica_expiry_limit = 8'640'000'000'000;
constexpr std::size_t signer_identity_limit = 256;

std::unexpected<DesktopCoreError> candidate_refused() {
    return std::unexpected(replica::mismatch());
}

const json::Record<Candidate>& candidate_record() {
    // Built on first use and shared by reading and writing, so a renamed key changes both
    // directions together.
    static const auto record = [] {
        using C = Candidate;
        json::Record<C> r("Candidate");
        r.field("contract", &C::contract)
            .field("purpose", &C::purpose)
            .field("role", &C::role)
            .field("binding", &C::binding)
            .field("nonce", &C::nonce)
            .field("createdAt", &C::created_at)
            .field("pairingExpiresAt", &C::pairing_expires_at)
            .field("replicaExpiresAt", &C::replica_expires_at)
            .field("stores", &C::stores)
            .field("mode", &C::mode);
        return r;
    }();
    return record;
}

rfc3339::Instant at_second(std::int64_t seconds) {
    return rfc3339::Instant{
        std::chrono::duration_cast<rfc3339::Nanoseconds>(std::chrono::seconds(seconds))};
}

// Strictly ascending order rules out duplicates and leaves one spelling for each set:
// "continuity_application_state" before "profiles" passes, the reverse is refused. That is why
// ordered can compare two store lists with a plain inequality.
bool stores_fit(const std::vector<std::string>& stores) {
    if (stores.empty() || stores.size() > 2) {
        return false;
    }
    for (std::size_t i = 0; i < stores.size(); ++i) {
        if (stores[i] != "continuity_application_state" && stores[i] != "profiles") {
            return false;
        }
        if (i > 0 && !(stores[i - 1] < stores[i])) {
            return false;
        }
    }
    return true;
}

std::expected<Candidate, DesktopCoreError> read_candidate_value(const json::Value& value) {
    const json::Value* binding = json::member(value, "binding");
    if (!binding) {
        return candidate_refused();
    }
    // The key check works on the raw JSON because a decoded Candidate no longer shows which keys
    // the input carried.
    if (auto shape = replica::exact(*binding, {"actorRef", "origin", "principalId", "controllerKey",
                                               "actorKeyId", "actorPublicKey",
                                               "actorRegistrationRef", "appInstanceId", "keyRef",
                                               "runtimeFamilyId", "runtimeNetworkLaneId",
                                               "replicaSigningKey", "replicaRecipientKeySpki"});
        !shape) {
        return std::unexpected(shape.error());
    }
    auto candidate = candidate_record().read(value);
    if (!candidate) {
        return candidate_refused();
    }
    // Decoding settles only the types. Applying the value rules here means parse_candidate does
    // not return a candidate that candidate_valid would refuse.
    if (auto valid = candidate_valid(*candidate); !valid) {
        return std::unexpected(valid.error());
    }
    return std::move(*candidate);
}

} // namespace

json::DecodeResult decode_json(const json::Value& value, Candidate& out) {
    return candidate_record().read_into(value, out);
}

json::OrderedValue encode_json(const Candidate& in) {
    return candidate_record().write(in);
}

json::Value candidate_value(const Candidate& candidate) {
    return json::to_value(encode_json(candidate));
}

// The tag and a line break go in front of the canonical text, so the same JSON hashed under two
// tags gives unrelated digests and a handle cannot pass for a fingerprint.
std::string peer_hash(std::string_view tag, const json::Value& value) {
    return sha256_hex(std::string(tag) + "\n" + replica::canonical(value));
}

// First requires the binding and the app context to name the same principal, app instance and
// registration, then hashes the context. The digest is stored in each record, so a change in one
// field, such as an account space revision going from 4 to 5, makes older records unreachable for
// that caller.
std::expected<std::string, DesktopCoreError> local_context(const ReplicaEnrollmentBinding& binding,
                                                           const ActorAppContext& context) {
    if (context.principal_id != binding.principal_id ||
        context.app_instance_id != binding.app_instance_id ||
        context.actor_registration_id != binding.actor_registration_ref ||
        context.application_id != desktop_application_id ||
        !is_account_space_identifier(context.account_space_id) ||
        context.account_space_revision == 0 ||
        (context.platform != "windows" && context.platform != "macos" &&
         context.platform != "linux") ||
        context.signer_identity.empty() || context.signer_identity.size() > signer_identity_limit) {
        return candidate_refused();
    }
    const json::Value object{{"principalId", context.principal_id},
                             {"appInstanceId", context.app_instance_id},
                             {"actorRegistrationId", context.actor_registration_id},
                             {"accountSpaceId", context.account_space_id},
                             {"accountSpaceRevision", context.account_space_revision},
                             {"platform", context.platform},
                             {"applicationId", context.application_id},
                             {"signerIdentity", context.signer_identity}};
    return peer_hash(peer_context_tag, object);
}

// Judges a candidate by its own fields and never by the clock, so the answer for a given candidate
// does not change over time. Callers that care about expiry must compare the times themselves.
std::expected<void, DesktopCoreError> candidate_valid(const Candidate& c) {
    if (c.contract != peer_candidate_contract || c.purpose != peer_candidate_purpose ||
        c.mode != "read-only-mirror" || c.created_at <= 0) {
        return candidate_refused();
    }
    // For a candidate created at 1000, a pairing end of 1300 gives a window of 300 and passes;
    // 1301 is too long, and 1000 leaves no window at all.
    const std::int64_t window = c.pairing_expires_at - c.created_at;
    if (window <= 0 || window > pairing_window_limit) {
        return candidate_refused();
    }
    // The replica must outlast the pairing window, yet its span is measured from creation: created
    // at 1000, the latest replica end is 7'777'000.
    if (c.replica_expires_at <= c.pairing_expires_at ||
        c.replica_expires_at > replica_expiry_limit ||
        c.replica_expires_at - c.created_at > replica_span_limit) {
        return candidate_refused();
    }
    if (!stores_fit(c.stores)) {
        return candidate_refused();
    }
    auto nonce = replica::bytes(c.nonce);
    if (!nonce) {
        return std::unexpected(nonce.error());
    }
    // The journal draws its own nonces as 32 random bytes, so the decoded length must match that.
    if (nonce->size() != 32) {
        return candidate_refused();
    }
    // The digest itself is dropped; it is computed here so that a binding or role it cannot be
    // made for fails now and not later in transcript.
    if (auto digest = replica_enrollment_binding_digest(c.binding, c.role); !digest) {
        return std::unexpected(digest.error());
    }
    return {};
}

std::expected<Candidate, DesktopCoreError> parse_candidate(std::string_view bytes) {
    auto value = replica::parse(bytes);
    if (!value) {
        return std::unexpected(value.error());
    }
    return read_candidate_value(*value);
}

// The digest shown for review is taken over the decoded candidate and not over the received bytes.
// begin_source_from_peer compares this digest with the one its caller expects, which ties its
// input to the candidate that was previewed.
std::expected<PeerCandidatePreview, DesktopCoreError> preview_peer_candidate(std::string_view bytes,
                                                                             rfc3339::Instant now) {
    const std::int64_t current = replica::unix_seconds(now);
    if (current == 0) {
        return candidate_refused();
    }
    auto candidate = parse_candidate(bytes);
    if (!candidate) {
        return std::unexpected(candidate.error());
    }
    // The start is inclusive and the end exclusive: created at 1000 with an end of 1300, the
    // candidate previews from 1000 to 1299.
    if (candidate->created_at > current || current >= candidate->pairing_expires_at) {
        return candidate_refused();
    }
    return PeerCandidatePreview{
        .candidate_digest = peer_hash(peer_candidate_review_tag, candidate_value(*candidate)),
        .role = candidate->role,
        .origin = candidate->binding.origin,
        .runtime_family_id = candidate->binding.runtime_family_id,
        .runtime_network_lane_id = candidate->binding.runtime_network_lane_id,
        .stores = candidate->stores,
        .mode = candidate->mode,
        .pairing_expires_at = candidate->pairing_expires_at,
        .replica_expires_at = candidate->replica_expires_at,
    };
}

// Both candidates are validated again here, so callers may pass a pair built from stored or
// freshly made records. A missing peer is a refusal.
std::expected<OrderedCandidates, DesktopCoreError> ordered(const CandidatePair& pair) {
    if (!pair.peer) {
        return candidate_refused();
    }
    if (auto valid = candidate_valid(pair.local); !valid) {
        return std::unexpected(valid.error());
    }
    if (auto valid = candidate_valid(*pair.peer); !valid) {
        return std::unexpected(valid.error());
    }
    const Candidate& local = pair.local;
    const Candidate& peer = *pair.peer;
    // Differing roles and nonces keep a candidate from being paired with itself. The fields
    // compared for equality are the ones transcript and proposal later take from the source alone,
    // so dropping a comparison would hide a disagreement. Mode needs none, since candidate_valid
    // accepts a single value.
    if (local.role == peer.role || local.nonce == peer.nonce || local.stores != peer.stores ||
        local.replica_expires_at != peer.replica_expires_at ||
        local.binding.runtime_family_id != peer.binding.runtime_family_id ||
        local.binding.runtime_network_lane_id != peer.binding.runtime_network_lane_id) {
        return candidate_refused();
    }
    if (local.role == "source") {
        return OrderedCandidates{local, peer};
    }
    return OrderedCandidates{peer, local};
}

std::expected<json::Value, DesktopCoreError> transcript(const CandidatePair& pair) {
    auto both = ordered(pair);
    if (!both) {
        return std::unexpected(both.error());
    }
    // Fields are named by source and target, never by local and peer; otherwise the two devices
    // would hash different texts and their fingerprints could not match.
    const Candidate& s = both->source;
    const Candidate& t = both->target;
    auto source_digest = replica_enrollment_binding_digest(s.binding, "source");
    if (!source_digest) {
        return std::unexpected(source_digest.error());
    }
    auto target_digest = replica_enrollment_binding_digest(t.binding, "target");
    if (!target_digest) {
        return std::unexpected(target_digest.error());
    }
    return json::Value{{"contract", peer_transcript_contract},
                       {"purpose", peer_candidate_purpose},
                       {"sourceBindingDigest", *source_digest},
                       {"targetBindingDigest", *target_digest},
                       {"sourceNonce", s.nonce},
                       {"targetNonce", t.nonce},
                       {"sourceCreatedAt", s.created_at},
                       {"targetCreatedAt", t.created_at},
                       {"sourcePairingExpiresAt", s.pairing_expires_at},
                       {"targetPairingExpiresAt", t.pairing_expires_at},
                       {"runtimeFamilyId", s.binding.runtime_family_id},
                       {"runtimeNetworkLaneId", s.binding.runtime_network_lane_id},
                       {"stores", s.stores},
                       {"mode", s.mode},
                       {"replicaExpiresAt", s.replica_expires_at}};
}

std::expected<std::string, DesktopCoreError> fingerprint(const CandidatePair& pair) {
    auto text = transcript(pair);
    if (!text) {
        return std::unexpected(text.error());
    }
    return peer_hash(peer_fingerprint_tag, *text);
}

std::expected<ReplicaProposal, DesktopCoreError> proposal(const CandidatePair& pair) {
    auto both = ordered(pair);
    if (!both) {
        return std::unexpected(both.error());
    }
    // The proposal is issued when the later candidate was made and needs some time shared by both
    // windows. With 1000 to 1300 and 1100 to 1250, issued_at is 1100 and window_end 1250. Had the
    // second been created at 1300, there would be no common second and the pair is refused.
    const std::int64_t issued_at = std::max(both->source.created_at, both->target.created_at);
    const std::int64_t window_end =
        std::min(both->source.pairing_expires_at, both->target.pairing_expires_at);
    if (issued_at >= window_end) {
        return candidate_refused();
    }
    auto print = fingerprint(pair);
    if (!print) {
        return std::unexpected(print.error());
    }
    // The fingerprint goes into the proposal, so a change in a field the transcript covers gives a
    // different proposal. With times taken from the candidates, a later call can rebuild it for
    // comparison, as check_current does.
    return create_replica_enrollment_proposal(
        both->source.binding, both->target.binding, "rpc_" + *print, both->source.stores,
        at_second(both->source.replica_expires_at), at_second(issued_at));
}

std::expected<std::pair<json::Value, ReplicaProposal>, DesktopCoreError>
preparation_transcript(const json::Value& source, const json::Value& target, rfc3339::Instant now) {
    // Writing the value out and parsing it again sends it through the same decoding and rules as
    // bytes received from a peer.
    auto read_one = [](const json::Value& value) -> std::expected<Candidate, DesktopCoreError> {
        auto text = json::write_compact(value);
        if (!text) {
            return candidate_refused();
        }
        return parse_candidate(*text);
    };
    auto s = read_one(source);
    if (!s) {
        return std::unexpected(s.error());
    }
    auto t = read_one(target);
    if (!t) {
        return std::unexpected(t.error());
    }
    // The arguments are positional, so swapped candidates are refused here and not silently
    // reordered by ordered.
    if (s->role != "source" || t->role != "target") {
        return candidate_refused();
    }
    const std::int64_t current = replica::unix_seconds(now);
    // The current second must lie inside both windows: with 1000 to 1300 and 1100 to 1250, only
    // 1100 to 1249 pass.
    if (current < s->created_at || current < t->created_at || current >= s->pairing_expires_at ||
        current >= t->pairing_expires_at) {
        return candidate_refused();
    }
    const CandidatePair pair{std::move(*s), std::move(*t)};
    auto text = transcript(pair);
    if (!text) {
        return std::unexpected(text.error());
    }
    auto made = proposal(pair);
    if (!made) {
        return std::unexpected(made.error());
    }
    return std::pair{std::move(*text), std::move(*made)};
}

} // namespace corvanthel
