// The auth host's native web sign-in requests, served on the local fake auth
// host below "/api/auth/lantrove/native/requests/": a request opened for a web
// origin is pending until the linked application approves it with the
// approval the local hub gave for exactly that request, or cancels it. Only a
// bearer the auth host issued is answered (else 401); an unknown request is
// 404 with a JSON body. Tests open requests, rewrite answers, have a request
// cancelled at the website or the next requests refused with a status, and
// read back what was posted.
#pragma once

#include "corvanthel/foundation/json.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hub_signing_intents.hpp"
#include "remote_services.hpp"

namespace corvanthel::testing {

inline constexpr std::string_view web_signin_requests_path = "/api/auth/lantrove/native/requests/";
// Opens a request by hand (POST, optional JSON {"targetOrigin"}), answering
// its id, link and display code; the local services program serves it for
// manual runs.
inline constexpr std::string_view web_signin_open_path = "/local/web-signin/requests";
// Has the next web sign-in requests refused (POST, JSON {"status", "times"}:
// `times` of each method, 0 to stop), as refuse_next does; served for manual
// runs and walks, where vidudovu refusing this computer's session is shown.
inline constexpr std::string_view web_signin_refusal_path = "/local/web-signin/refusals";

class VidudovuWebSignin {
  public:
    // Envelopes name `actor_realm`; approvals are those `hub` gave.
    VidudovuWebSignin(LocalRemoteServices& services, const HubSigningIntents& hub,
                      std::string actor_realm);
    ~VidudovuWebSignin();
    VidudovuWebSignin(const VidudovuWebSignin&) = delete;
    VidudovuWebSignin& operator=(const VidudovuWebSignin&) = delete;

    // A pending request of the origin, three minutes to live; its id.
    std::string open(std::string target_origin = "https://shop.example");
    // "corvanthel://web-signin/" and the id.
    [[nodiscard]] static std::string link(std::string_view request_id);

    // "pending", "approved" or "cancelled"; empty for an unknown id.
    [[nodiscard]] std::string state(const std::string& request_id) const;
    // The request record of an opened request (the nine members).
    [[nodiscard]] json::Value request(const std::string& request_id) const;
    // The envelope a GET of an opened request is answered with now.
    [[nodiscard]] json::Value envelope(const std::string& request_id) const;

    // --- scripting ---------------------------------------------------------------------
    // Rewrites answers ("GET", "POST" or "DELETE") before they are sent.
    using Edit = std::function<void(std::string_view method, json::Value& answer)>;
    void edit_answers(Edit edit);
    // The next `times` requests of `method` for any request are answered
    // `status` with a JSON refusal, as a service in trouble (or a proxy in
    // front of it) answers; nothing of the requests changes.
    void refuse_next(std::string method, int status, std::size_t times = 1);
    // The website cancelled the request: its envelope says "cancelled" from now on.
    void cancel_at_website(const std::string& request_id);
    // Told of each request opened by hand.
    void on_opened(std::function<void(const std::string& request_id)> opened);

    // --- what it saw ---------------------------------------------------------------------
    // The POST bodies, as sent.
    [[nodiscard]] std::vector<std::string> approval_bodies() const;
    [[nodiscard]] std::size_t requests() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace corvanthel::testing
