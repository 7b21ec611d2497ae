// The actor hub's portable source authorizations, served on the local fake hub: a
// source installation's request for one invitation is checked (its proof header, the
// request record, the proof-of-possession signature over the binding for the calling
// app instance) and answered with that instance's authorization, signed with the
// hub's actor key, valid five minutes. Issued authorizations are kept; tests rewrite
// answers to show the client's checks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/key_replication/source_authorization.hpp"
#include "remote_services.hpp"

namespace corvanthel::testing {

class HubPortableSources {
  public:
    using Edit = std::function<void(json::Value& answer)>;

    // `actor` signs as `actor_runtime_id`; it must outlive this fake.
    HubPortableSources(LocalRemoteServices& services, AppContextLookup app_instances,
                       const crypto::Ed25519KeyPair& actor, std::string actor_runtime_id);
    ~HubPortableSources();
    HubPortableSources(const HubPortableSources&) = delete;
    HubPortableSources& operator=(const HubPortableSources&) = delete;

    void edit_answers(Edit edit);
    [[nodiscard]] std::vector<key_replication::PortableSourceAuthorization> issued() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace corvanthel::testing
