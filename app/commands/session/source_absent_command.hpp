// Bringing an installation whose source device is gone back to a working
// session: a recovery target from the first installed recovery authority that
// accepts this installation, the signed admission against it, the session
// refreshed toward the replacement actor and the device account synchronised.
#pragma once

#include <string>

#include "commands/session/session_answers.hpp"
#include "commands/shared/session_clients.hpp"

namespace corvanthel::app {

inline constexpr std::string_view source_absent_admission_contract =
    "corvanthel.actor.source-absent-native-admission-response";

struct SourceAbsentNativeAdmissionStatus {
    std::string client_request_digest;
    // Compact JSON: contract, clientRequestDigest, state.
    [[nodiscard]] json::OrderedValue body() const;
};

// Runs with the native account ceremony already held by the caller.
[[nodiscard]] SessionResult<SourceAbsentNativeAdmissionStatus>
submit_source_absent_native_admission(const SessionSources& sources);

} // namespace corvanthel::app
