// The presence-key enrollment routes of the local auth host: the challenge
// request (a fresh challenge, or an idempotent receipt for a key already
// enrolled) and the completion (checked by VidudovuPresenceEnrollment, then
// answered with a signed receipt). Both need the bearer token of a session the
// host issued. Receipts are signed over the account they name with the key an
// account service trusts under `receipt_key_id`.
#pragma once

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/json.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "remote_services.hpp"
#include "vidudovu_presence_enrollment.hpp"

namespace corvanthel::testing {

inline constexpr std::string_view receipt_key_id = "vid-lantrove-host-enrollment-receipt";

// Whom a receipt names besides the key: what the account service binds it to.
struct PresenceReceiptAccount {
    std::string principal_id;
    std::string actor_registration_id;
    std::string platform;
    std::string application_id;
    std::string app_instance_id;
    std::string installation_public_key;
};

class VidudovuPresenceRoutes {
  public:
    // Installs both routes on the auth host of `services`, which must outlive this.
    explicit VidudovuPresenceRoutes(LocalRemoteServices& services);
    ~VidudovuPresenceRoutes();
    VidudovuPresenceRoutes(const VidudovuPresenceRoutes&) = delete;
    VidudovuPresenceRoutes& operator=(const VidudovuPresenceRoutes&) = delete;

    void set_account(PresenceReceiptAccount account);
    // Whom the bearer's session stands for; replaces the account set above, and
    // sessions it gives none for are refused. For a host serving many installations.
    using AccountLookup =
        std::function<std::optional<PresenceReceiptAccount>(const IssuedSession&)>;
    void set_account_lookup(AccountLookup lookup);
    // The receipt key's public half, standard base64.
    [[nodiscard]] std::string receipt_public_key() const;
    [[nodiscard]] VidudovuPresenceEnrollment& enrollment();
    // Rewrites the challenges, and the receipts after they are signed.
    void edit_challenges(std::function<void(json::Value&)> edit);
    void edit_receipts(std::function<void(json::OrderedValue&)> edit);

    [[nodiscard]] std::size_t challenge_requests() const;
    [[nodiscard]] std::size_t completions() const;
    // Why the last completion was refused; empty when none was.
    [[nodiscard]] std::string last_refusal() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace corvanthel::testing
