/*
 * Plays the server side of a browser sign-in that a native client approves or cancels, keeping
 * requests in memory for tests. A sign-in starts as "pending", through the public open call or the
 * POST route for opening, and is then read with GET, approved with POST or cancelled with DELETE
 * on a path ending in its id. Those three methods share one handler, which applies scripted
 * refusals, then the bearer check, then the id lookup. An approval succeeds only if the hub's
 * signing side confirms having given it. The routes and the public object share one mutex-guarded
 * state, so tests can inspect or alter sign-ins between requests.
 */
#include "vidudovu_web_signin.hpp"

#include "fake_state.hpp"

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/linked_session/linked_session.hpp"

#include <chrono>
#include <map>
#include <mutex>

namespace corvanthel::testing {

namespace {

// The request is fixed once opened; only the state moves, from "pending" to "approved" or
// "cancelled".
struct OpenedSignin {
    json::Value request;
    std::string state = "pending";
};

// Eight decimal digits, one per random byte: a byte of 137 gives '7'. If the random source fails,
// the loop adds nothing and the length check substitutes eight zeros, so the code has eight
// characters either way.
std::string fresh_display_code() {
    auto bytes = crypto::random_bytes(8);
    std::string code;
    for (std::uint8_t b : bytes ? bytes->span() : crypto::Bytes{}) {
        code += static_cast<char>('0' + b % 10);
    }
    return code.size() == 8 ? code : "00000000";
}

} // namespace

struct VidudovuWebSignin::State {
    // Both references are borrowed: the services and the hub must outlive this state, which the
    // route handlers also keep alive through their shared pointers.
    LocalRemoteServices& services;
    const HubSigningIntents& hub;
    std::string actor_realm;
    // Not recursive. The handler holds it for a whole request, so nothing called from there may
    // use a member that locks it again.
    mutable std::mutex mutex;
    std::map<std::string, OpenedSignin> opened;
    Edit edit;
    // Per method, the refusals still to answer: status and how many more.
    std::map<std::string, std::pair<int, std::size_t>, std::less<>> refusals;
    // Run by the opening route only; a sign-in opened directly through the public call does not
    // trigger it.
    std::function<void(const std::string&)> opened_hook;
    // Filled before any check, so refused approvals are kept too, in order of arrival.
    std::vector<std::string> approval_bodies;
    // Counts calls on the per-request routes, refused ones included, but not calls to the opening
    // or refusal-scripting routes.
    std::size_t requests = 0;

    State(LocalRemoteServices& s, const HubSigningIntents& h, std::string realm)
        : services(s), hub(h), actor_realm(std::move(realm)) {}

    // The scheme must match "Bearer " exactly, and the text after those seven characters must
    // equal the access token of a session the services currently list.
    bool bearer_known(const RecordedRequest& request) const {
        const std::string authorization = request.header("Authorization").value_or("");
        if (!authorization.starts_with("Bearer ")) {
            return false;
        }
        for (const IssuedSession& session : services.sessions()) {
            if (session.access_token == std::string_view(authorization).substr(7)) {
                return true;
            }
        }
        return false;
    }

    std::string open(std::string origin) {
        const std::string id = "nws_" + fake_random_hex(16);
        // Whole seconds are taken before adding the three minutes: opened at 12:00:00.7, a request
        // expires at 12:03:00.
        const auto expires =
            std::chrono::floor<std::chrono::seconds>(current_instant()) + std::chrono::minutes(3);
        json::Value request{
            {"contract", "corvanthel.vidudovu.native-web-signin-request.v1"},
            {"requestId", id},
            {"targetOrigin", origin},
            {"callbackUrl", origin + "/signin/callback"},
            {"audience", "vidudovu_browser_session"},
            {"actorRealm", actor_realm},
            {"displayCode", fresh_display_code()},
            {"expiresAt", rfc3339::format_utc(expires)},
        };
        // The digest covers the compact JSON of the eight members above, computed before it is
        // added itself. A change to their content or serialization changes the digest.
        request["requestDigest"] =
            encoding::hex_encode_lower(crypto::sha256(*json::write_compact(request)));
        // Taken only for the insertion; the request is built without the lock, so callers must not
        // already hold it.
        std::lock_guard lock(mutex);
        opened[id] = {std::move(request)};
        return id;
    }

    // Returns a copy made under the lock; an unknown id throws std::out_of_range.
    json::Value request_of(const std::string& id) const {
        std::lock_guard lock(mutex);
        return opened.at(id).request;
    }

