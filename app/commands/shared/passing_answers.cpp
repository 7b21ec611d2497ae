/*
 * Sorts a failure into passing or definite: a hub request that failed passes at once, while a hub
 * or runtime rejection is judged by its status, so 302, 408 and 503 pass and 404 does not.
 */
#include "commands/shared/passing_answers.hpp"

namespace corvanthel::app {

bool passing_status(std::uint16_t status) {
    return (status >= 300 && status <= 399) || status == 408 || status == 429 || status >= 500;
}

bool passing_failure(const DesktopCoreError& error) {
    using Kind = DesktopCoreError::Kind;
    switch (error.kind()) {
    case Kind::ActorHubRequestFailed:
        return true;
    case Kind::ActorHubRejected:
    case Kind::RuntimeRejected:
        return passing_status(error.status());
    default:
        return false;
    }
}

std::string passing_text(std::string_view detail) {
    std::string text(passing_failure_lead);
    text += detail;
    return text;
}

} // namespace corvanthel::app
