/*
 * Plays the account API for personas and sign-in methods on the fake auth host, with accounts
 * scripted by the test. A request to the API passes through handle(), which checks the bearer,
 * picks the account, parses the body and chooses the operation by path, method and whether there
 * is a body. The hand-off page takes a separate path, because a browser opens it without a bearer;
 * the id given out by handoff() leads it back to the account. All of this shares one State, and
 * its mutex is held for the whole of a request.
 */
#include "vidudovu_account_api.hpp"

#include "fake_state.hpp"

#include "corvanthel/foundation/form_urlencoded.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/linked_session/native_routing.hpp"
#include "corvanthel/linked_session/personas.hpp"
#include "corvanthel/linked_session/sign_in_methods.hpp"
#include "corvanthel/linked_session/vidudovu_account_client.hpp"
#include "corvanthel/platform/property_list.hpp"

#include <map>
#include <mutex>

namespace corvanthel::testing {

namespace {

// What one account shows, kept as the JSON arrays that go into the answers, so scripted entries
// are sent as they were written.
struct Account {
    json::Value personas = json::Value::array();
    json::Value suggestions = json::Value::array();
    json::Value methods = json::Value::array();

    // Returns the first persona with this id, or null. The pointer leads into the array, so use it
    // before personas are added.
    [[nodiscard]] json::Value* persona(std::string_view id) {
        for (json::Value& p : personas) {
            if (text_member(p, "personaId") == id) {
                return &p;
            }
        }
        return nullptr;
    }
};

// A hand-off page the API gave out: whose account it shows, until when.
struct HandOff {
    std::string principal;
    rfc3339::Instant expires;
};

// A hand-off made at 12:00:00 is answered until just before 12:05:00; at 12:05:00 exactly the page
// is refused with 410.
constexpr auto handoff_lifetime = std::chrono::minutes(5);

// The trailing slash matters: page() cuts off exactly this prefix to get the id, and the same text
// builds the URL and registers the route, so all three must agree.
std::string handoff_prefix() {
    return std::string(sign_in_methods_path) + "/";
}

} // namespace

struct VidudovuAccountApi::State {
    mutable std::mutex mutex;
    LocalRemoteServices& services;
    std::string origin;
    // The account the scripting methods write to. It serves every principal at first, and becomes
    // the template for new accounts once they are kept per principal.
    Account scripted;
    bool per_principal = false;
    std::map<std::string, Account> principals;
    std::optional<std::string> handoff_url;
    // The transparent comparator lets page() look up an id by string_view without building a
    // string.
    std::map<std::string, HandOff, std::less<>> handoffs;
    Edit edit;
    std::vector<std::string> bodies;
    std::size_t requests = 0;

    explicit State(LocalRemoteServices& s) : services(s), origin(s.auth_url().serialize_origin()) {}

    // Empty when the bearer and its routing attestation are ones the auth host
    // issued; `principal` is then the bearer's.
    [[nodiscard]] std::string refusal(const RecordedRequest& request,
                                      std::string& principal) const {
        // A missing header is treated like an empty one and fails the prefix test. That test also
        // guarantees the seven characters of "Bearer " that are cut off below, so "Bearer abc" is
        // compared as "abc".
        const std::string authorization = request.header("Authorization").value_or("");
        if (!authorization.starts_with("Bearer ")) {
            return "missing_bearer";
        }
        for (const IssuedSession& session : services.sessions()) {
            if (session.access_token != std::string_view(authorization).substr(7)) {
                continue;
            }
            // A session without a routing attestation is accepted on its bearer alone. Otherwise
            // the header must hold the attestation in its encoded form, and a missing header
            // counts as a mismatch. The principal is written only on success.
            if (session.routing_attestation &&
                request.header(native_routing_header_name) !=
                    b64u(crypto::bytes_of(*session.routing_attestation))) {
                return "routing_mismatch";
            }
            principal = session.principal_id;
            return {};
        }
        return "unknown_bearer";
    }

    // The edit sees the method and path as one label, such as "PUT /api/account/persona", and may
    // change the JSON before it is sent. Refusals don't pass through here, so they can't be
    // edited.
    TestReply answer(std::string_view route, json::Value value) const {
        if (edit) {
            edit(route, value);
        }
        return json_answer(200, value);
    }

    Account& account_of(const std::string& principal) {
        if (!per_principal) {
            return scripted;
        }
        // Copies the scripted account the first time a principal is seen and returns that same
        // copy afterwards. References into a std::map survive later insertions, so the result
        // stays valid while other accounts are added.
        return principals.try_emplace(principal, scripted).first->second;
    }

    TestReply presentation(const Account& account) const {
        const json::Value& personas = account.personas;
        // The state follows from the number of personas: none gives "setup_required", one gives
        // "ready", two or more give "choose".
        const std::string state =
            personas.empty() ? "setup_required" : (personas.size() == 1 ? "ready" : "choose");
        return answer("GET /api/account/persona", {{"contract", persona_presentation_contract},
                                                   {"state", state},
                                                   {"personas", personas},
                                                   {"suggestions", account.suggestions},
                                                   {"manualEntryAvailable", true}});
    }

