// The actor hub's private-object recipients, served on the local fake hub: the
// persona subjects a runtime may seal for (the principal's personas as the
// auth host's account API knows them), and the registration of a recipient
// public key for one of them, kept per principal and subject. A registration
// body is checked member by member. Tests rewrite answers and read back what
// was registered, to seal carriers for it.
#pragma once

#include "corvanthel/foundation/json.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote_services.hpp"

namespace corvanthel::testing {

class HubPrivateObjectRecipients {
  public:
    // "subjects" or "registration", and the answer about to be sent.
    using Edit = std::function<void(std::string_view route, json::Value& answer)>;
    using PersonaLookup = std::function<std::vector<std::string>(std::string_view principal_id)>;

    HubPrivateObjectRecipients(LocalRemoteServices& services, AppContextLookup app_instances,
                               PersonaLookup personas);
    ~HubPrivateObjectRecipients();
    HubPrivateObjectRecipients(const HubPrivateObjectRecipients&) = delete;
    HubPrivateObjectRecipients& operator=(const HubPrivateObjectRecipients&) = delete;

    void edit_answers(Edit edit);
    // The registration of the nth subject (from 0) of a call is refused with this status.
    void refuse_registration(std::size_t nth, int status);
    void accept_registrations();

    // The public key (Base64 SPKI) registered for the principal's subject.
    [[nodiscard]] std::optional<std::string> registered_key(std::string_view principal_id,
                                                            std::string_view subject_id) const;
    // Every registration body accepted, in order.
    [[nodiscard]] std::vector<json::Value> registrations() const;
    [[nodiscard]] std::size_t subject_lookups() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace corvanthel::testing
