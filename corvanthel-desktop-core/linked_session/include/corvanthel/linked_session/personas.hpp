// Personas at the vidudovu service: the presentation that lists the user's
// personas and suggested display names, the answer to an activation or a
// selection, their strict readers and checks, the command answers written for
// the front end, and the three account API calls behind the persona commands.
#pragma once

#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/linked_session/vidudovu_account_client.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanthel {

inline constexpr std::string_view persona_presentation_contract =
    "corvanthel.vidudovu.persona-presentation-suggestions.v1";
inline constexpr std::string_view persona_activation_contract =
    "corvanthel.vidudovu.persona-activation.v1";
inline constexpr std::string_view persona_selection_contract =
    "corvanthel.vidudovu.persona-selection.v1";

struct DesktopPersonaChoice {
    std::string persona_id;
    std::string display_name;
    bool is_default = false;
    bool operator==(const DesktopPersonaChoice&) const = default;
};

struct DesktopPersonaSuggestion {
    std::string field;
    std::string source;
    std::string value;
    bool operator==(const DesktopPersonaSuggestion&) const = default;
};

struct DesktopPersonaPresentation {
    std::string contract;
    std::string state;
    std::vector<DesktopPersonaChoice> personas;
    std::vector<DesktopPersonaSuggestion> suggestions;
    bool manual_entry_available = false;
    bool operator==(const DesktopPersonaPresentation&) const = default;

    // The command answer: compact, members in record order.
    [[nodiscard]] std::expected<std::string, json::JsonError> body() const;
};

struct DesktopPersonaResult {
    std::string contract;
    std::string persona_id;
    std::string display_name;
    std::optional<std::string> accepted_suggestion_source;
    std::optional<bool> created;
    bool operator==(const DesktopPersonaResult&) const = default;

    // The command answer; absent optional members are written as null.
    [[nodiscard]] std::expected<std::string, json::JsonError> body() const;
};

// A shape the reader refuses is InvalidActorHubContract with the reader's text;
// a content rule broken is InvalidRuntimeContract.
[[nodiscard]] std::expected<DesktopPersonaPresentation, DesktopCoreError>
parse_desktop_persona_presentation(const json::Value& answer);
[[nodiscard]] std::expected<DesktopPersonaResult, DesktopCoreError>
parse_desktop_persona_result(const json::Value& answer, std::string_view expected_contract);

// The display name to send: trimmed of Unicode white space, 1 to 80 bytes, no
// control character; otherwise InvalidRuntimeContract.
[[nodiscard]] std::expected<std::string, DesktopCoreError>
persona_display_name(std::string_view text);

[[nodiscard]] std::expected<DesktopPersonaPresentation, DesktopCoreError>
desktop_persona_presentation(const DesktopVidudovuAccountClient& client);
// Checks the arguments before anything is sent; the source must be exactly
// "provider", "manual" or "device".
[[nodiscard]] std::expected<DesktopPersonaResult, DesktopCoreError>
activate_desktop_persona(const DesktopVidudovuAccountClient& client, std::string_view display_name,
                         std::string_view accepted_suggestion_source);
// The persona id must be an identifier, checked before anything is sent; an
// answer naming another persona is InvalidRuntimeContract.
[[nodiscard]] std::expected<DesktopPersonaResult, DesktopCoreError>
select_desktop_persona(const DesktopVidudovuAccountClient& client, std::string_view persona_id);

} // namespace corvanthel
