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

void ProtectedKeyWitness::vouch_since(std::chrono::system_clock::time_point started,
                                      std::chrono::nanoseconds settle) {
    seen_.reset();
    const auto now = look();
    const auto start_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count();
    if (!now || start_ns - now->changed_ns <= settle.count()) {
        return;
    }
    seen_ = now;
}

bool ProtectedKeyWitness::unchanged() const {
    return seen_ && look() == seen_;
}

ProtectedSignerReads::ProtectedSignerReads(Read read, Check check,
                                           std::shared_ptr<platform::Keychain> keychain)
    : read_(std::move(read)), check_(std::move(check)), keychain_(std::move(keychain)) {}

std::optional<ProtectedSignerReads::Signer>
ProtectedSignerReads::vouched(const DesktopLinkedSession& session) {
    if (!check_) {
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    for (auto& kept : kept_) {
        if (kept.principal_id != session.principal_id ||
            kept.app_instance_id != session.app_instance_id) {
            continue;
        }
        if (kept.item.unchanged()) {
            return kept.signer;
        }
        // A key too new to vouch for at its read (one created in this
        // command) is vouched for by a later helper run that signed with
        // it: the signature verified against the key read, so that run
        // found it in the item, and the item has not changed since.
        if (const auto signed_at = kept.signer.verified_signature_started()) {
            kept.item.vouch_since(*signed_at);
            if (kept.item.unchanged()) {
                return kept.signer;
            }
        }
    }
    return std::nullopt;
}

std::expected<ProtectedSignerReads::Signer, std::string>
ProtectedSignerReads::read(const DesktopLinkedSession& session) {
    if (auto kept = vouched(session)) {
        // The item only stands in for the helper's describe: the installation
        // may have moved on (a newer release, another custody record) under
        // the command, so its checks run every time.
        auto checked = check_(session);
        if (!checked) {
            return std::unexpected(std::move(checked.error()));
        }
        if (checked->built(*kept)) {
            return std::move(*kept);
        }
    }
    const auto started = std::chrono::system_clock::now();
    auto signer = read_(session);
    if (signer) {
        keep(session, *signer, started);
    }
    return signer;
}

void ProtectedSignerReads::keep(const DesktopLinkedSession& session, const Signer& signer,
                                std::chrono::system_clock::time_point started) {
    ProtectedKeyWitness item(keychain_, signer.key_scope());
    item.vouch_since(started);
    std::lock_guard lock(mutex_);
    std::erase_if(kept_, [&](const Kept& kept) {
        return kept.principal_id == session.principal_id &&
               kept.app_instance_id == session.app_instance_id;
    });
    kept_.push_back({session.principal_id, session.app_instance_id, signer, std::move(item)});
}

} // namespace corvanthel::signing_host
