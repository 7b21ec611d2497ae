// A kept copy of the completion evidence: a pretty JSON file per transition in
// a private folder of the home folder, written once and never replaced.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "commands/authority_transition/authority_transition_answers.hpp"
#include "commands/authority_transition/authority_transition_evidence.hpp"

namespace corvanthel::app {

inline constexpr std::string_view evidence_folder_name = "Corvanthel Recovery Evidence";
inline constexpr std::size_t largest_evidence_file = 65'536;

// The receipt's compact text; bytes of the path that are not UTF-8 are written as
// replacement characters, so a receipt is always written.
[[nodiscard]] std::string
write_export_receipt(const AuthorityTransitionEvidenceExportReceipt& receipt);

// 2-space indent, no final line feed.
[[nodiscard]] std::expected<std::string, std::string>
pretty_evidence(const AuthorityTransitionCompletionEvidence& evidence);

// Written under a private temporary name, synced, then renamed to `path`
// without replacing anything there, so a partial file never takes the final
// name. An identical file already there is success.
[[nodiscard]] std::expected<void, std::string>
write_authority_transition_evidence_file(const std::filesystem::path& path, std::string_view bytes);

[[nodiscard]] std::expected<AuthorityTransitionEvidenceExportReceipt, std::string>
export_authority_transition_completion_evidence_for(
    const DesktopLinkedSession& session, std::shared_ptr<platform::Keychain> keychain = {});

} // namespace corvanthel::app
