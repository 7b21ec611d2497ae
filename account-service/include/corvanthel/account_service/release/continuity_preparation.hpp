// The two one-shot modes that carry installation identities across an upgrade:
// prepare anchors every entry of the installed executable identity policy and
// prints the prepared plan; merge carries the planned anchors into the new
// release's policy. Both read their inputs from paths, write only their one
// document to standard output and touch no account, vault or key.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corvanthel/foundation/json.hpp"

namespace corvanthel::account_service::continuity_preparation {

inline constexpr std::string_view plan_contract =
    "corvanthel.desktop.prepared-installation-continuity.v1";
inline constexpr std::size_t max_input_bytes = 1048576;

struct NotRequested {};
struct Done {};
// Not requested, done, or the failure message.
using Outcome = std::variant<NotRequested, Done, std::string>;

// `args` excludes the program path.
[[nodiscard]] Outcome run_if_requested(const std::vector<std::string>& args);

[[nodiscard]] std::expected<std::string, std::string> read_bounded(const std::string& path);

// The prepared policy, pretty-printed.
[[nodiscard]] std::expected<std::string, std::string>
prepare(std::string_view platform, const json::Value& record, std::string_view policy,
        const std::vector<std::pair<std::string, std::string>>& previous_executables);

// The replacement policy with the planned anchors carried over, pretty-printed.
[[nodiscard]] std::expected<std::string, std::string>
merge_replacement(std::string_view platform, std::string_view previous_policy,
                  const json::Value& plan, std::string_view replacement_policy);

// Two-space indentation, ": ", members in byte order, no final line feed.
[[nodiscard]] std::string pretty(const json::Value& value);

} // namespace corvanthel::account_service::continuity_preparation
