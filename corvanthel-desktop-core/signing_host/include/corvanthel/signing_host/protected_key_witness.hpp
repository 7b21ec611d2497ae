// Tells that the protected host key a helper read is still in place without
// starting the helper again: the keychain item's identity (device, inode,
// size, modification and change times) seen on both sides of the helper's
// read is compared with the item now. Any write or replacement of the item
// moves its change time or inode, so an equal identity is the same key; any
// other answer, including no identity at all, sends the caller back to the
// helper.
#pragma once

#include "corvanthel/foundation/file_digests.hpp"
#include "corvanthel/host_presence/protected_host_signer.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "corvanthel/platform/keychain.hpp"
#include "corvanthel/signing_host/protected_signer.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

    // Keeps the item as it is now when it had last changed more than `settle`
    // before `started`, the start of a successful read: a change after the
    // read began would have moved its change time past that.
    void vouch_since(std::chrono::system_clock::time_point started,
                     std::chrono::nanoseconds settle = std::chrono::milliseconds(50));

    // The item is the one vouched for; false when nothing was vouched for.
    [[nodiscard]] bool unchanged() const;

  private:
    [[nodiscard]] std::optional<OpenedFileIdentity> look() const;

    std::shared_ptr<platform::Keychain> keychain_;
    std::string tag_;
    std::optional<OpenedFileIdentity> seen_;
};

// One command's reads of protected host keys. The first read of a session's
// key runs `read` (the installation's checks, then the helper); a later one
// runs `check` (the installation's checks alone) and answers what that read
// gave while the checks still name the helper and key it was read with and the
// key's keychain item is provably the one read (at that read, or at a later
// signature the helper made with the key and that verified against it), and
// runs `read` again otherwise, keeping its answer. A failed check is the
// answer. A key is told apart by the session's principal and app instance: the
// realm, the third part of its scope, is the installation's and stays put
// while a command holds the ceremony lock.
class ProtectedSignerReads {
  public:
    using Signer = ProtectedFirstNativeLantroveHostSigner;
    using Read =
        std::function<std::expected<Signer, std::string>(const DesktopLinkedSession& session)>;
    using Check = std::function<std::expected<CheckedProtectedHelper, std::string>(
        const DesktopLinkedSession& session)>;

    // With no keychain or no check nothing is vouched for and every read runs `read`.
    ProtectedSignerReads(Read read, Check check, std::shared_ptr<platform::Keychain> keychain);

    [[nodiscard]] std::expected<Signer, std::string> read(const DesktopLinkedSession& session);

    // Keeps a signer read elsewhere during [started, now] (an initializing
    // read), as if `read` had given it.
    void keep(const DesktopLinkedSession& session, const Signer& signer,
              std::chrono::system_clock::time_point started);

  private:
    struct Kept {
        std::string principal_id;
        std::string app_instance_id;
        Signer signer;
        ProtectedKeyWitness item;
    };

    // The session's kept signer while its key item is the one read.
    [[nodiscard]] std::optional<Signer> vouched(const DesktopLinkedSession& session);

    Read read_;
    Check check_;
    std::shared_ptr<platform::Keychain> keychain_;
    std::mutex mutex_;
    std::vector<Kept> kept_;
};

} // namespace corvanthel::signing_host
