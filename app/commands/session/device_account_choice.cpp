/*
 * Offers the aligned device accounts and records which one is picked. Listing and selecting each
 * read the accounts from the service themselves, so a selection is checked against the present
 * list and not the one shown before. A confirmed selection ends in desktop_connection_status,
 * which works out the new status.
 */
#include "commands/session/device_account_choice.hpp"

#include <algorithm>

#include "corvanthel/foundation/rfc3339.hpp"

namespace corvanthel::app {

// The label is required and the detail is not: a bad label fails the call, while a detail that is
// missing, not a string or too long is left out. Limits count bytes, not characters, so 41
// two-byte letters make 82 bytes and exceed the label's 80.
SessionResult<DeviceAccountChoice> device_account_choice(const DeviceAccountSummary& summary) {
    const json::Value& display = summary.display;
    const json::Value* label = display.is_object() ? json::member(display, "label") : nullptr;
    if (label == nullptr || !label->is_string() || label->get_ref<const std::string&>().empty() ||
        label->get_ref<const std::string&>().size() > max_choice_label_bytes) {
        return std::unexpected(std::string("The Device Account label is invalid."));
    }
    std::optional<std::string> detail;
    // The display is known to be an object here, because any other value left the label null and
    // has already returned.
    if (const json::Value* found = json::member(display, "detail");
        found != nullptr && found->is_string() &&
        found->get_ref<const std::string&>().size() <= max_choice_detail_bytes) {
        detail = found->get<std::string>();
    }
    return DeviceAccountChoice{summary.device_account_id, label->get<std::string>(),
                               std::move(detail), summary.selected, summary.default_account};
}

SessionResult<std::vector<DeviceAccountChoice>>
list_device_account_choices(const SessionSources& sources) {
    auto service = negotiated_account_service(sources);
    if (!service) {
        return std::unexpected(service.error());
    }
    auto accounts = listed_accounts(*service);
    if (!accounts) {
        return std::unexpected(accounts.error());
    }
    std::vector<DeviceAccountChoice> choices;
    for (const auto& summary : *accounts) {
        // Skipped before the label is read, so a bad label on an unaligned account does no harm,
        // while one on an aligned account fails the whole list.
        if (summary.alignment_state != "aligned") {
            continue;
        }
        auto choice = device_account_choice(summary);
        if (!choice) {
            return std::unexpected(choice.error());
        }
        choices.push_back(std::move(*choice));
    }
    // Counts only aligned accounts. 32 are accepted; a 33rd fails the call instead of being cut
    // off unseen.
    if (choices.size() > max_device_account_choices) {
        return std::unexpected(
            std::string("The Device Account chooser exceeds its bounded inventory."));
    }
    // std::string compares as unsigned bytes through char_traits.
    std::stable_sort(choices.begin(), choices.end(), [](const auto& a, const auto& b) {
        // The id settles equal labels, which keeps the order the same between calls. Comparing
        // bytes puts "B" (66) before "a" (97).
        return std::tie(a.label, a.device_account_id) < std::tie(b.label, b.device_account_id);
    });
    return choices;
}

SessionResult<ConnectionStatus> select_device_account(const SessionSources& sources,
                                                      ConnectionSources& connection,
                                                      std::string_view device_account_id) {
    auto service = negotiated_account_service(sources);
    if (!service) {
        return std::unexpected(service.error());
    }
    auto accounts = listed_accounts(*service);
    if (!accounts) {
        return std::unexpected(accounts.error());
    }
    // Applies the same alignment rule as the list, so an id the chooser would not offer is refused
    // before it is sent to the service.
    const bool offered = std::ranges::any_of(*accounts, [&](const auto& summary) {
        return summary.device_account_id == device_account_id &&
               summary.alignment_state == "aligned";
    });
    if (!offered) {
        return std::unexpected(
            std::string("The selected Device Account is not available to this installation."));
    }
    const auto now = rfc3339::format_utc(current_instant(), 3);
    auto answer = service->exchange(AccountServiceRequest::select_account(device_account_id, now));
    if (!answer) {
        return std::unexpected(error_text(answer.error()));
    }
    if (answer->kind != AccountServiceResponseKind::Updated) {
        return std::unexpected(
            error_text(DesktopCoreError(DesktopCoreError::Kind::UnexpectedAccountServiceResponse)));
    }
    return desktop_connection_status(connection);
}

} // namespace corvanthel::app