    TestReply activate(Account& account, const json::Value& body) {
        const std::string name = text_member(body, "displayName");
        const std::string source = text_member(body, "acceptedSuggestionSource");
        // The body must have exactly these two members, both with text, so an extra member is
        // refused as well.
        if (body.size() != 2 || name.empty() || source.empty()) {
            return refusal_answer(400, "invalid_persona");
        }
        const std::string id = "persona_" + fake_random_hex(6);
        // The new persona becomes the default, so the flag is cleared on the others before it is
        // added. The suggestion source is echoed in the answer but not stored with the persona.
        for (json::Value& p : account.personas) {
            p["isDefault"] = false;
        }
        account.personas.push_back({{"personaId", id}, {"displayName", name}, {"isDefault", true}});
        return answer("POST /api/account/persona", {{"contract", persona_activation_contract},
                                                    {"personaId", id},
                                                    {"displayName", name},
                                                    {"acceptedSuggestionSource", source},
                                                    {"created", true}});
    }

    TestReply select(Account& account, const json::Value& body) {
        const std::string id = text_member(body, "personaId");
        // A body with any further member is treated like an unknown id, and both get the same 404.
        json::Value* chosen = body.size() == 1 ? account.persona(id) : nullptr;
        if (chosen == nullptr) {
            return refusal_answer(404, "unknown_persona");
        }
        // Clears the flag on every persona, the chosen one included, so setting it has to come
        // after the loop.
        for (json::Value& p : account.personas) {
            p["isDefault"] = false;
        }
        (*chosen)["isDefault"] = true;
        return answer("PUT /api/account/persona",
                      {{"contract", persona_selection_contract},
                       {"personaId", id},
                       {"displayName", text_member(*chosen, "displayName")},
                       {"created", false}});
    }

    TestReply sign_in_methods(const Account& account) const {
        return answer("GET /api/account/sign-in-methods/installed-handoff",
                      {{"contract", sign_in_methods_contract},
                       {"methods", account.methods},
                       {"deviceAccess", {{"label", "This device"}, {"state", "connected"}}},
                       {"canManageInBrowser", true}});
    }

    TestReply handoff(const std::string& principal) {
        const rfc3339::Instant expires = current_instant() + handoff_lifetime;
        std::string url;
        // A URL set by the test is handed out as it is and no hand-off is stored for it, so page()
        // won't know it. The expiry is reported in both cases.
        if (handoff_url) {
            url = *handoff_url;
        } else {
            const std::string id = fake_random_hex(16);
            handoffs[id] = {.principal = principal, .expires = expires};
            url = origin + handoff_prefix() + id;
        }
        return answer("POST /api/account/sign-in-methods/installed-handoff",
                      {{"contract", provider_link_handoff_contract},
                       {"state", "ready"},
                       {"url", url},
                       {"expiresAt", rfc3339::format_utc(expires)}});
    }

    // The hand-off page itself, as a browser opens it: no bearer, only the
    // page's own id, answered until the hand-off expires. The local services
    // manage nothing from it; it shows the account's ways to sign in.
    TestReply page(const RecordedRequest& request) {
        // Locks for itself because its route doesn't go through handle(). For the same reason,
        // opening the page doesn't add to the request count.
        std::lock_guard lock(mutex);
        // The path must be at least as long as the prefix, since substr throws otherwise.
        const auto found =
            handoffs.find(std::string_view(request.path).substr(handoff_prefix().size()));
        if (found == handoffs.end()) {
            return refusal_answer(404, "unknown_handoff");
        }
        // Expired hand-offs stay in the map, which is how an old link gets 410 while an id never
        // given out gets 404. Opening the page doesn't use the hand-off up.
        if (current_instant() >= found->second.expires) {
            return refusal_answer(410, "expired_handoff");
        }
        const std::size_t mark = request.target.find('?');
        // Without a question mark the query is empty; otherwise it starts one character after the
        // mark. A destination other than "device-enrollment", or none, shows the sign-in page.
        const FormPairs query = form_urldecode(
            mark == std::string::npos ? std::string_view{}
                                      : std::string_view(request.target).substr(mark + 1));
        const std::string* destination = first_form_value(query, "destination");
        const bool device = destination != nullptr && *destination == "device-enrollment";
        const std::string title = device ? "Add another device" : "Ways to sign in";
        std::string body =
            "<!doctype html><meta charset=utf-8><title>" + title + "</title><h1>" + title +
            "</h1><p>" +
            (device ? "The local services enrol no other device from this page."
                    : "The local services add no sign-in method from this page.") +
            " This account's ways to sign in:</p><ul><li>This device: connected</li>";
        // Labels and states come from the test's script, so they are escaped before they go into
        // the HTML.
        for (const json::Value& method : account_of(found->second.principal).methods) {
            body += "<li>" + platform::xml_escaped(text_member(method, "label")) + ": " +
                    platform::xml_escaped(text_member(method, "state")) + "</li>";
        }
        body += "</ul>";
        return {.status = 200,
                .headers = {{"Cache-Control", "no-store"}},
                .body = std::move(body),
                .content_type = "text/html; charset=utf-8"};
    }