    // Takes no lock, so the caller must hold the mutex. The actor intent repeats values from the
    // stored request and adds the SHA-256 of the origin text, which keeps the two parts
    // consistent.
    json::Value envelope(const OpenedSignin& signin) const {
        const json::Value& r = signin.request;
        const std::string origin = text_member(r, "targetOrigin");
        return {{"contract", "corvanthel.vidudovu.native-web-signin-presentation.v1"},
                {"state", signin.state},
                {"request", r},
                {"actorIntent",
                 {{"requestId", r.at("requestId")},
                  {"requestDigest", r.at("requestDigest")},
                  {"targetOrigin", origin},
                  {"targetOriginHash", encoding::hex_encode_lower(crypto::sha256(origin))},
                  {"displayCode", r.at("displayCode")},
                  {"expiresAt", r.at("expiresAt")}}}};
    }

    // The edit sees the method and may change the body before it is sent, while the status stays
    // 200. It runs under the mutex, so an edit that calls a locking member of this object would
    // deadlock.
    TestReply answer(std::string_view method, json::Value value) const {
        if (edit) {
            edit(method, value);
        }
        return json_answer(200, value);
    }

    TestReply approve(OpenedSignin& signin, const std::string& id, const RecordedRequest& request) {
        approval_bodies.push_back(request.body);
        auto body = json::parse(request.body, {.duplicates = json::Duplicates::Refuse});
        // The body must be an object with exactly one member; an extra member beside the approval
        // gets the same 403 as a missing one.
        const json::Value* approval = body && body->is_object() && body->size() == 1
                                          ? json::member(*body, "webSigninApproval")
                                          : nullptr;
        if (approval == nullptr || !approval->is_object() ||
            text_member(*approval, "requestId") != id || !hub.gave_web_signin_approval(*approval)) {
            return refusal_answer(403, "approval_not_accepted");
        }
        // Checked after the approval itself, so a bad approval gets 403 whatever the state, and a
        // good one sent twice gets 200 and then 409.
        if (signin.state != "pending") {
            return refusal_answer(409, "request_not_pending");
        }
        signin.state = "approved";
        return answer("POST",
                      {{"contract", "corvanthel.vidudovu.native-web-signin-approval-result.v1"},
                       {"requestId", id},
                       {"state", "approved"}});
    }

