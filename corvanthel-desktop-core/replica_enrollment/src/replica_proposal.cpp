/*
 * Builds, reads and checks the proposal that pairs a source replica with a target replica, and
 * computes the digest that stands for each side's binding. Text is parsed to JSON, mapped to a
 * struct through a static field table, then held against one list of value rules. Creation runs
 * the other way, from two bindings to a struct to text, and then sends that text through the same
 * parser, so a created proposal meets the rules a received one must meet. Failures of the value
 * rules all give the same mismatch error.
 */
#include "corvanthel/replica_enrollment/replica_proposal.hpp"

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/replica_enrollment/replica_json.hpp"

#include <chrono>

namespace corvanthel {
namespace {

// Compared with a difference of Unix seconds, so it allows 7,776,000 / 86,400 = 90 days.
constexpr std::int64_t proposal_span_limit = 7'776'000;
// Also keeps later arithmetic in range: prepare_replica_enrollment multiplies the expiry by 1000,
// and 8.64e12 * 1000 = 8.64e15 still fits in 64 bits.
constexpr std::int64_t proposal_expiry_limit = 8'640'000'000'000;

const json::Record<ReplicaPeer>& peer_record() {
    // Built once, on first use, even if several threads arrive together. Reading and writing share
    // this table, so a renamed field changes both directions, and also the JSON that proposals are
    // exchanged in.
    static const auto record = [] {
        using P = ReplicaPeer;
        json::Record<P> r("ReplicaPeer");
        r.field("actorRef", &P::actor_ref)
            .field("origin", &P::origin)
            .field("principalId", &P::principal_id)
            .field("signingKey", &P::signing_key)
            .field("controllerKey", &P::controller_key);
        return r;
    }();
    return record;
}

const json::Record<ReplicaProposal>& proposal_record() {
    static const auto record = [] {
        using P = ReplicaProposal;
        json::Record<P> r("ReplicaProposal");
        r.field("contract", &P::contract)
            .field("enrollmentId", &P::enrollment_id)
            .field("source", &P::source)
            .field("target", &P::target)
            .field("sourceBindingDigest", &P::source_binding_digest)
            .field("targetBindingDigest", &P::target_binding_digest)
            .field("recipientKeySpki", &P::recipient_key_spki)
            .field("stores", &P::stores)
            .field("issuedAt", &P::issued_at)
            .field("expiresAt", &P::expires_at)
            .field("mode", &P::mode);
        return r;
    }();
    return record;
}

// Accepts the form replica_enrollment_binding_digest produces: 7 characters of prefix plus 64
// lowercase hex digits make 71. Uppercase hex is refused, so one digest has one spelling and can
// be compared as plain text.
bool is_binding_digest_text(std::string_view text) {
    if (text.size() != 71 || !text.starts_with("sha256:")) {
        return false;
    }
    for (char c : text.substr(7)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

bool peer_fits(const ReplicaPeer& peer) {
    return replica::identifier(peer.actor_ref) && replica::identifier(peer.principal_id) &&
           replica::origin(peer.origin) && replica::ed_key(peer.signing_key) &&
           replica::controller(peer.controller_key);
}

// Takes one or two known store names in strictly ascending order. The strict comparison refuses
// duplicates as well as wrong order: "profiles" before "continuity_application_state" fails, the
// reverse passes. A given set of stores thus has a single written form.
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

} // namespace

json::DecodeResult decode_json(const json::Value& value, ReplicaPeer& out) {
    return peer_record().read_into(value, out);
}
json::OrderedValue encode_json(const ReplicaPeer& in) {
    return peer_record().write(in);
}
json::DecodeResult decode_json(const json::Value& value, ReplicaProposal& out) {
    return proposal_record().read_into(value, out);
}
json::OrderedValue encode_json(const ReplicaProposal& in) {
    return proposal_record().write(in);
}
// Checks only what the field table covers; time window, key and identifier rules are applied in
// parse_replica_enrollment_proposal.
std::expected<ReplicaProposal, json::JsonError> read_replica_proposal(const json::Value& value) {
    return proposal_record().read(value);
}

// Rounds down, also before the epoch: 10.9 s becomes 10 and -0.5 s becomes -1, where a plain cast
// would give 0.
std::int64_t replica::unix_seconds(rfc3339::Instant instant) {
    return static_cast<std::int64_t>(
        std::chrono::floor<std::chrono::seconds>(instant).time_since_epoch().count());
}

std::expected<std::string, DesktopCoreError>
replica_enrollment_binding_digest(const ReplicaEnrollmentBinding& b, std::string_view role) {
    using namespace replica;
    // Every identifier is checked before hashing, so a malformed binding never obtains a digest.
    for (const std::string* text :
         {&b.actor_ref, &b.principal_id, &b.actor_key_id, &b.actor_registration_ref,
          &b.app_instance_id, &b.key_ref, &b.runtime_family_id, &b.runtime_network_lane_id}) {
        if (!identifier(*text)) {
            return std::unexpected(mismatch());
        }
    }
    if (!origin(b.origin) || !controller(b.controller_key) || !ed_key(b.actor_public_key) ||
        !ed_key(b.replica_signing_key)) {
        return std::unexpected(mismatch());
    }
    // The role decides whether a recipient key may exist: a source must have none and a target
    // must have a well-formed one. No binding can therefore get a digest under both roles.
    if (role == "source") {
        if (b.replica_recipient_key_spki) {
            return std::unexpected(mismatch());
        }
    } else if (role == "target") {
        if (!b.replica_recipient_key_spki || !recipient(*b.replica_recipient_key_spki)) {
            return std::unexpected(mismatch());
        }
    } else {
        return std::unexpected(mismatch());
    }
    // The hashed text is contract, newline, role, newline, canonical JSON. Changing the
    // separators, the order or a field name changes every digest, and proposals that carry the
    // earlier values stop matching their bindings.
    const std::string text = std::string(replica_binding_digest_contract) + "\n" +
                             std::string(role) + "\n" + canonical(json::to_value(encode_json(b)));
    return "sha256:" + encoding::hex_encode_lower(crypto::sha256(text));
}

std::expected<ReplicaProposal, DesktopCoreError>
parse_replica_enrollment_proposal(std::string_view text, rfc3339::Instant now) {
    using namespace replica;
    auto value = parse(text);
    if (!value) {
        return std::unexpected(value.error());
    }
    auto read = read_replica_proposal(*value);
    // Text that is not acceptable JSON keeps the parser's own error; from here on, a wrong shape
    // or value is reported as a mismatch.
    if (!read) {
        return std::unexpected(mismatch());
    }
    const ReplicaProposal& p = *read;
    const std::int64_t current = unix_seconds(now);
    // The order of the tests matters: issued_at is known to be positive and expires_at bounded
    // before they are subtracted, so the difference cannot overflow. The window includes its start
    // and excludes its end: with issued_at 100 and expires_at 200, second 100 passes and second
    // 200 is refused. The two sides must also differ in origin and in signing key.
    const bool fits = is_binding_digest_text(p.source_binding_digest) &&
                      is_binding_digest_text(p.target_binding_digest) &&
                      p.contract == replica_proposal_contract && p.mode == "read-only-mirror" &&
                      identifier(p.enrollment_id) && p.issued_at > 0 &&
                      p.expires_at <= proposal_expiry_limit && p.issued_at <= current &&
                      current < p.expires_at && p.expires_at - p.issued_at <= proposal_span_limit &&
                      peer_fits(p.source) && peer_fits(p.target) &&
                      p.source.origin != p.target.origin &&
                      p.source.signing_key != p.target.signing_key && stores_fit(p.stores) &&
                      recipient(p.recipient_key_spki);
    if (!fits) {
        return std::unexpected(mismatch());
    }
    return std::move(*read);
}

std::expected<ReplicaProposal, DesktopCoreError> create_replica_enrollment_proposal(
    const ReplicaEnrollmentBinding& source, const ReplicaEnrollmentBinding& target,
    std::string_view enrollment_id, const std::vector<std::string>& stores,
    rfc3339::Instant expires_at, rfc3339::Instant issued_at) {
    ReplicaProposal p;
    p.contract = std::string(replica_proposal_contract);
    p.enrollment_id = std::string(enrollment_id);
    // Filled by position, so this order must follow the member order of ReplicaPeer. The binding's
    // replica_signing_key becomes the peer's signing_key; the actor's public key is not copied,
    // and only the digest covers it.
    p.source = {source.actor_ref, source.origin, source.principal_id, source.replica_signing_key,
                source.controller_key};
    p.target = {target.actor_ref, target.origin, target.principal_id, target.replica_signing_key,
                target.controller_key};
    auto source_digest = replica_enrollment_binding_digest(source, "source");
    if (!source_digest) {
        return std::unexpected(source_digest.error());
    }
    auto target_digest = replica_enrollment_binding_digest(target, "target");
    if (!target_digest) {
        return std::unexpected(target_digest.error());
    }
    // The target digest already required this key; the test stays beside the dereference below,
    // which must not meet an empty optional.
    if (!target.replica_recipient_key_spki) {
        return std::unexpected(replica::mismatch());
    }
    p.source_binding_digest = std::move(*source_digest);
    p.target_binding_digest = std::move(*target_digest);
    p.recipient_key_spki = *target.replica_recipient_key_spki;
    p.stores = stores;
    // Both times lose their fraction. Issue at 10.2 s and expiry at 10.9 s both become 10, and the
    // parser then refuses the empty window.
    p.issued_at = replica::unix_seconds(issued_at);
    p.expires_at = replica::unix_seconds(expires_at);
    p.mode = "read-only-mirror";
    auto text = json::write_compact(encode_json(p));
    if (!text) {
        return std::unexpected(replica::mismatch());
    }
    // Passing issued_at as now makes the start test hold with equality, while span, expiry, peers,
    // stores and enrollment id get their first check here.
    return parse_replica_enrollment_proposal(*text, issued_at);
}

} // namespace corvanthel
