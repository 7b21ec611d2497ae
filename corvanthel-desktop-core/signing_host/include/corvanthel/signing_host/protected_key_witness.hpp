// Tells that the protected host key a helper read is still in place without
// starting the helper again: the keychain item's identity (device, inode,
// size, modification and change times) seen on both sides of the helper's
// read is compared with the item now. Any write or replacement of the item
// moves its change time or inode, so an equal identity is the same key; any
// other answer, including no identity at all, sends the caller back to the
// helper.
#pragma once

#include "corvanthel/foundation/file_digests.hpp"
#include "corvanthel/platform/keychain.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvanthel::signing_host {

class ProtectedKeyWitness {
  public:
    // The item of the host key with `key_scope` in `keychain`.
    ProtectedKeyWitness(std::shared_ptr<platform::Keychain> keychain, std::string_view key_scope);

    // Runs `read` (the helper's read of the key) between two looks at the
    // item and keeps what they saw when they agree and the item had last
    // changed more than `settle` before: a change in the same clock tick as
    // the last one could otherwise leave the times as they were.
    void vouch_across(const std::function<bool()>& read,
                      std::chrono::nanoseconds settle = std::chrono::milliseconds(50));

    // The item is the one vouched for; false when nothing was vouched for.
    [[nodiscard]] bool unchanged() const;

  private:
    [[nodiscard]] std::optional<OpenedFileIdentity> look() const;

    std::shared_ptr<platform::Keychain> keychain_;
    std::string tag_;
    std::optional<OpenedFileIdentity> seen_;
};

} // namespace corvanthel::signing_host
