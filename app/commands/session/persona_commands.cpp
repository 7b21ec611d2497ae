/*
 * Runs each persona and sign-in command as a short chain that stops at the first failing step and
 * hands that step's error text back. The persona commands build an account client and make one
 * library call with it. The two browser commands both fetch a fresh hand-off URL and open it, and
 * the phone one rewrites the URL in between. Removing a sign-in method takes two calls that share
 * the MethodRemovalHost: the review must come first, since confirming and cancelling work from
 * that object alone.
 */
#include "commands/session/persona_commands.hpp"

#include "corvanthel/foundation/form_urlencoded.hpp"
#include "corvanthel/gateway_enrollment/browser_authorization.hpp"

namespace corvanthel::app {

namespace {

// The hand-off page's URL, checked by the account client.
SessionResult<Url> handoff_url(const SessionSources& sources) {
    auto client = vidudovu_account_client(sources);
    if (!client) {
        return std::unexpected(client.error());
    }
    auto handoff = client->begin_sign_in_method_management();
    if (!handoff) {
        return std::unexpected(error_text(handoff.error()));
    }
    // The page address arrives as text, so it is parsed before anything else uses it. A malformed
    // one ends here as error text and no browser is started.
    auto url = Url::parse(handoff->url);
    if (!url) {
        return std::unexpected(std::string(message(url.error())));
    }
    return std::move(*url);
}

// Success means only that open_system_browser reported no error; whether the page loads or the
// user finishes there is not known here.
SessionResult<void> open_in_browser(const Url& url, const platform::UrlOpener& opener) {
    if (auto opened = open_system_browser(url, opener); !opened) {
        return std::unexpected(error_text(opened.error()));
    }
    return {};
}

} // namespace

SessionResult<DesktopPersonaPresentation>
desktop_persona_presentation(const SessionSources& sources) {
    auto client = vidudovu_account_client(sources);
    if (!client) {
        return std::unexpected(client.error());
    }
    // The corvanthel:: qualifier names the library function that takes a client, not this function
    // of the same name that takes the sources.
    return as_session_result(corvanthel::desktop_persona_presentation(*client));
}

SessionResult<DesktopPersonaResult> activate_desktop_persona(const SessionSources& sources,
                                                             std::string_view display_name,
                                                             std::string_view source) {
    auto client = vidudovu_account_client(sources);
    if (!client) {
        return std::unexpected(client.error());
    }
    return as_session_result(corvanthel::activate_desktop_persona(*client, display_name, source));
}

SessionResult<DesktopPersonaResult> select_desktop_persona(const SessionSources& sources,
                                                           std::string_view persona_id) {
    auto client = vidudovu_account_client(sources);
    if (!client) {
        return std::unexpected(client.error());
    }
    return as_session_result(corvanthel::select_desktop_persona(*client, persona_id));
}

SessionResult<DesktopSignInMethods> desktop_sign_in_methods(const SessionSources& sources) {
    auto client = vidudovu_account_client(sources);
    if (!client) {
        return std::unexpected(client.error());
    }
    return as_session_result(corvanthel::desktop_sign_in_methods(*client));
}

SessionResult<std::string> review_desktop_sign_in_method_removal(const SessionSources& sources,
                                                                 MethodRemovalHost& removals,
                                                                 std::string_view method) {
    // Every input is gathered before the slot is touched, so a failure here
    // leaves a pending removal as it was.
    LocalApplicationIdentity local;
    auto identity = verified_local_identity(sources, local);
    if (!identity) {
        return std::unexpected(identity.error());
    }
    auto session = linked_session(sources);
    if (!session) {
        return std::unexpected(session.error());
    }
    auto vidudovu = configured_url(sources, vidudovu_selector);
    if (!vidudovu) {
        return std::unexpected(vidudovu.error());
    }
    auto realm = configured_actor_realm(sources);
    if (!realm) {
        return std::unexpected(realm.error());
    }
    // The four gathered values are moved into the request, so none of them may be read after this
    // call.
    return review_sign_in_method_removal(removals,
                                         {.vidudovu_origin = std::move(*vidudovu),
                                          .actor_realm = std::move(*realm),
                                          .session = std::move(*session),
                                          .identity = std::move(*identity),
                                          .store = sources.store(),
                                          .trust = sources.trust()},
                                         method);
}

SessionResult<void> confirm_desktop_sign_in_method_removal(MethodRemovalHost& removals,
                                                           std::string_view method) {
    // Without SessionSources, this command does not reread the configured URL, the realm or the
    // linked session; the review settled those.
    return confirm_sign_in_method_removal(removals, method);
}

void cancel_desktop_sign_in_method_removal(MethodRemovalHost& removals) {
    removals.cancel();
}

SessionResult<void> open_desktop_sign_in_method_management(const SessionSources& sources,
                                                           const platform::UrlOpener& opener) {
    // Asks for a new hand-off on every call, because the page is one-time and an earlier URL must
    // not be reused.
    auto url = handoff_url(sources);
    if (!url) {
        return std::unexpected(url.error());
    }
    return open_in_browser(*url, opener);
}

SessionResult<void> open_phone_enrollment(const SessionSources& sources,
                                          const platform::UrlOpener& opener) {
    auto handoff = handoff_url(sources);
    if (!handoff) {
        return std::unexpected(handoff.error());
    }
    auto url = phone_enrollment_url(*handoff);
    if (!url) {
        return std::unexpected(url.error());
    }
    return open_in_browser(*url, opener);
}

// Splits off the fragment, adds the pair to the query, then puts the fragment back. For example
// "/m?t=1#x" becomes "/m?t=1&destination=device-enrollment#x".
SessionResult<Url> phone_enrollment_url(const Url& handoff) {
    std::string href = handoff.href();
    std::string fragment;
    // The fragment has to come off first: text added after '#' would belong to the fragment and
    // not to the query. The cut keeps the '#' itself, so the piece can be appended again
    // unchanged.
    if (const auto mark = href.find('#'); mark != std::string::npos) {
        fragment = href.substr(mark);
        href.erase(mark);
    }
    const std::string& query = handoff.query().value_or("");
    // There are three cases: no query gets '?', a query with content gets '&', and an empty query
    // gets nothing because its '?' is already there, so "/m?" becomes
    // "/m?destination=device-enrollment".
    if (!handoff.has_query()) {
        href += '?';
    } else if (!query.empty()) {
        href += '&';
    }
    href += form_urlencode_pairs({{"destination", std::string(phone_enrollment_destination)}});
    auto url = Url::parse(href + fragment);
    if (!url) {
        return std::unexpected(std::string(message(url.error())));
    }
    return std::move(*url);
}

} // namespace corvanthel::app
