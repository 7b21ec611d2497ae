#include "corvanthel/signing_host/protected_key_witness.hpp"

#include "corvanthel/helper_wire/helper_wire.hpp"
#include "corvanthel/platform/secure_key_store.hpp"

namespace corvanthel::signing_host {

ProtectedKeyWitness::ProtectedKeyWitness(std::shared_ptr<platform::Keychain> keychain,
                                         std::string_view key_scope)
    : keychain_(std::move(keychain)),
      tag_(host_presence::protected_key_tag(host_presence::purpose_lantrove_host, key_scope)) {}

std::optional<OpenedFileIdentity> ProtectedKeyWitness::look() const {
    if (!keychain_) {
        return std::nullopt;
    }
    return keychain_->item_identity(platform::secure_key_label, tag_);
}

void ProtectedKeyWitness::vouch_across(const std::function<bool()>& read,
                                       std::chrono::nanoseconds settle) {
    seen_.reset();
    const auto before = look();
    if (!read()) {
        return;
    }
    const auto after = look();
    if (!before || before != after) {
        return;
    }
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    if (now - before->changed_ns <= settle.count()) {
        return;
    }
    seen_ = before;
}

bool ProtectedKeyWitness::unchanged() const {
    return seen_ && look() == seen_;
}

} // namespace corvanthel::signing_host
