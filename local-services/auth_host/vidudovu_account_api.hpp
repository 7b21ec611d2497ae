// The auth host's account API ("/api/account/"), served on the local fake
// auth host: the signed-in account's personas (presentation, activation of a
// typed or suggested display name, selection) and its sign-in methods with the
// one-time hand-off page that manages them in the browser. Only a bearer token
// the auth host issued, sent with its routing attestation, is answered; the
// hand-off page a browser opens is answered by its own id until it expires,
// with a page showing the account's ways to sign in. Tests script the account
// and rewrite answers, and read back what was asked.
#pragma once

#include "corvanthel/foundation/json.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "remote_services.hpp"

namespace corvanthel::testing {

class VidudovuAccountApi {
  public:
    // Routes named by the request: "GET /api/account/persona" and so on.
    using Edit = std::function<void(std::string_view route, json::Value& answer)>;

    explicit VidudovuAccountApi(LocalRemoteServices& services);
    ~VidudovuAccountApi();
    VidudovuAccountApi(const VidudovuAccountApi&) = delete;
    VidudovuAccountApi& operator=(const VidudovuAccountApi&) = delete;

    // A persona the account already has.
    void add_persona(std::string persona_id, std::string display_name, bool is_default = false);
    // A suggested display name ("device" or "provider").
    void suggest(std::string source, std::string value);
    // A sign-in method of the account ("connected" or "available").
    void add_method(std::string id, std::string label, std::string state);
    // The hand-off page's URL; default a fresh page below the hand-off path,
    // which the auth host then serves.
    void set_handoff_url(std::string url);
    void edit_answers(Edit edit);
    // From now on each principal the bearer belongs to keeps its own account,
    // starting from what was scripted above; by default every bearer shares one.
    void keep_accounts_per_principal();

    // The persona ids of the principal's account, in the account's order; the
    // hub's fakes list a principal's subjects from it.
    [[nodiscard]] std::vector<std::string> persona_ids(std::string_view principal_id) const;

    // The request bodies the account API accepted, as sent, in order.
    [[nodiscard]] std::vector<std::string> bodies() const;
    [[nodiscard]] std::size_t requests() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace corvanthel::testing
