/*
 * Turns the argument list into a checked ProtectedRequest, and a request plus its outcome into the
 * response to be written. Reading accepts or refuses the arguments as a whole, so the tag, prompt
 * text and answer functions work on values already checked. Both success and failure answers go
 * through build_answer, which copies the purpose and key scope back from the request.
 */
#include "corvanthel/protected_p256/protected_request.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/platform/presence_prompt.hpp"

#include <algorithm>

namespace corvanthel::protected_p256 {

namespace {

namespace hp = host_presence;

constexpr std::string_view zero_digest_hex =
    "0000000000000000000000000000000000000000000000000000000000000000";

} // namespace

std::expected<ProtectedRequest, CustodyFailure>
read_protected_request(std::span<const std::string_view> args) {
    constexpr std::size_t names = hp::helper_argument_names.size();
    // Requiring exactly two arguments per name also keeps args[i + 1] in range in the loop below.
    if (args.size() != 2 * names) {
        return std::unexpected(CustodyFailure::InvalidRequest);
    }
    // Strictly in pairs: a value is never read as a name, whatever it looks like.
    std::array<std::optional<std::string_view>, names> values;
    for (std::size_t i = 0; i < args.size(); i += 2) {
        auto known = std::ranges::find(hp::helper_argument_names, args[i]);
        if (known == hp::helper_argument_names.end()) {
            return std::unexpected(CustodyFailure::InvalidRequest);
        }
        // The slot is the name's position in helper_argument_names, so the pairs may come in any
        // order, but the unpacking below depends on the order of that table.
        auto& slot = values[static_cast<std::size_t>(known - hp::helper_argument_names.begin())];
        // Duplicates are refused. With as many pairs as names, none unknown and none repeated,
        // every slot is filled, which is what makes the unchecked dereferences below valid.
        if (slot) {
            return std::unexpected(CustodyFailure::InvalidRequest);
        }
        slot = args[i + 1];
    }
    const std::string_view contract = *values[0], purpose = *values[1], operation = *values[2],
                           challenge_ref = *values[3], sha256 = *values[4], key_scope = *values[5];
    if (contract != hp::helper_request_contract || !hp::is_helper_purpose(purpose) ||
        !hp::is_lower_hex64(sha256) || !hp::is_lower_hex64(key_scope)) {
        return std::unexpected(CustodyFailure::InvalidRequest);
    }
    if (hp::is_key_operation(operation)) {
        // A key operation signs nothing, so its reference must repeat the operation and its digest
        // must be zeros: "describe" with the reference "initialize" is refused.
        if (challenge_ref != operation || sha256 != zero_digest_hex) {
            return std::unexpected(CustodyFailure::InvalidRequest);
        }
    } else {
        // No prefix means this purpose does not allow the operation; otherwise the reference must
        // fit the prefix for that pair.
        auto prefix = hp::signing_prefix(purpose, operation);
        if (!prefix || !hp::is_challenge_reference(challenge_ref, *prefix)) {
            return std::unexpected(CustodyFailure::InvalidRequest);
        }
    }
    auto digest = encoding::hex_decode(sha256);
    // The 64 hex digits must give 32 bytes, because the copy into the request's digest does no
    // bounds check of its own.
    if (!digest || digest->size() != 32) {
        return std::unexpected(CustodyFailure::InvalidRequest);
    }
    ProtectedRequest request{.purpose = std::string(purpose),
                             .operation = std::string(operation),
                             .challenge_ref = std::string(challenge_ref),
                             .key_scope = std::string(key_scope)};
    std::ranges::copy(*digest, request.digest.begin());
    return request;
}

// The operation is left out of the tag, so "describe" and signing find the key that "initialize"
// made.
std::string application_tag(const ProtectedRequest& request) {
    return host_presence::protected_key_tag(request.purpose, request.key_scope);
}

std::string_view approval_reason(std::string_view operation) {
    // The prompt's polkit actions carry these texts as their messages.
    for (const platform::PresencePolkitAction& action : platform::presence_polkit_actions) {
        if (action.operation == operation) {
            return action.reason;
        }
    }
    // An operation without an entry gets the last entry's text, so the table must not be empty.
    return platform::presence_polkit_actions.back().reason;
}

hp::HelperResponse build_answer(const ProtectedRequest& request, std::string_view state,
                                const std::optional<crypto::P256PublicKey>& public_key,
                                const std::optional<crypto::P256Signature>& signature,
                                std::string_view custody) {
    hp::HelperResponse answer{.contract = std::string(hp::helper_response_contract),
                              .state = std::string(state),
                              .purpose = request.purpose,
                              .key_scope = request.key_scope};
    if (public_key) {
        answer.public_key =
            std::string(hp::public_key_prefix) + encoding::base64_encode(*public_key);
        answer.custody_mechanism = custody;
        answer.user_presence_mechanism = user_presence_mechanism;
    }
    // The 64 signature bytes become 86 characters, as no padding is added.
    if (signature) {
        answer.signature = encoding::base64_encode(*signature, encoding::Base64Alphabet::UrlSafe,
                                                   encoding::Padding::Unpadded);
    }
    return answer;
}

hp::HelperResponse failure_answer(const ProtectedRequest& request, CustodyFailure failure) {
    switch (failure) {
    case CustodyFailure::Cancelled:
        return build_answer(request, "cancelled");
    case CustodyFailure::Locked:
        return build_answer(request, "locked");
    // An invalid key or a signature that failed its check is reported as "unavailable" too, so the
    // caller cannot tell these cases apart.
    default:
        return build_answer(request, "unavailable");
    }
}

} // namespace corvanthel::protected_p256
