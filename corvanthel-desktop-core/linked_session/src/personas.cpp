/*
 * Fetches, activates and selects personas through the account client and checks each answer before
 * handing it on. The three calls share one path and differ in the HTTP method: GET reads the
 * presentation, POST activates and PUT selects. Caller input is checked first, so a bad name or id
 * is never sent. An answer is then decoded through a field table and tested against the value
 * rules. Decoding errors keep the reader's message, broken value rules give a plain contract
 * error, and client errors pass through unchanged.
 */
#include "corvanthel/linked_session/personas.hpp"

#include "corvanthel/foundation/unicode_text.hpp"
#include "corvanthel/foundation/validators.hpp"

#include <utility>

namespace corvanthel {

namespace {

constexpr std::size_t max_personas = 8;
// Counts bytes, not characters: 80 ASCII letters fit, but only 40 letters that take two bytes each
// in UTF-8.
constexpr std::size_t max_display_name_bytes = 80;

// Used for bad caller input as well as for answers that break a value rule.
DesktopCoreError persona_contract_error() {
    return DesktopCoreError(DesktopCoreError::Kind::InvalidRuntimeContract);
}

// Tests the shape before the record reads into the caller's object, so a list or a string gives a
// type error that names the expected struct.
template <class T>
json::DecodeResult read_persona_object(const json::Record<T>& record, const json::Value& value,
                                       T& out) {
    if (!value.is_object()) {
        return std::unexpected(json::invalid_type(value, "struct " + record.type_name()));
    }
    return record.read_into(value, out);
}

const json::Record<DesktopPersonaChoice>& choice_record() {
    using C = DesktopPersonaChoice;
    static const auto record = json::Record<C>("DesktopPersonaChoice")
                                   .field("personaId", &C::persona_id)
                                   .field("displayName", &C::display_name)
                                   .field("isDefault", &C::is_default);
    return record;
}

const json::Record<DesktopPersonaSuggestion>& suggestion_record() {
    using S = DesktopPersonaSuggestion;
    static const auto record = json::Record<S>("DesktopPersonaSuggestion")
                                   .field("field", &S::field)
                                   .field("source", &S::source)
                                   .field("value", &S::value);
    return record;
}

} // namespace

// The converters for single choices and suggestions stay in the named namespace, where
// argument-dependent lookup can find them; that is why the unnamed namespace is closed here and
// opened again below.
json::DecodeResult decode_json(const json::Value& value, DesktopPersonaChoice& out) {
    return read_persona_object(choice_record(), value, out);
}
json::DecodeResult decode_json(const json::Value& value, DesktopPersonaSuggestion& out) {
    return read_persona_object(suggestion_record(), value, out);
}
json::OrderedValue encode_json(const DesktopPersonaChoice& choice) {
    return choice_record().write(choice);
}
json::OrderedValue encode_json(const DesktopPersonaSuggestion& suggestion) {
    return suggestion_record().write(suggestion);
}

namespace {

const json::Record<DesktopPersonaPresentation>& presentation_record() {
    using P = DesktopPersonaPresentation;
    static const auto record = json::Record<P>("DesktopPersonaPresentation")
                                   .field("contract", &P::contract)
                                   .field("state", &P::state)
                                   .field("personas", &P::personas)
                                   .field("suggestions", &P::suggestions)
                                   .field("manualEntryAvailable", &P::manual_entry_available);
    return record;
}

// Shared by the answers to activation and selection. The last two fields are registered with a
// default and may be missing; the value checks in parse_desktop_persona_result don't look at them.
const json::Record<DesktopPersonaResult>& persona_result_record() {
    using R = DesktopPersonaResult;
    static const auto record =
        json::Record<R>("DesktopPersonaResult")
            .field("contract", &R::contract)
            .field("personaId", &R::persona_id)
            .field("displayName", &R::display_name)
            .field_or_default("acceptedSuggestionSource", &R::accepted_suggestion_source)
            .field_or_default("created", &R::created);
    return record;
}

// Runs after decoding and judges values only. One bad persona or suggestion rejects the whole
// presentation.
bool valid_presentation(const DesktopPersonaPresentation& p) {
    if (p.contract != persona_presentation_contract) {
        return false;
    }
    if (p.state != "ready" && p.state != "choose" && p.state != "setup_required") {
        return false;
    }
    // Eight personas pass and nine are refused. An empty list is accepted whatever the state is.
    if (p.personas.size() > max_personas) {
        return false;
    }
    for (const auto& persona : p.personas) {
        if (!is_identifier(persona.persona_id) || persona.display_name.empty()) {
            return false;
        }
    }
    for (const auto& s : p.suggestions) {
        // A suggestion can only concern the display name. The source "manual", which activation
        // accepts for a typed name, is refused here.
        if (s.field != "display_name" || (s.source != "device" && s.source != "provider") ||
            s.value.empty()) {
            return false;
        }
    }
    return true;
}

} // namespace

std::expected<std::string, json::JsonError> DesktopPersonaPresentation::body() const {
    return json::write_compact(presentation_record().write(*this));
}

std::expected<std::string, json::JsonError> DesktopPersonaResult::body() const {
    return json::write_compact(persona_result_record().write(*this));
}

std::expected<DesktopPersonaPresentation, DesktopCoreError>
parse_desktop_persona_presentation(const json::Value& answer) {
    DesktopPersonaPresentation presentation;
    if (auto read = read_persona_object(presentation_record(), answer, presentation); !read) {
        return std::unexpected(DesktopCoreError::invalid_actor_hub_contract(read.error().message));
    }
    if (!valid_presentation(presentation)) {
        return std::unexpected(persona_contract_error());
    }
    return presentation;
}

// Both kinds of result decode into the same struct, so the caller names the contract it expects;
// an answer that carries another one is refused.
std::expected<DesktopPersonaResult, DesktopCoreError>
parse_desktop_persona_result(const json::Value& answer, std::string_view expected_contract) {
    DesktopPersonaResult result;
    if (auto read = read_persona_object(persona_result_record(), answer, result); !read) {
        return std::unexpected(DesktopCoreError::invalid_actor_hub_contract(read.error().message));
    }
    if (result.contract != expected_contract || !is_identifier(result.persona_id) ||
        result.display_name.empty()) {
        return std::unexpected(persona_contract_error());
    }
    return result;
}

// Returns the trimmed name as a string of its own, because the trimmed view still points into the
// caller's text.
std::expected<std::string, DesktopCoreError> persona_display_name(std::string_view text) {
    // Must come first, since the trimming and the control character test work on Unicode text.
    if (!json::is_valid_utf8(text)) {
        return std::unexpected(persona_contract_error());
    }
    const std::string_view trimmed = trim_unicode_white_space(text);
    // Measured after trimming, so outer white space doesn't use up the limit: 80 letters with two
    // spaces on each side pass, while a name of spaces alone becomes empty and fails.
    if (trimmed.empty() || trimmed.size() > max_display_name_bytes ||
        has_control_character(trimmed)) {
        return std::unexpected(persona_contract_error());
    }
    return std::string(trimmed);
}

std::expected<DesktopPersonaPresentation, DesktopCoreError>
desktop_persona_presentation(const DesktopVidudovuAccountClient& client) {
    auto answer = client.send(AccountApiMethod::Get, persona_path);
    if (!answer) {
        return std::unexpected(answer.error());
    }
    return parse_desktop_persona_presentation(*answer);
}

std::expected<DesktopPersonaResult, DesktopCoreError>
activate_desktop_persona(const DesktopVidudovuAccountClient& client, std::string_view display_name,
                         std::string_view accepted_suggestion_source) {
    auto name = persona_display_name(display_name);
    if (!name) {
        return std::unexpected(name.error());
    }
    // The source must be one of these three exact words; an empty string is refused too, so a
    // caller with a typed name has to pass "manual".
    if (accepted_suggestion_source != "provider" && accepted_suggestion_source != "manual" &&
        accepted_suggestion_source != "device") {
        return std::unexpected(persona_contract_error());
    }
    // The name is moved into the body, so it must not be used after this statement. What is sent
    // is the trimmed form, not the caller's text.
    json::Value body = {{"displayName", std::move(*name)},
                        {"acceptedSuggestionSource", std::string(accepted_suggestion_source)}};
    auto answer = client.send(AccountApiMethod::Post, persona_path, body);
    if (!answer) {
        return std::unexpected(answer.error());
    }
    return parse_desktop_persona_result(*answer, persona_activation_contract);
}

std::expected<DesktopPersonaResult, DesktopCoreError>
select_desktop_persona(const DesktopVidudovuAccountClient& client, std::string_view persona_id) {
    // The same identifier rule is applied to the id in the answer.
    if (!is_identifier(persona_id)) {
        return std::unexpected(persona_contract_error());
    }
    json::Value body = {{"personaId", std::string(persona_id)}};
    auto answer = client.send(AccountApiMethod::Put, persona_path, body);
    if (!answer) {
        return std::unexpected(answer.error());
    }
    // If parsing fails, the comparison below is skipped and the result goes back with its own
    // error. After a request for "a", an answer about "b" is well formed but still refused.
    auto result = parse_desktop_persona_result(*answer, persona_selection_contract);
    // The answer must be about the persona the user picked.
    if (result && result->persona_id != persona_id) {
        return std::unexpected(persona_contract_error());
    }
    return result;
}

} // namespace corvanthel
