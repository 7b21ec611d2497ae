// What the roads to a linked session share when they trade a signed text for
// a session: the POST of a JSON body to a service, the reading of its answer,
// the rules for values that enter a signed text and the checks of the session
// answer that every road makes before it installs anything.
#pragma once

#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/https_client.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/url.hpp"
#include "corvanthel/gateway_enrollment/enrollment.hpp"
#include "corvanthel/gateway_enrollment/source_absent_admission.hpp"
#include "corvanthel/linked_session/linked_session.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanthel {

// vidudovu_audience, the audience of every vidudovu-bound grant, alignment and
// assertion, is defined once with the source-absent records.

// POSTs a compact JSON body with no other header; a non-2xx status is refused
// with `refusal` and its body left unread; a 2xx body is read within the
// generous reply bound.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, DesktopCoreError>
post_gateway_json(const HttpClient& http, Url url, std::string body, std::string_view refusal);

// A reply body that is not the JSON expected of `url`.
[[nodiscard]] DesktopCoreError decoding_failed(const json::JsonError& error, const Url& url);

[[nodiscard]] inline std::string_view bytes_text(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// In the error text of a malformed answer, what stands for a string the
// reader quotes as the last token it read, so no piece of a token is shown.
inline constexpr std::string_view quoted_string_placeholder = "<string>";

// An answer that carries a bearer token or a credential, read in the secret
// mode (no library lexer, a tree that wipes its strings). A text that is not
// one JSON value fails with the ordinary reader's error text for it, where a
// quoted last read that is a string shows as quoted_string_placeholder.
[[nodiscard]] std::expected<json::SecretValue, json::JsonError>
read_secret_answer(std::string_view text, json::ParseOptions options = {});

// One JSON value; anything else is ActorHubRequestFailed with the reader's text.
[[nodiscard]] std::expected<json::SecretValue, DesktopCoreError>
read_exchange_answer(const std::vector<std::uint8_t>& bytes);

// A string member without CR or LF (empty allowed), for a line of a signed text.
[[nodiscard]] std::optional<std::string> line_value(const json::Value& object,
                                                    std::string_view name);

// A JSON integer of at least 1 that fits 64 unsigned bits.
[[nodiscard]] std::optional<std::uint64_t> positive_revision(const json::Value* value);

// The member is a string equal to `expected`, byte for byte.
[[nodiscard]] bool member_text_is(const json::Value& object, std::string_view name,
                                  std::string_view expected);

// Absent from both, or present in both with equal JSON values.
[[nodiscard]] bool same_member(const json::Value& a, const json::Value& b, std::string_view name);

// A string in `a` requires the same string in `b`; otherwise `b` must not hold a string.
[[nodiscard]] bool same_text_member(const json::Value& a, const json::Value& b,
                                    std::string_view name);

// 32 to 16384 bytes of letters, digits, "-", ".", "_", "~".
[[nodiscard]] bool is_exchange_access_token(std::string_view token);

// The lines, each ended by one line feed.
[[nodiscard]] std::string signed_lines(const std::vector<std::string>& lines);

// Signs `text` with the gateway key and POSTs {"actorAssertion",
// "targetExchangeSignature"} to `path` on the auth host; the answer as JSON.
// An unresolvable URL is InvalidAlignmentBootstrap; a non-2xx status is
// refused with `refusal`.
[[nodiscard]] std::expected<json::SecretValue, DesktopCoreError>
post_assertion_exchange(const DesktopLantroveGatewayEnrollment& enrollment,
                        const Url& auth_base_url, std::string_view path,
                        const json::Value& assertion, std::string_view text,
                        std::string_view refusal);

// The session an exchange answer describes, with the token and routing
// attestation to install it with (both views into the answer).
struct ExchangedSession {
    DesktopLinkedSession session;
    std::string_view access_token;
    std::optional<std::string_view> routing_attestation;
};
[[nodiscard]] std::expected<ExchangedSession, DesktopCoreError>
exchanged_session(const DesktopLantroveGatewayEnrollment& enrollment, const json::Value& answer,
                  const json::Value& assertion, std::string_view kind);

// Non-empty array of strings that follow the identifier grammar.
[[nodiscard]] std::optional<std::vector<std::string>>
identifier_families(const json::Value* families);

} // namespace corvanthel
