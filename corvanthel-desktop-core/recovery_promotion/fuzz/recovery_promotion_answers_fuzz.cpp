// Feeds arbitrary bytes to the readers of the hub's takeover answers: the
// promotion's result, the preparation's result and the promotion evidence it
// carries. The retry and the authorization each is checked against are taken
// from the answer itself, so one that reads reaches the checks beyond the
// identity comparisons; evidence that reads must write back to evidence that
// reads and writes the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvanthel/foundation/json.hpp"
#include "corvanthel/recovery_promotion/recovery_promotion.hpp"
#include "corvanthel/recovery_promotion/recovery_promotion_preparation.hpp"

namespace {

using namespace corvanthel;
namespace rp = recovery_promotion;
namespace rpp = recovery_promotion_preparation;

// The authorization the evidence restates, its window as wide as the evidence's.
rpp::PreparationAuthorization restated_by(const rpp::PromotionEvidence& e) {
    rpp::PreparationAuthorization a;
    a.authority_realm_id = e.authority_realm_id;
    a.owner_principal_id = e.owner_principal_id;
    a.configuration_digest = e.configuration_digest;
    a.candidate_member_id = e.candidate_member_id;
    a.proposed_term = e.proposed_term;
    a.committed_log_position = e.committed_log_position;
    a.committed_operation_digest = e.committed_operation_digest;
    a.committed_closure = e.committed_closure;
    a.issued_at = e.issued_at;
    for (const auto& vote : e.votes) {
        a.issued_at = std::min(a.issued_at, vote.issued_at);
    }
    a.expires_at = e.expires_at;
    return a;
}

std::string text_member(const json::Value& value, std::string_view name) {
    const json::Value* member = value.is_object() ? json::member(value, name) : nullptr;
    return member != nullptr && member->is_string() ? member->get<std::string>() : std::string();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = json::parse(text);
    if (!value) {
        return 0;
    }
    if (auto result = rp::read_result(*value)) {
        rp::RecoveryPromotionRetry retry;
        retry.approval.intent_id = result->intent_id;
        retry.authorization_id = result->authorization_id;
        retry.failed_writer_member_id = result->failed_writer_member_id;
        retry.writer_member_id = result->writer_member_id;
        retry.term = result->term;
        (void)result->validate(retry);
    }
    if (auto evidence = rpp::read_promotion_evidence(*value)) {
        const auto written = json::to_value(rpp::write_promotion_evidence(*evidence));
        auto again = rpp::read_promotion_evidence(written);
        if (!again || json::to_value(rpp::write_promotion_evidence(*again)) != written) {
            __builtin_trap();
        }
        (void)rp::canonical_value(written);
        (void)rpp::validate_promotion(*evidence, restated_by(*evidence), evidence->issued_at);
    }
    // The preparation's result: checked against the evidence it carries and its own ids.
    const json::Value* request =
        value->is_object() ? json::member(*value, "takeoverRequest") : nullptr;
    const json::Value* carried = request != nullptr && request->is_object()
                                     ? json::member(*request, "promotionEvidence")
                                     : nullptr;
    if (carried == nullptr) {
        return 0;
    }
    if (auto evidence = rpp::read_promotion_evidence(*carried)) {
        rpp::PreparationRetry retry;
        retry.approval.intent_id = text_member(*value, "intentId");
        retry.authorization = restated_by(*evidence);
        retry.authorization.authorization_id = text_member(*value, "authorizationId");
        if (auto accepted = rpp::parse_result(text, retry, evidence->issued_at)) {
            const auto handed_on = std::move(*accepted).into_recovery_promotion_evidence();
            if (handed_on.authority_realm_id() != evidence->authority_realm_id ||
                handed_on.owner_principal_id() != evidence->owner_principal_id) {
                __builtin_trap();
            }
            (void)handed_on.request_body();
        }
    }
    return 0;
}
