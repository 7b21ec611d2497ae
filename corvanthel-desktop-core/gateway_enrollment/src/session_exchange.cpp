#include "corvanthel/gateway_enrollment/session_exchange.hpp"

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/linked_session/native_routing.hpp"

#include <algorithm>

namespace corvanthel {

std::expected<std::vector<std::uint8_t>, DesktopCoreError>
post_gateway_json(const HttpClient& http, Url url, std::string body, std::string_view refusal) {
    HttpRequest request{.method = "POST",
                        .url = std::move(url),
                        .headers = {{"content-type", "application/json"}},
                        .body = std::move(body)};
    auto response = http.send(request);
    // The body carries one-time secrets (a code and its verifier, proofs).
    crypto::wipe(request.body);
    if (!response) {
        return std::unexpected(response.error());
    }
    const std::uint16_t status = response->status();
    if (status < 200 || status > 299) {
        return std::unexpected(DesktopCoreError::actor_hub_rejected(status, std::string(refusal)));
    }
    return bounded_response_bytes(std::move(*response), generous_reply_limit);
}

DesktopCoreError decoding_failed(const json::JsonError& error, const Url& url) {
    return DesktopCoreError::actor_hub_request_failed(
        "error decoding response body: " + error.message + " for url (" + url.href() + ")");
}

std::expected<json::Value, DesktopCoreError>
read_exchange_answer(const std::vector<std::uint8_t>& bytes) {
    auto value = json::parse(bytes_text(bytes));
    if (!value) {
        return std::unexpected(DesktopCoreError::actor_hub_request_failed(value.error().message));
    }
    return std::move(*value);
}

std::optional<std::string> line_value(const json::Value& object, std::string_view name) {
    const json::Value* found = json::member(object, name);
    if (found == nullptr || !found->is_string()) {
        return std::nullopt;
    }
    const auto& text = found->get_ref<const std::string&>();
    if (text.find_first_of("\r\n") != std::string::npos) {
        return std::nullopt;
    }
    return text;
}

std::optional<std::uint64_t> positive_revision(const json::Value* value) {
    if (value == nullptr || !value->is_number_integer()) {
        return std::nullopt;
    }
    if (value->is_number_unsigned()) {
        const auto revision = value->get<std::uint64_t>();
        return revision == 0 ? std::nullopt : std::optional(revision);
    }
    const auto signed_revision = value->get<std::int64_t>();
    return signed_revision <= 0 ? std::nullopt
                                : std::optional(static_cast<std::uint64_t>(signed_revision));
}

bool member_text_is(const json::Value& object, std::string_view name, std::string_view expected) {
    const json::Value* found = json::member(object, name);
    return found != nullptr && found->is_string() &&
           found->get_ref<const std::string&>() == expected;
}

bool same_member(const json::Value& a, const json::Value& b, std::string_view name) {
    const json::Value* left = json::member(a, name);
    const json::Value* right = json::member(b, name);
    if (left == nullptr || right == nullptr) {
        return left == nullptr && right == nullptr;
    }
    return json::same_value(*left, *right);
}

bool same_text_member(const json::Value& a, const json::Value& b, std::string_view name) {
    const json::Value* left = json::member(a, name);
    const json::Value* right = json::member(b, name);
    const bool right_text = right != nullptr && right->is_string();
    if (left == nullptr || !left->is_string()) {
        return !right_text;
    }
    return right_text && *left == *right;
}

AnswerTokenWipe::~AnswerTokenWipe() {
    if (!answer.is_object()) {
        return;
    }
    auto found = answer.find("accessToken");
    if (found != answer.end() && found->is_string()) {
        crypto::wipe(found->get_ref<std::string&>());
    }
}

bool is_exchange_access_token(std::string_view token) {
    return token.size() >= 32 && token.size() <= 16'384 &&
           std::all_of(token.begin(), token.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
           });
}

std::string signed_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line;
        text += '\n';
    }
    return text;
}

std::expected<json::Value, DesktopCoreError>
post_assertion_exchange(const DesktopLantroveGatewayEnrollment& enrollment,
                        const Url& auth_base_url, std::string_view path,
                        const json::Value& assertion, std::string_view text,
                        std::string_view refusal) {
    auto signature = enrollment.sign(text);
    if (!signature) {
        return std::unexpected(signature.error());
    }
    auto url = Url::parse(path, &auth_base_url);
    if (!url) {
        return std::unexpected(DesktopCoreError(DesktopCoreError::Kind::InvalidAlignmentBootstrap));
    }
    auto body = json::write_compact(
        json::Value{{"actorAssertion", assertion}, {"targetExchangeSignature", *signature}});
    if (!body) {
        return std::unexpected(DesktopCoreError::invalid_actor_hub_contract(body.error().message));
    }
    auto bytes = post_gateway_json(enrollment.http(), std::move(*url), std::move(*body), refusal);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    auto answer = read_exchange_answer(*bytes);
    crypto::wipe(*bytes);
    return answer;
}

std::expected<ExchangedSession, DesktopCoreError>
exchanged_session(const DesktopLantroveGatewayEnrollment& enrollment, const json::Value& answer,
                  const json::Value& assertion, std::string_view kind) {
    const std::string_view token =
        json::member(answer, "accessToken")->get_ref<const std::string&>();
    auto session = enrollment.linked_session_from_exchange(answer, assertion, kind);
    if (!session) {
        return std::unexpected(session.error());
    }
    auto routing = routing_from_session_response(answer, token);
    if (!routing) {
        return std::unexpected(routing.error());
    }
    return ExchangedSession{std::move(*session), token, *routing};
}

std::optional<std::vector<std::string>> identifier_families(const json::Value* families) {
    if (families == nullptr || !families->is_array() || families->empty()) {
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (const json::Value& family : *families) {
        if (!family.is_string() || !is_identifier(family.get_ref<const std::string&>())) {
            return std::nullopt;
        }
        out.push_back(family.get<std::string>());
    }
    return out;
}

} // namespace corvanthel
