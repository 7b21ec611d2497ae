// Issues first native host user-presence assertions the way the account
// service does: evidence and challenge-request digests over the presence
// request, claims signed with a presence key. Tests bend an assertion before
// it is signed (the signature still verifies) or after (it no longer does).
#pragma once

#include "corvanthel/account_service_wire/wire_records.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/rfc3339.hpp"

#include <chrono>
#include <functional>
#include <string>

namespace corvanthel::testing {

// "p256:x963:" and the padded base64 of the key's uncompressed point.
[[nodiscard]] std::string p256_key_text(const crypto::P256PrivateKey& key);

// A presence request of "realm-1", "principal-1", "registration-1" and
// "instance-1" from these installation and host keys.
[[nodiscard]] FirstNativeLantroveHostPresenceRequest
presence_request(const crypto::P256PrivateKey& installation, const crypto::P256PrivateKey& host);

class PresenceAssertionIssuer {
  public:
    PresenceAssertionIssuer();

    struct Options {
        rfc3339::Instant issued_at{};
        std::chrono::seconds life{120};
        std::function<void(json::Value&)> before_signing = {};
        std::function<void(json::Value&)> after_signing = {};
        // Signs with this key (named in the proof) instead of the issuer's own.
        const crypto::P256PrivateKey* key = nullptr;
    };

    [[nodiscard]] const std::string& public_key() const { return public_key_; }
    [[nodiscard]] json::Value issue(const FirstNativeLantroveHostPresenceRequest& request,
                                    const Options& options) const;

  private:
    crypto::P256PrivateKey key_;
    std::string public_key_;
};

} // namespace corvanthel::testing
