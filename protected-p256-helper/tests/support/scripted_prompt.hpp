// A presence prompt for in-process tests: answers from a script, notes every reason.
#pragma once

#include "corvanthel/platform/presence_prompt.hpp"

#include <deque>
#include <string>
#include <vector>

namespace corvanthel::protected_p256 {

class ScriptedPrompt final : public platform::PresencePrompt {
  public:
    // Answers given in turn; Approved once they run out.
    std::deque<platform::PresenceAnswer> answers;
    std::vector<std::string> reasons;

    platform::PresenceAnswer ask(std::string_view reason) override;
};

} // namespace corvanthel::protected_p256
