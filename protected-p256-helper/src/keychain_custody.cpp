/*
 * Carries one request from its arguments to an exit status and output text. run_protected_helper
 * parses the arguments, has the custody execute the request and writes the outcome as an answer.
 * Inside execute the order is fixed: look the key up, create it if allowed, then ask, sign and
 * verify. A custody failure is still an answer with status 0; status 1 is left for arguments that
 * cannot be read or an answer that cannot be written.
 */
#include "corvanthel/protected_p256/keychain_custody.hpp"

namespace corvanthel::protected_p256 {

namespace {

using platform::PresenceAnswer;
using platform::SecureKeyError;

CustodyFailure from_store(SecureKeyError error) {
    switch (error) {
    case SecureKeyError::InvalidKey:
        return CustodyFailure::InvalidKey;
    case SecureKeyError::LockedOut:
        return CustodyFailure::Locked;
    case SecureKeyError::Unavailable:
        break;
    }
    return CustodyFailure::Unavailable;
}

std::string_view custody_of(const platform::SecureKey& key) {
    return key.custody == platform::SecureKeyCustody::Tpm ? tpm_custody_mechanism
                                                          : custody_mechanism;
}

std::expected<void, CustodyFailure> approved(PresenceAnswer answer) {
    switch (answer) {
    case PresenceAnswer::Approved:
        return {};
    case PresenceAnswer::Cancelled:
        return std::unexpected(CustodyFailure::Cancelled);
    case PresenceAnswer::Locked:
        return std::unexpected(CustodyFailure::Locked);
    case PresenceAnswer::Unavailable:
        break;
    }
    return std::unexpected(CustodyFailure::Unavailable);
}

} // namespace

std::expected<host_presence::HelperResponse, CustodyFailure>
KeychainCustody::execute(const ProtectedRequest& request) {
    const std::string tag = application_tag(request);
    const std::string_view reason = approval_reason(request.operation);
    auto found = store_.find(tag);
    if (!found) {
        return std::unexpected(from_store(found.error()));
    }
    std::optional<platform::SecureKey> key = *found;
    if (!key) {
        // Only "initialize" may create a key. Describing or signing with a missing key ends here,
        // before anyone is prompted.
        if (request.operation != "initialize") {
            return std::unexpected(CustodyFailure::Unavailable);
        }
        // Approval comes before creation, so a cancelled or locked prompt leaves no new key in the
        // store.
        if (auto ok = approved(prompt_.ask(reason)); !ok) {
            return std::unexpected(ok.error());
        }
        auto created = store_.create(tag);
        if (!created) {
            return std::unexpected(from_store(created.error()));
        }
        key = *created;
    }
    // A key that already exists reaches this point without a prompt, so repeating "initialize"
    // just returns it.
    if (host_presence::is_key_operation(request.operation)) {
        return build_answer(request, "ready", key->public_key, std::nullopt, custody_of(*key));
    }

    // Every use of the key is approved on its own; nothing is remembered.
    if (auto ok = approved(prompt_.ask(reason)); !ok) {
        return std::unexpected(ok.error());
    }
    auto signature = store_.sign_digest(tag, request.digest);
    if (!signature) {
        return std::unexpected(from_store(signature.error()));
    }
    // The signature must match the public key found above before it is given out; a mismatch ends
    // up as "unavailable", with no signature in the answer.
    if (!crypto::p256_verify_digest(key->public_key, request.digest, *signature)) {
        return std::unexpected(CustodyFailure::InvalidSignature);
    }
    return build_answer(request, "signed", key->public_key, *signature, custody_of(*key));
}

HelperRun run_protected_helper(std::span<const std::string_view> args, KeychainCustody& custody) {
    const HelperRun refused{.status = 1, .standard_error = std::string(request_failed_line)};
    auto request = read_protected_request(args);
    if (!request) {
        return refused;
    }
    auto answer = custody.execute(*request);
    // For example, a cancelled prompt gives status 0 and the state "cancelled" on standard output.
    auto text = host_presence::write_helper_response(
        answer ? *answer : failure_answer(*request, answer.error()));
    if (!text) {
        return refused;
    }
    return HelperRun{.status = 0, .standard_output = std::move(*text)};
}

} // namespace corvanthel::protected_p256
