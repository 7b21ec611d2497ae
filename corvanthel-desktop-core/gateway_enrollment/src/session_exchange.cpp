#include "corvanthel/gateway_enrollment/session_exchange.hpp"

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/json_parse_error.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/linked_session/native_routing.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>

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

namespace {

// Follows the ordinary reader's events and keeps nothing: only its first error
// and the byte it stood at matter. The depth rule is the ordinary reader's.
class FailureProbe final : public nlohmann::json_sax<json::Value> {
  public:
    explicit FailureProbe(json::ParseOptions options) : options_(options) {}

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return fail("binary values are not JSON"); }
    bool start_object(std::size_t) override {
        names_.emplace_back();
        return open();
    }
    // Names are never masked, so a refused repeat is found as the reader finds it.
    bool key(string_t& name) override {
        if (options_.duplicates == json::Duplicates::Refuse && !names_.back().insert(name).second) {
            return fail("duplicate field `" + name + "`");
        }
        return true;
    }
    bool end_object() override {
        names_.pop_back();
        return close();
    }
    bool start_array(std::size_t) override {
        names_.emplace_back();
        return open();
    }
    bool end_array() override {
        names_.pop_back();
        return close();
    }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        if (error_.empty()) {
            error_ = json::parse_error_text(ex);
        }
        return false;
    }

    std::string error_;

  private:
    bool open() {
        if (depth_ >= options_.max_depth) {
            return fail("nesting too deep");
        }
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    bool fail(std::string message) {
        if (error_.empty()) {
            error_ = std::move(message);
        }
        return false;
    }

    json::ParseOptions options_;
    std::size_t depth_ = 0;
    // The member names of each open container (none for an array).
    std::vector<std::set<std::string>> names_;
};

// Runs the ordinary reader over `text`; empty when it reads it.
std::optional<FailureProbe> failure_of(std::string_view text, json::ParseOptions options) {
    FailureProbe probe(options);
    bool ok = false;
    try {
        ok = json::sax_parse_text(text, &probe);
    } catch (const std::exception& ex) {
        probe.error_ = ex.what();
        return probe;
    }
    if (ok && probe.error_.empty()) {
        return std::nullopt;
    }
    if (probe.error_.empty()) {
        probe.error_ = "invalid JSON text";
    }
    return probe;
}

struct StringSpan {
    std::size_t open = 0;  // the opening quote
    std::size_t close = 0; // the closing quote, or the text's end
    bool plain = false;    // a complete value of printable ASCII, no escape
};

// Every string of the text, as the reader's lexer delimits them. Overwriting a
// plain one's content leaves every token where it was and the text exactly as
// valid, and no member name changes.
std::vector<StringSpan> strings_of(std::string_view text) {
    std::vector<StringSpan> out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '"') {
            continue;
        }
        bool plain = true;
        std::size_t j = i + 1;
        for (; j < text.size() && text[j] != '"'; ++j) {
            const auto c = static_cast<unsigned char>(text[j]);
            if (c == '\\') {
                plain = false;
                ++j;
            } else if (c < 0x20 || c > 0x7E) {
                plain = false;
            }
        }
        if (j >= text.size()) {
            out.push_back({i, text.size(), false});
            break;
        }
        // A member name (a colon follows) is no secret and is kept.
        const std::size_t next = text.find_first_not_of(" \t\r\n", j + 1);
        const bool name = next != std::string_view::npos && text[next] == ':';
        out.push_back({i, j, plain && !name});
        i = j;
    }
    return out;
}

// The reader quotes the last token it read, from the last string or number it
// started: when that is a string, a piece of a token could reach the user and
// the logs. Only its place is kept, with the fixed text around it.
std::string without_quoted_string(std::string message) {
    static constexpr std::string_view marker = "; last read: '";
    const std::size_t at = message.find(marker);
    const std::size_t from = at == std::string::npos ? at : at + marker.size();
    if (from == std::string::npos || from >= message.size() || message[from] != '"') {
        return message;
    }
    // The expectations the reader may add after the token it quotes.
    std::string_view rest = std::string_view(message).substr(from);
    std::string_view tail = "'";
    for (const std::string_view expected :
         {"'; expected string literal", "'; expected ':'", "'; expected '}'", "'; expected ']'",
          "'; expected end of input"}) {
        if (rest.ends_with(expected)) {
            tail = expected;
            break;
        }
    }
    std::string out = message.substr(0, from);
    out += quoted_string_placeholder;
    out += tail;
    crypto::wipe(message);
    return out;
}

// The ordinary reader's error text for a text the secret mode refused. The
// reader runs over a wiping copy whose plain string values are overwritten, so
// its lexer's buffers, which are freed unwiped, never hold a whole token; only
// member names keep their bytes. A string it quotes as last read is shown as
// its place only.
[[maybe_unused]] std::optional<std::string> ordinary_failure_text(std::string_view text,
                                                                  json::ParseOptions options) {
    crypto::SecureBuffer masked(text);
    for (const StringSpan& span : strings_of(text)) {
        if (span.plain) {
            std::memset(masked.data() + span.open + 1, 'x', span.close - span.open - 1);
        }
    }
    auto failure = failure_of(masked.view(), options);
    if (!failure) {
        return std::nullopt;
    }
    return without_quoted_string(std::move(failure->error_));
}

} // namespace

std::expected<json::SecretValue, json::JsonError> read_secret_answer(std::string_view text,
                                                                     json::ParseOptions options) {
#if defined(CORVANTHEL_LEAK_CONTROL_EXCHANGE_ANSWER)
    // Test-only: the ordinary reader, to show the scrub tests catch its copies.
    auto plain = json::parse(text, options);
    if (!plain) {
        return std::unexpected(plain.error());
    }
    return json::SecretValue(std::move(*plain));
#else
    auto value = json::parse_secret(text, options);
    if (value) {
        return value;
    }
    if (auto ordinary = ordinary_failure_text(text, options)) {
        return std::unexpected(json::JsonError{std::move(*ordinary)});
    }
    return std::unexpected(value.error());
#endif
}

std::expected<json::SecretValue, DesktopCoreError>
read_exchange_answer(const std::vector<std::uint8_t>& bytes) {
    auto value = read_secret_answer(bytes_text(bytes));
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

bool is_exchange_access_token(std::string_view token) {
    return token.size() >= 32 && token.size() <= 16'384 &&
           std::all_of(token.begin(), token.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
           });
}

std::string signed_lines(const std::vector<std::string>& lines) {
    // Sized once: a text that carries an assertion leaves no grown copy behind.
    std::size_t size = 0;
    for (const auto& line : lines) {
        size += line.size() + 1;
    }
    std::string text;
    text.reserve(size);
    for (const auto& line : lines) {
        text += line;
        text += '\n';
    }
    return text;
}

std::expected<json::SecretValue, DesktopCoreError>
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
    // The assertion is spent once sent: its copy in the request is written
    // without growing copies, and wiped with the request's text.
    json::Value request{{"actorAssertion", assertion},
                        {"targetExchangeSignature", std::move(*signature)}};
    auto body = json::write_compact_secret(request);
    json::wipe(request);
    if (!body) {
        return std::unexpected(DesktopCoreError::invalid_actor_hub_contract(body.error().message));
    }
    // Sized once from the wiping buffer; the exchange wipes it after sending.
    auto bytes =
        post_gateway_json(enrollment.http(), std::move(*url), std::string(body->view()), refusal);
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
