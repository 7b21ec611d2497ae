/*
 * Looks up a wire word by linear search in its table; the position found is the request kind or,
 * cast, the Answer, so table order matters. An unmatched word gives nullopt.
 */
#include "corvanthel/account_service_wire/wire_requests.hpp"

namespace corvanthel::wire {

std::optional<std::size_t> request_kind(std::string_view word) {
    for (std::size_t kind = 0; kind < request_kind_count; ++kind) {
        if (detail::Kinds::words[kind] == word) {
            return kind;
        }
    }
    return std::nullopt;
}

std::optional<Answer> answer_kind(std::string_view word) {
    for (std::size_t kind = 0; kind < answer_words.size(); ++kind) {
        if (answer_words[kind] == word) {
            return static_cast<Answer>(kind);
        }
    }
    return std::nullopt;
}

} // namespace corvanthel::wire
