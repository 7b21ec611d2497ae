/*
 * Notes the reason before choosing an answer, so refused prompts are recorded too; an empty script
 * means approval.
 */
#include "scripted_prompt.hpp"

namespace corvanthel::protected_p256 {

platform::PresenceAnswer ScriptedPrompt::ask(std::string_view reason) {
    reasons.emplace_back(reason);
    if (answers.empty()) {
        return platform::PresenceAnswer::Approved;
    }
    auto next = answers.front();
    answers.pop_front();
    return next;
}

} // namespace corvanthel::protected_p256