    TestReply handle(const RecordedRequest& request) {
        std::lock_guard lock(mutex);
        ++requests;
        // Scripted refusals come before the bearer and id checks, so they also hit requests that
        // would fail anyway. With {503, 2}, the next two calls of that method get 503 and the
        // third is handled normally.
        if (auto refusal = refusals.find(request.method);
            refusal != refusals.end() && refusal->second.second > 0) {
            --refusal->second.second;
            return refusal_answer(refusal->second.first, "scripted_refusal");
        }
        if (!bearer_known(request)) {
            return refusal_answer(401, "unknown_bearer");
        }
        // What follows the route prefix is taken whole as the id.
        const std::string id = request.path.substr(web_signin_requests_path.size());
        auto found = opened.find(id);
        if (found == opened.end()) {
            return refusal_answer(404, "unknown_request");
        }
        OpenedSignin& signin = found->second;
        if (request.method == "GET") {
            return answer("GET", envelope(signin));
        }
        if (request.method == "POST") {
            return approve(signin, id, request);
        }
        // Only DELETE is left here, since the constructor routes just three methods to this
        // handler. An approved or already cancelled request can't be cancelled again.
        if (signin.state != "pending") {
            return refusal_answer(409, "request_not_pending");
        }
        signin.state = "cancelled";
        return answer("DELETE",
                      {{"contract", "corvanthel.vidudovu.native-web-signin-cancellation.v1"},
                       {"requestId", id},
                       {"state", "cancelled"}});
    }
};

VidudovuWebSignin::VidudovuWebSignin(LocalRemoteServices& services, const HubSigningIntents& hub,
                                     std::string actor_realm)
    : state_(std::make_shared<State>(services, hub, std::move(actor_realm))) {
    // Captures the shared pointer rather than this object, so a request arriving after the object
    // is destroyed still finds its state.
    auto route = [state = state_](const RecordedRequest& request) {
        return state->handle(request);
    };
    for (const char* method : {"GET", "POST", "DELETE"}) {
        services.auth_server().route_below(method, std::string(web_signin_requests_path), route);
    }
    services.auth_server().route(
        "POST", std::string(web_signin_open_path),
        [state = state_](const RecordedRequest& request) {
            // Used when the body is not a JSON object or names no origin, so an empty POST is
            // enough to open a sign-in.
            std::string origin = "https://shop.example";
            if (auto body = json::parse(request.body); body && body->is_object()) {
                if (const std::string given = text_member(*body, "targetOrigin"); !given.empty()) {
                    origin = given;
                }
            }
            const std::string id = state->open(origin);
            std::function<void(const std::string&)> hook;
            {
                std::lock_guard lock(state->mutex);
                // Copied under the lock but called after its release, so the hook may call locking
                // members, for example to cancel the new sign-in. It finishes before the client
                // receives the id.
                hook = state->opened_hook;
            }
            if (hook) {
                hook(id);
            }
            const std::string code = text_member(state->request_of(id), "displayCode");
            return json_answer(201, {{"requestId", id}, {"link", link(id)}, {"displayCode", code}});
        });
    services.auth_server().route(
        "POST", std::string(web_signin_refusal_path),
        [state = state_](const RecordedRequest& request) {
            auto body = json::parse(request.body);
            const json::Value* status =
                body && body->is_object() ? json::member(*body, "status") : nullptr;
            const json::Value* times =
                body && body->is_object() ? json::member(*body, "times") : nullptr;
            // The status must be from 400 to 599. The count may be absent, meaning 1, or at most
            // 100,000; a count of 0 clears the refusals still pending.
            if (status == nullptr || !status->is_number_unsigned() ||
                status->get<std::uint64_t>() < 400 || status->get<std::uint64_t>() > 599 ||
                (times != nullptr &&
                 (!times->is_number_unsigned() || times->get<std::uint64_t>() > 100'000))) {
                return refusal_answer(400, "status_and_times_expected");
            }
            const int code = static_cast<int>(status->get<std::uint64_t>());
            const std::size_t count = times == nullptr ? 1 : times->get<std::uint64_t>();
            std::lock_guard lock(state->mutex);
            // Each method gets its own full count: with 2, two GETs and two POSTs are refused, not
            // two calls in total.
            for (const char* method : {"GET", "POST", "DELETE"}) {
                state->refusals[method] = {code, count};
            }
            return json_answer(201, {{"status", code}, {"times", count}});
        });
}

VidudovuWebSignin::~VidudovuWebSignin() = default;

std::string VidudovuWebSignin::open(std::string target_origin) {
    return state_->open(std::move(target_origin));
}

std::string VidudovuWebSignin::link(std::string_view request_id) {
    return "corvanthel://web-signin/" + std::string(request_id);
}

// An unknown id gives an empty string here, whereas the request, envelope and website cancellation
// calls throw std::out_of_range.
std::string VidudovuWebSignin::state(const std::string& request_id) const {
    std::lock_guard lock(state_->mutex);
    auto found = state_->opened.find(request_id);
    return found == state_->opened.end() ? std::string() : found->second.state;
}

json::Value VidudovuWebSignin::request(const std::string& request_id) const {
    std::lock_guard lock(state_->mutex);
    return state_->opened.at(request_id).request;
}

json::Value VidudovuWebSignin::envelope(const std::string& request_id) const {
    std::lock_guard lock(state_->mutex);
    return state_->envelope(state_->opened.at(request_id));
}

void VidudovuWebSignin::edit_answers(Edit edit) {
    replace(*state_, &State::edit, std::move(edit));
}

// Replaces what was left for this method instead of adding to it, and leaves the other methods
// alone.
void VidudovuWebSignin::refuse_next(std::string method, int status, std::size_t times) {
    std::lock_guard lock(state_->mutex);
    state_->refusals[std::move(method)] = {status, times};
}

// Overwrites any state, even "approved". Later GETs show "cancelled", and a DELETE or an otherwise
// valid approval gets 409.
void VidudovuWebSignin::cancel_at_website(const std::string& request_id) {
    std::lock_guard lock(state_->mutex);
    state_->opened.at(request_id).state = "cancelled";
}

void VidudovuWebSignin::on_opened(std::function<void(const std::string&)> opened) {
    replace(*state_, &State::opened_hook, std::move(opened));
}

std::vector<std::string> VidudovuWebSignin::approval_bodies() const {
    return snapshot(*state_, &State::approval_bodies);
}

std::size_t VidudovuWebSignin::requests() const {
    return snapshot(*state_, &State::requests);
}

} // namespace corvanthel::testing
