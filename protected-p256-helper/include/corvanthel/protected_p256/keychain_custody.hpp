// Carries out one request against the key store: finds the request's key,
// creates it after an explicit approval on "initialize", and signs digests
// after the person approves each use. "describe" never asks.
#pragma once

#include "corvanthel/platform/presence_prompt.hpp"
#include "corvanthel/platform/secure_key_store.hpp"
#include "corvanthel/protected_p256/protected_request.hpp"

#include <expected>
#include <string>

namespace corvanthel::protected_p256 {

class KeychainCustody {
  public:
    KeychainCustody(const platform::SecureKeyStore& store, platform::PresencePrompt& prompt)
        : store_(store), prompt_(prompt) {}

    // A "ready" or "signed" answer, or why there is none.
    [[nodiscard]] std::expected<host_presence::HelperResponse, CustodyFailure>
    execute(const ProtectedRequest& request);

  private:
    const platform::SecureKeyStore& store_;
    platform::PresencePrompt& prompt_;
};

// The whole run of the helper for its arguments: exit status and what goes to
// standard output and standard error.
struct HelperRun {
    int status = 1;
    std::string standard_output{};
    std::string standard_error{};
};

inline constexpr std::string_view request_failed_line = "protected_custody_request_failed\n";

[[nodiscard]] HelperRun run_protected_helper(std::span<const std::string_view> args,
                                             KeychainCustody& custody);

} // namespace corvanthel::protected_p256
