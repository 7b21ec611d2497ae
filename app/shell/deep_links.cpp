/*
 * Routes links and the arguments of later launches into pending records that the page claims
 * afterwards. deliver_deep_links picks the kind of link, and the matching route stores the request
 * before focusing the window and emitting the event, so a page that reacts to the event finds
 * something to claim. The broker route differs in focusing first, because a repeated activation
 * should still bring the window forward. The claim functions at the end empty a record as they
 * read it. Access to a record can itself fail, so results are often nested: the outer layer says
 * whether the record could be reached, the inner one what was found there.
 */
#include "shell/deep_links.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <span>

#include "corvanthel/private_object/recipient_vault.hpp"

namespace corvanthel::app {

namespace {

constexpr std::string_view scheme_prefix = "corvanthel://";

// A failed focus ends the step without an event; whatever the caller stored beforehand stays
// pending.
std::expected<void, std::string> focus_then_emit(ShellHost& host) {
    if (auto focused = host.focus_main_window(); !focused) {
        return focused;
    }
    return host.emit_activation_event();
}

// A newer destination replaces one not yet claimed, unlike a web sign-in or a broker activation,
// where the one that waits is protected.
std::expected<void, std::string> deliver_destination(ShellServices services,
                                                     std::string destination) {
    auto stored = services.state.direct_navigation.with(
        [&](std::optional<std::string>& pending) { pending = std::move(destination); });
    if (!stored) {
        return std::unexpected(std::string("Direct navigation state is unavailable"));
    }
    return focus_then_emit(services.host);
}

std::expected<void, std::string> deliver_web_signin(ShellServices services,
                                                    const std::string& request_id) {
    // Read once, so that the older request's end and the new request's taking are judged by the
    // same instant.
    const rfc3339::Instant now = services.now();
    // The request that keeps this one out, if another waits and has not passed
    // its end: one that has can no longer be settled, and gives way.
    auto waiting = services.state.web_signin.with(
        [&](std::optional<std::string>& pending) -> std::optional<std::string> {
            // The same link opened again changes nothing in the records, not even the time it was
            // taken, but the window still comes forward and the event is sent again.
            if (pending == request_id) {
                return std::nullopt;
            }
            if (pending) {
                // web_signin_seen is entered while web_signin is still held. Code that needs both
                // at once should take them in this order, or two threads could each wait for the
                // other.
                auto ended = services.state.web_signin_seen.with(
                    [&](std::optional<SeenWebSigninEnvelope>& seen) {
                        return seen && seen->ended(*pending, now);
                    });
                // When the seen record is empty, belongs to a request that has not ended, or
                // cannot be reached, the older request counts as still waiting and the new one is
                // kept out.
                if (!ended.value_or(false)) {
                    return pending;
                }
            }
            pending = request_id;
            (void)services.state.web_signin_seen.with(
                [&](std::optional<SeenWebSigninEnvelope>& seen) {
                    seen = SeenWebSigninEnvelope::taken(request_id, now);
                });
            return std::nullopt;
        });
    if (!waiting) {
        return std::unexpected(std::string("Native web sign-in state is unavailable"));
    }
    // The outer layer was checked above; a value here is the id of the older request, which
    // remains pending itself.
    if (*waiting) {
        // The person opened this link and would otherwise see nothing: the page
        // is told which request waits, to be answered or cancelled first.
        (void)services.state.refused_web_signin.with(
            [&](std::optional<std::string>& refused) { refused = std::move(*waiting); });
        (void)focus_then_emit(services.host);
        return std::unexpected(
            std::string("Another native web sign-in request is already pending"));
    }
    return focus_then_emit(services.host);
}

} // namespace

std::expected<void, std::string> deliver_deep_links(ShellServices services,
                                                    const std::vector<std::string>& urls) {
    if (urls.size() != 1) {
        return std::unexpected(std::string("Corvanthel accepts exactly one protocol activation"));
    }
    const std::span<const std::string> url(urls);
    auto destination = direct_navigation_from_args(url);
    // An error from this parser is passed over like an empty result, and the next kind is tried.
    // The sign-in parser below is stricter: its error ends the routing with its own text, and only
    // an empty result leads on to the broker parser.
    if (destination && *destination) {
        return deliver_destination(services, std::move(**destination));
    }
    auto request_id = native_web_signin_from_args(url);
    if (!request_id) {
        return std::unexpected(request_id.error());
    }
    if (*request_id) {
        return deliver_web_signin(services, **request_id);
    }
    auto activation = BrokerActivation::parse(urls.front());
    if (!activation) {
        // Someone asked for this link: the window comes forward and the page
        // says it is not one we open, instead of nothing happening at all.
        (void)services.state.unknown_link.with([](bool& came) { came = true; });
        (void)focus_then_emit(services.host);
        return std::unexpected(std::string(unknown_link_refusal));
    }
    auto delivered = deliver_broker_activation(services, *activation);
    if (!delivered) {
        return std::unexpected(delivered.error());
    }
    return {};
}

// Gives AlreadyDelivered for a repeat, DeliveredNow once the activation is stored and announced,
// and otherwise a sentence saying which step failed.
std::expected<ActivationOutcome, std::string>
deliver_broker_activation(ShellServices services, const BrokerActivation& activation) {
    using Result = std::expected<ActivationOutcome, std::string>;
    auto fail = [](std::string text) { return Result(std::unexpected(std::move(text))); };
    // The replay lock stays held across focusing, storing and emitting, so two
    // deliveries of one activation cannot both count as new.
    auto outcome =
        services.state.foreground_replay.with([&](BrokerActivationReplayWindow& replay) -> Result {
            const bool seen = replay.disposition("foreground_" + activation.request_id(),
                                                 activation.request_id());
            if (auto focused = services.host.focus_main_window(); !focused) {
                return fail(focused.error());
            }
            // Tested after focusing, so a repeat brings the window forward but neither stores nor
            // emits again.
            if (seen) {
                return ActivationOutcome::AlreadyDelivered;
            }
            // The result has three cases: no value when the record cannot be reached, false when
            // another request's activation occupies it, and true when this one was stored. An
            // activation with the same request id is overwritten.
            auto stored = services.state.broker_activation.with(
                [&](std::optional<BrokerActivation>& pending) {
                    if (pending && pending->request_id() != activation.request_id()) {
                        return false;
                    }
                    pending = activation;
                    return true;
                });
            if (!stored) {
                return fail("Corvanthel pending activation state is unavailable");
            }
            if (!*stored) {
                return fail("Another Lantrove broker activation is already pending");
            }
            if (auto emitted = services.host.emit_activation_event(); !emitted) {
                return fail(emitted.error());
            }
            return ActivationOutcome::DeliveredNow;
        });
    if (!outcome) {
        return fail("Corvanthel activation replay state is unavailable");
    }
    return *outcome;
}

// The file and the links are handled independently, so one launch can deliver both. Only a launch
// with neither comes down to a plain focus.
void handle_secondary_instance(ShellServices services, const std::vector<std::string>& arguments) {
    std::optional<std::filesystem::path> kept;
    bool candidate_seen = false;
    for (const auto& entry : arguments) {
        if (!private_object::has_carrier_extension(entry)) {
            continue;
        }
        // Two carrier files are ambiguous, so neither is taken: after a valid first file, a second
        // one clears it and ends the search. An invalid first file also ends the search, even if a
        // valid one follows.
        if (candidate_seen) {
            kept.reset();
            break;
        }
        candidate_seen = true;
        auto path = private_object::validate_carrier_path(entry);
        if (!path) {
            break;
        }
        kept = std::move(*path);
    }
    std::vector<std::string> links;
    std::ranges::copy_if(arguments, std::back_inserter(links),
                         [](const std::string& entry) { return entry.starts_with(scheme_prefix); });
    // The event is sent here even when focusing fails, since both results are dropped. With links
    // but no file, focusing is left to the link routes.
    if (kept) {
        (void)services.state.private_object_file.with(
            [&](std::optional<std::filesystem::path>& pending) { pending = std::move(kept); });
        (void)services.host.focus_main_window();
        (void)services.host.emit_activation_event();
    } else if (links.empty()) {
        (void)services.host.focus_main_window();
    }
    // A link the broker agent starts a later launch with would otherwise be lost
    // while the application runs; each goes through the open-link route.
    for (const auto& link : links) {
        // Links go one at a time because deliver_deep_links refuses a list of any other length.
        // Two links therefore make two calls, in argument order, and a refused first link does not
        // stop the second.
        auto delivered = deliver_deep_links(services, {link});
        // The refusal is recognised by its text, so the route and this test must share the same
        // constant. Other failures are dropped silently.
        if (!delivered && delivered.error() == unknown_link_refusal) {
            (void)std::fwrite(unknown_link_line.data(), 1, unknown_link_line.size(), stderr);
        }
    }
}

// Reading and clearing happen in one step inside the record, so two claims cannot both receive the
// same destination. An empty result means nothing was pending; an error means the record could not
// be reached.
std::expected<std::optional<std::string>, std::string>
claim_direct_navigation(PendingDirectNavigation& record) {
    auto taken = record.with(
        [](std::optional<std::string>& pending) { return std::exchange(pending, std::nullopt); });
    if (!taken) {
        return std::unexpected(std::string("Direct navigation state is unavailable"));
    }
    return std::move(*taken);
}

std::expected<std::optional<std::string>, std::string>
claim_refused_web_signin(PendingRefusedWebSignin& record) {
    auto taken = record.with(
        [](std::optional<std::string>& waiting) { return std::exchange(waiting, std::nullopt); });
    if (!taken) {
        return std::unexpected(std::string("Refused web sign-in state is unavailable"));
    }
    return std::move(*taken);
}

std::expected<bool, std::string> claim_unknown_link(PendingUnknownLink& record) {
    // This is a flag, not a count: three unknown links before a claim give one true, and the next
    // claim gives false.
    auto taken = record.with([](bool& came) { return std::exchange(came, false); });
    if (!taken) {
        return std::unexpected(std::string("Unknown link state is unavailable"));
    }
    return *taken;
}

} // namespace corvanthel::app
