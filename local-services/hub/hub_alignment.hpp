// Host alignment on the local fakes: the actor hub's alignment sessions (made
// here for a target app instance, as the hub makes them on a creation
// request), their state as a test scripts it, the consumption checked against
// the target's key, and the auth host's exchange of the hub's assertion for a
// session of the account the approver holds.
#pragma once

#include "corvanthel/foundation/json.hpp"
#include "corvanthel/linked_session/linked_session.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "remote_services.hpp"

namespace corvanthel::testing {

// The account the approver links the target to.
struct AlignmentAccount {
    std::string principal_id = "prn_" + fake_random_hex(8);
    std::string account_space_id = "as_" + fake_random_hex(8);
    std::uint64_t account_space_revision = 3;
    std::string actor_registration_id = "areg_" + fake_random_hex(8);
};

class HubAlignment {
  public:
    using Edit = std::function<void(json::Value&)>;

    explicit HubAlignment(LocalRemoteServices& services, AlignmentAccount account = {});
    ~HubAlignment();
    HubAlignment(const HubAlignment&) = delete;
    HubAlignment& operator=(const HubAlignment&) = delete;

    // A new session awaiting approval for the target, expiring `lifetime` from
    // now; the hub's created-alignment answer.
    json::Value create(const ActorAppContext& target, const std::string& public_key,
                       const std::vector<std::string>& runtime_families,
                       std::chrono::seconds lifetime = std::chrono::seconds(300));
    // Answers the hub's creation requests with `create`, for the app instance
    // the request's proof names as the lookup knows it, for the key, families
    // and expiry the request asks; requests for another instance are refused.
    void serve_creation(AppContextLookup targets);
    // Sessions created from now on expire at most `longest` after creation,
    // however long their request asks: a code then ends within a test's wait.
    void shorten_lifetimes(std::chrono::seconds longest);
    // Moves a session to a state; "approved" gives it a consume challenge.
    void set_state(const std::string& session_id, const std::string& state);

    // Rewrite, before they are sent: status answers, consume answers, exchange answers.
    void edit_sessions(Edit edit);
    void edit_consume_answers(Edit edit);
    void edit_exchange_answers(Edit edit);

    [[nodiscard]] std::vector<std::string> status_targets() const;
    [[nodiscard]] std::vector<std::string> consume_bodies() const;
    [[nodiscard]] std::size_t exchanges() const;
    [[nodiscard]] const AlignmentAccount& account() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace corvanthel::testing
