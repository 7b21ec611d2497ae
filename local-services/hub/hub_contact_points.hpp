// The actor hub's public contact points, served on the local fake hub: the
// current head of each principal's subject and scope (list, read), the issue
// of a contact-point mutation intent for a prepared request (attested by the
// hub's actor key and served for consumption beside the other signing
// intents), and the apply of an approved one. A request that does not extend
// the head (revision, previous digest, controller key, rehome authorization
// and its window, a disabled subject) is refused with 409 and an `error` word;
// a result is applied only when its P-256 signature verifies over the intent's
// signing bytes, and a repeated apply is answered with the first receipt.
#pragma once

#include "corvanthel/foundation/json.hpp"
#include "corvanthel/linked_session/linked_session.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hub_signing_intents.hpp"
#include "remote_services.hpp"

namespace corvanthel::testing {

class HubContactPoints {
  public:
    // The protected host key an app instance's intents are issued for; none refuses the issue.
    using HostKeyLookup = std::function<std::optional<std::string>(const ActorAppContext&)>;
    // "list", "read", "issue" or "apply", and the status and answer about to be sent.
    using AnswerEdit =
        std::function<void(std::string_view route, int& status, json::Value& answer)>;

    // Serves whichever app instance the request's proof names; intents are
    // attested by `intents`' actor key as the hub `actor_hub_id` under `actor_key_id`.
    HubContactPoints(LocalRemoteServices& services, HubSigningIntents& intents,
                     AppContextLookup contexts, std::string actor_hub_id, std::string actor_key_id,
                     HostKeyLookup host_key);
    ~HubContactPoints();
    HubContactPoints(const HubContactPoints&) = delete;
    HubContactPoints& operator=(const HubContactPoints&) = delete;

    void edit_answers(AnswerEdit edit);
    // The next `count` issues are answered 503 without being judged.
    void fail_next_issues(int count);
    // Changes the next issued intents (as JSON) before they are attested again.
    void edit_intents(std::function<void(json::Value& intent)> edit);

    // The principal's current item for the subject and scope, as read answers it.
    [[nodiscard]] std::optional<json::Value> head(std::string_view principal_id,
                                                  std::string_view subject_id,
                                                  const json::Value& scope) const;
    [[nodiscard]] std::size_t applied() const;
    [[nodiscard]] std::size_t issued() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace corvanthel::testing
