/*
 * Judges a preparation request and turns it into the evidence whose digest identifies the
 * operation. The request's form and size are checked first, then the two candidates give a
 * transcript and a proposal, and the two approvals must verify to that same proposal. All time
 * checks use the instant passed in, so a stored request can be judged again as of its reservation.
 * The digests at the end are what preparation records store and compare.
 */
#include "corvanthel/replica_ceremony/preparation_request.hpp"

#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/replica_enrollment/replica_json.hpp"
#include "corvanthel/replica_enrollment/replica_review.hpp"
#include "corvanthel/replica_peer_consent/peer_candidate.hpp"

namespace corvanthel {

std::expected<PreparationEvidence, DesktopCoreError>
preparation_evidence(const json::Value& request, std::string_view local_role, rfc3339::Instant at) {
    const auto refused = [] { return std::unexpected(replica::mismatch()); };
    // Exactly five members, together with the five names required below, rules out any unknown
    // one.
    if (!request.is_object() || request.size() != 5) {
        return refused();
    }
    for (const char* name :
         {"contract", "sourceCandidate", "targetCandidate", "sourceApproval", "targetApproval"}) {
        if (!request.contains(name)) {
            return refused();
        }
    }
    const std::string* contract = replica::text_member(request, "contract");
    if (!contract || *contract != prepare_request_contract ||
        (local_role != "source" && local_role != "target")) {
        return refused();
    }
    std::string texts[4];
    const char* records[] = {"sourceCandidate", "targetCandidate", "sourceApproval",
                             "targetApproval"};
    // Each part is written compactly and parsed again, so it has to meet the rules of
    // replica::parse on its own. The approvals' texts, at 2 and 3, are used again for the
    // verification.
    for (std::size_t i = 0; i < 4; ++i) {
        auto text = json::write_compact(request.at(records[i]));
        if (!text) {
            return refused();
        }
        if (auto read = replica::parse(*text); !read) {
            return std::unexpected(read.error());
        }
        texts[i] = std::move(*text);
    }
    // The limit applies to the compact form, so whitespace in the text the request came from does
    // not count.
    auto whole = json::write_compact(request);
    if (!whole || whole->size() > preparation_request_limit) {
        return refused();
    }
    const json::Value& source_candidate = request.at("sourceCandidate");
    const json::Value& target_candidate = request.at("targetCandidate");
    auto paired = preparation_transcript(source_candidate, target_candidate, at);
    if (!paired) {
        return std::unexpected(paired.error());
    }
    const json::Value* source_binding_value = json::member(source_candidate, "binding");
    const json::Value* target_binding_value = json::member(target_candidate, "binding");
    if (!source_binding_value || !target_binding_value) {
        return refused();
    }
    auto source_binding = read_replica_enrollment_binding(*source_binding_value);
    auto target_binding = read_replica_enrollment_binding(*target_binding_value);
    if (!source_binding || !target_binding) {
        return refused();
    }
    auto approved =
        verify_replica_enrollment_pair(texts[2], texts[3], *source_binding, *target_binding, at);
    if (!approved) {
        return std::unexpected(approved.error());
    }
    // Valid approvals are not enough: they must approve the proposal that these two candidates
    // lead to.
    if (*approved != paired->second) {
        return refused();
    }
    // The local role is part of the evidence, so source and target get different operation digests
    // for the same request.
    json::Value evidence{{"contract", preparation_evidence_contract},
                         {"sourceCandidate", source_candidate},
                         {"targetCandidate", target_candidate},
                         {"sourceApproval", request.at("sourceApproval")},
                         {"targetApproval", request.at("targetApproval")},
                         {"transcript", std::move(paired->first)},
                         {"provenance", preparation_provenance},
                         {"localRole", std::string(local_role)}};
    return PreparationEvidence{std::move(evidence), std::move(paired->second)};
}

std::string operation_digest(const json::Value& evidence) {
    // The tag and newline before the canonical JSON keep this digest apart from a plain hash of
    // the same evidence. Changing either alters the key under which a record validates.
    return "sha256:" +
           sha256_hex(std::string(preparation_operation_tag) + "\n" + replica::canonical(evidence));
}

std::string context_digest(const ActorAppContext& c) {
    // A change in any of these eight values gives another digest, and PreparationRecord::selected
    // then refuses the context.
    return replica::digest(json::Value{{"principalId", c.principal_id},
                                       {"accountSpaceId", c.account_space_id},
                                       {"accountSpaceRevision", c.account_space_revision},
                                       {"actorRegistrationId", c.actor_registration_id},
                                       {"appInstanceId", c.app_instance_id},
                                       {"platform", c.platform},
                                       {"applicationId", c.application_id},
                                       {"signerIdentity", c.signer_identity}});
}

} // namespace corvanthel
