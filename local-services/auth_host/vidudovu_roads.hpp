// The auth host's exchanges beyond the device-native road: the browser
// authorize page and its code exchange, enrollment by a phone's invitation,
// and their scripting hooks. Part of the local remote services: reach it
// through LocalRemoteServices::roads().
#pragma once

#include "corvanthel/foundation/json.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "https_test_server.hpp"

namespace corvanthel::testing {

struct IssuedSession;

class VidudovuRoads {
  public:
    using Record = std::function<void(IssuedSession)>;

    VidudovuRoads(HttpsTestServer& auth, std::string actor_origin, Record record);
    ~VidudovuRoads();
    VidudovuRoads(const VidudovuRoads&) = delete;
    VidudovuRoads& operator=(const VidudovuRoads&) = delete;

    // --- browser authorization -------------------------------------------------------------
    // Rewrites the Location of the authorize page's redirect.
    void edit_redirects(std::function<void(std::string& location)> edit);
    // Rewrites the session bootstrap answers of the code exchange.
    void edit_browser_answers(std::function<void(json::Value&)> edit);
    [[nodiscard]] std::size_t codes_exchanged() const;
    // The bearer token the next session answer (code exchange or refresh) carries,
    // instead of a random one: lets a test look for it in memory.
    void issue_next_token(std::string token);

    // --- enrollment by invitation ----------------------------------------------------------
    // An invitation the phone has shown; `approved` when the phone has already
    // approved the desktop.
    void invite(std::string invitation_id, bool approved = false);
    // The phone approves the desktop's pending request; a confirmation is
    // refused until then.
    void approve(std::string_view invitation_id);
    // How long a review stays valid (default 300 s).
    void set_review_lifetime(std::chrono::seconds lifetime);
    // Rewrites the answers of a stage ("propose", "confirm", "result").
    void edit_enrollment_answers(std::function<void(std::string_view stage, json::Value&)> edit);
    // The stages the service accepted, in order.
    [[nodiscard]] std::vector<std::string> enrollment_stages() const;

    // --- sign-in method removal ------------------------------------------------------------
    // The account behind a bearer token: the nine claims besides the method
    // that its removal challenges carry.
    void link_account(std::string access_token, json::Value claims);
    // How long a removal challenge lives (default 120,000 ms).
    void set_removal_lifetime(std::chrono::milliseconds lifetime);
    // Rewrites the answers of an action ("challenge", "confirm").
    void edit_removal_answers(std::function<void(std::string_view action, json::Value&)> edit);
    // The methods removed so far.
    [[nodiscard]] std::vector<std::string> removed_methods() const;
    [[nodiscard]] std::size_t removal_requests() const;

    // --- session refresh -------------------------------------------------------------------
    // What the service knows of a device-native registration: the members of
    // its refresh answers that the scope does not carry ("deviceId",
    // "accountSpaceId", "accountSpaceRevision", "assuranceClass",
    // "runtimeFamilies"). Unknown registrations are refused.
    void register_refreshable(std::string actor_registration_id, json::Value answer_members);
    // Asked for a registration nobody registered; what it answers is registered.
    void set_refreshable_lookup(
        std::function<std::optional<json::Value>(const std::string& actor_registration_id)> lookup);
    // Where completed refreshes point the session (default: the scope's actor).
    void set_refresh_destination(std::string actor_base_url);
    void set_refresh_challenge_lifetime(std::chrono::nanoseconds lifetime);
    // Rewrites the refresh challenges and the completion answers before they are sent.
    void edit_refresh_challenges(std::function<void(json::Value&)> edit);
    void edit_refresh_answers(std::function<void(json::Value&)> edit);
    [[nodiscard]] std::size_t refreshes_completed() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace corvanthel::testing