    TestReply handle(const RecordedRequest& request) {
        std::lock_guard lock(mutex);
        // Counted before the bearer is checked, so refused requests are included.
        ++requests;
        std::string principal;
        if (const std::string why = refusal(request, principal); !why.empty()) {
            return refusal_answer(401, why);
        }
        // Has to follow the bearer check, which is what fills in the principal.
        Account& account = account_of(principal);
        std::optional<json::Value> body;
        if (!request.body.empty()) {
            // Duplicate member names and anything but an object are refused. A body that passes is
            // kept for bodies(), even if the operation then refuses it.
            auto parsed = json::parse(request.body, {.duplicates = json::Duplicates::Refuse});
            if (!parsed || !parsed->is_object()) {
                return refusal_answer(400, "invalid_json");
            }
            body = std::move(*parsed);
            bodies.push_back(request.body);
        }
        const bool personas_path = request.path == persona_path;
        if (personas_path && request.method == "GET" && !body) {
            return presentation(account);
        }
        if (personas_path && request.method == "POST" && body) {
            return activate(account, *body);
        }
        if (personas_path && request.method == "PUT" && body) {
            return select(account, *body);
        }
        // A GET without a body for the persona path has already returned, so this one is for the
        // sign-in methods.
        if (request.method == "GET" && !body) {
            return sign_in_methods(account);
        }
        if (request.method == "POST" && !body) {
            return handoff(principal);
        }
        return refusal_answer(400, "unexpected_request");
    }
};

VidudovuAccountApi::VidudovuAccountApi(LocalRemoteServices& services)
    : state_(std::make_shared<State>(services)) {
    // The handlers share ownership of the state, so they can go on answering after this object is
    // destroyed. The state refers to the services without owning them, so the services must
    // outlive the handlers.
    auto route = [state = state_](const RecordedRequest& request) {
        return state->handle(request);
    };
    for (const char* method : {"GET", "POST", "PUT"}) {
        services.auth_server().route(method, std::string(persona_path), route);
    }
    for (const char* method : {"GET", "POST"}) {
        services.auth_server().route(method, std::string(sign_in_methods_path), route);
    }
    services.auth_server().route_below(
        "GET", handoff_prefix(),
        [state = state_](const RecordedRequest& request) { return state->page(request); });
}

VidudovuAccountApi::~VidudovuAccountApi() = default;

// Changes the scripted account only: a principal that already has its own copy doesn't see the new
// persona. Other default flags are left as they are, so the caller decides how many are set.
void VidudovuAccountApi::add_persona(std::string persona_id, std::string display_name,
                                     bool is_default) {
    std::lock_guard lock(state_->mutex);
    state_->scripted.personas.push_back({{"personaId", std::move(persona_id)},
                                         {"displayName", std::move(display_name)},
                                         {"isDefault", is_default}});
}

void VidudovuAccountApi::suggest(std::string source, std::string value) {
    std::lock_guard lock(state_->mutex);
    state_->scripted.suggestions.push_back(
        {{"field", "display_name"}, {"source", std::move(source)}, {"value", std::move(value)}});
}

void VidudovuAccountApi::add_method(std::string id, std::string label, std::string state) {
    std::lock_guard lock(state_->mutex);
    state_->scripted.methods.push_back(
        {{"id", std::move(id)}, {"label", std::move(label)}, {"state", std::move(state)}});
}

void VidudovuAccountApi::set_handoff_url(std::string url) {
    replace(*state_, &State::handoff_url, std::move(url));
}

void VidudovuAccountApi::edit_answers(Edit edit) {
    replace(*state_, &State::edit, std::move(edit));
}

// There is no way back to the shared account. Script what all accounts should start with before a
// principal is first seen, because the copy is made at that moment.
void VidudovuAccountApi::keep_accounts_per_principal() {
    replace(*state_, &State::per_principal, true);
}

std::vector<std::string> VidudovuAccountApi::persona_ids(std::string_view principal_id) const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> ids;
    // When accounts are kept per principal, asking about a principal not seen before creates its
    // account from the script; otherwise the id is ignored and the shared account's personas are
    // listed.
    for (const json::Value& persona : state_->account_of(std::string(principal_id)).personas) {
        ids.push_back(text_member(persona, "personaId"));
    }
    return ids;
}

std::vector<std::string> VidudovuAccountApi::bodies() const {
    return snapshot(*state_, &State::bodies);
}

std::size_t VidudovuAccountApi::requests() const {
    return snapshot(*state_, &State::requests);
}

} // namespace corvanthel::testing
