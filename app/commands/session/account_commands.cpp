#include "commands/session/account_commands.hpp"

#include "commands/session/persona_commands.hpp"
#include "commands/session/remote_enrollment_commands.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>

#include "corvanthel/foundation/unicode_text.hpp"
#include "shell/waiting_work.hpp"

namespace corvanthel::app {

namespace {

template <class T> CommandOutcome record_outcome(const SessionResult<T>& result) {
    if (!result) {
        return std::unexpected(result.error());
    }
    return body_outcome(result->body());
}

CommandOutcome review_outcome(const SessionResult<EnrollmentReview>& review) {
    if (!review) {
        return std::unexpected(review.error());
    }
    return body_outcome(review->body());
}

CommandOutcome status_outcome(const SessionResult<ConnectionStatus>& status) {
    if (!status) {
        return std::unexpected(status.error());
    }
    return connection_status_body(*status);
}

CommandOutcome null_outcome(const SessionResult<void>& result) {
    if (!result) {
        return std::unexpected(result.error());
    }
    return json::Value(nullptr);
}

// The browser link that is waiting, if any, so that a cancel of the setup can
// end it instead of leaving the gate locked until the request expires.
struct BrowserLinkWait {
    std::mutex mutex;
    std::stop_source current;
    // The sign-in link of a waiting link whose browser could not be opened,
    // for the person to open by hand.
    std::optional<std::string> to_copy;

    // Links waiting together share one source, renewed after a stop.
    std::stop_token start() {
        std::scoped_lock lock(mutex);
        if (current.stop_requested()) {
            current = std::stop_source();
        }
        return current.get_token();
    }
    void stop() {
        std::scoped_lock lock(mutex);
        current.request_stop();
    }
    void offer(const std::string& link) {
        std::scoped_lock lock(mutex);
        to_copy = link;
    }
    void withdraw(const std::string& link) {
        std::scoped_lock lock(mutex);
        if (to_copy == link) {
            to_copy.reset();
        }
    }
    std::optional<std::string> link_to_copy() {
        std::scoped_lock lock(mutex);
        return to_copy ? to_copy : page_to_copy;
    }

    // The sign-in method page of the last press of its button whose browser
    // could not be opened. Each press, and each browser link, starts a new
    // round, so a browser of an earlier press failing late leaves nothing.
    std::optional<std::string> page_to_copy;
    std::uint64_t page_round = 0;

    std::uint64_t renew_page() {
        std::scoped_lock lock(mutex);
        page_to_copy.reset();
        return ++page_round;
    }
    bool keep_page(std::uint64_t round, const std::string& link) {
        std::scoped_lock lock(mutex);
        if (round != page_round) {
            return false;
        }
        page_to_copy = link;
        return true;
    }
};

// Opens the sign-in method or device setup page of one press; a browser that
// cannot open it, at once or after its verdict, leaves it for the page to offer
// to copy, a late failure with the event that tells the page.
platform::UrlOpener page_left_to_copy(std::shared_ptr<BrowserLinkWait> waiting, ShellHost& host,
                                      std::shared_ptr<const platform::UrlOpener> opener) {
    const std::uint64_t round = waiting->renew_page();
    return [waiting = std::move(waiting), host = &host, opener = std::move(opener),
            round](std::string_view url,
                   platform::LateOpenFailure) -> std::expected<void, std::string> {
        const std::string link(url);
        auto opened = (*opener)(url, [waiting, host, round, link](const std::string&) {
            if (waiting->keep_page(round, link)) {
                (void)host->emit_activation_event();
            }
        });
        if (!opened) {
            (void)waiting->keep_page(round, link);
        }
        return opened;
    };
}

// One link's browser that could not be opened, at once or after its verdict:
// instead of ending, the link goes on waiting for the person to open its
// sign-in link by hand, and the page, told by the event, offers it to copy.
// Once the link has ended, a browser failing late changes nothing.
class LinkLeftToThePerson {
  public:
    LinkLeftToThePerson(std::shared_ptr<BrowserLinkWait> waiting, ShellHost& host)
        : state_(std::make_shared<State>(std::move(waiting), &host)) {}
    ~LinkLeftToThePerson() {
        std::scoped_lock lock(state_->mutex);
        state_->open = false;
        if (state_->offered) {
            state_->waiting->withdraw(*state_->offered);
        }
    }
    LinkLeftToThePerson(const LinkLeftToThePerson&) = delete;
    LinkLeftToThePerson& operator=(const LinkLeftToThePerson&) = delete;

    // The browser's own failure after its verdict is not passed on: it would
    // end the wait the person's own browser is still to answer.
    [[nodiscard]] platform::UrlOpener around(platform::UrlOpener opener) const {
        return [state = state_, opener = std::move(opener)](
                   std::string_view url,
                   platform::LateOpenFailure) -> std::expected<void, std::string> {
            const std::string link(url);
            auto opened = opener(url, [state, link](const std::string&) { leave(*state, link); });
            if (!opened) {
                leave(*state, link);
            }
            return {};
        };
    }

  private:
    struct State {
        State(std::shared_ptr<BrowserLinkWait> w, ShellHost* h) : waiting(std::move(w)), host(h) {}
        std::mutex mutex;
        bool open = true;
        std::optional<std::string> offered;
        std::shared_ptr<BrowserLinkWait> waiting;
        ShellHost* host;
    };

    static void leave(State& state, const std::string& link) {
        std::scoped_lock lock(state.mutex);
        if (!state.open) {
            return;
        }
        state.offered = link;
        state.waiting->offer(link);
        (void)state.host->emit_activation_event();
    }

    std::shared_ptr<State> state_;
};

// The page only shows the fixed refusal; the reason goes to the terminal, a
// browser's late failure too.
platform::UrlOpener reporting_opener(platform::UrlOpener opener) {
    return [opener = std::move(opener)](
               std::string_view url,
               platform::LateOpenFailure late) -> std::expected<void, std::string> {
        auto reported = [late = std::move(late)](const std::string& reason) {
            const std::string line =
                "Corvanthel's browser failed after it was opened: " + printable_line(reason) + "\n";
            std::fputs(line.c_str(), stderr);
            if (late) {
                late(reason);
            }
        };
        auto opened =
            opener ? opener(url, std::move(reported)) : std::unexpected(std::string("no opener"));
        if (!opened) {
            const std::string line = "Corvanthel could not open the link in a browser: " +
                                     printable_line(opened.error()) + "\n";
            std::fputs(line.c_str(), stderr);
        }
        return opened;
    };
}

// How the terminal names a waiting browser link: what it waits for and until when.
std::string browser_link_wait(std::chrono::milliseconds limit) {
    const std::time_t until = std::chrono::system_clock::to_time_t(
        std::chrono::system_clock::now() + std::chrono::ceil<std::chrono::seconds>(limit));
    char stamp[16] = "";
    std::tm parts{};
    if (::gmtime_r(&until, &parts) != nullptr) {
        (void)std::strftime(stamp, sizeof stamp, "%H:%M:%S", &parts);
    }
    return "the browser sign-in to come back (at most until " + std::string(stamp) + " UTC)";
}

} // namespace

CommandOutcome body_outcome(const std::expected<std::string, json::JsonError>& body) {
    if (!body) {
        return std::unexpected(
            error_text(DesktopCoreError::invalid_actor_hub_contract(body.error().message)));
    }
    auto value = json::parse_ordered(*body);
    if (!value) {
        return std::unexpected(
            error_text(DesktopCoreError::invalid_actor_hub_contract(value.error().message)));
    }
    return std::move(*value);
}

void bind_account_commands(CommandBindings& bindings,
                           std::shared_ptr<const SessionSources> sources) {
    bind_account_commands(bindings, std::move(sources), {});
}

void bind_account_commands(CommandBindings& bindings, std::shared_ptr<const SessionSources> sources,
                           AccountCommandHooks hooks) {
    auto opener =
        std::make_shared<const platform::UrlOpener>(reporting_opener(std::move(hooks.opener)));
    auto waiting = std::make_shared<BrowserLinkWait>();

    bindings.bind("desktop_persona_presentation",
                  [sources](CommandContext&, const CommandArguments&) -> CommandOutcome {
                      return record_outcome(desktop_persona_presentation(*sources));
                  });
    bindings.bind("activate_desktop_persona",
                  [sources](CommandContext&, const CommandArguments& arguments) -> CommandOutcome {
                      return record_outcome(
                          activate_desktop_persona(*sources, arguments.text("displayName"),
                                                   arguments.text("acceptedSuggestionSource")));
                  });
    bindings.bind("select_desktop_persona",
                  [sources](CommandContext&, const CommandArguments& arguments) -> CommandOutcome {
                      return record_outcome(
                          select_desktop_persona(*sources, arguments.text("personaId")));
                  });
    bindings.bind("desktop_sign_in_methods",
                  [sources](CommandContext&, const CommandArguments&) -> CommandOutcome {
                      return record_outcome(desktop_sign_in_methods(*sources));
                  });
    bindings.bind("open_desktop_sign_in_method_management",
                  [sources, opener, waiting](CommandContext& context,
                                             const CommandArguments&) -> CommandOutcome {
                      return null_outcome(open_desktop_sign_in_method_management(
                          *sources, page_left_to_copy(waiting, context.host, opener)));
                  });
    // The device setup page is left to copy the same way when no browser opens it.
    bindings.bind("open_phone_enrollment",
                  [sources, opener, waiting](CommandContext& context,
                                             const CommandArguments&) -> CommandOutcome {
                      return null_outcome(open_phone_enrollment(
                          *sources, page_left_to_copy(waiting, context.host, opener)));
                  });

    DeviceEnrollmentHost* enrollments = hooks.enrollments;
    bindings.bind("begin_remote_device_enrollment",
                  [sources, enrollments](CommandContext&,
                                         const CommandArguments& arguments) -> CommandOutcome {
                      return review_outcome(begin_remote_device_enrollment(
                          *sources, *enrollments, arguments.text("payload")));
                  });
    bindings.bind(
        "review_remote_device_enrollment",
        [sources, enrollments](CommandContext&, const CommandArguments&) -> CommandOutcome {
            return review_outcome(review_remote_device_enrollment(*sources, *enrollments));
        });
    bindings.bind("finish_remote_device_enrollment",
                  [sources, enrollments](CommandContext&,
                                         const CommandArguments& arguments) -> CommandOutcome {
                      return status_outcome(finish_remote_device_enrollment(
                          *sources, *enrollments, arguments.text("requestDigest")));
                  });
    // Cancelling the setup also ends a browser link that is still waiting.
    bindings.bind(
        "cancel_remote_device_enrollment",
        [enrollments, waiting](CommandContext&, const CommandArguments&) -> CommandOutcome {
            waiting->stop();
            cancel_remote_device_enrollment(*enrollments);
            return json::Value(nullptr);
        });
    bindings.bind("link_existing_actor_account",
                  [sources, opener, waiting, limit = hooks.link_limit](
                      CommandContext& context, const CommandArguments&) -> CommandOutcome {
                      // The gate offers only its own sign-in link.
                      (void)waiting->renew_page();
                      const WaitingWork waiting_for(browser_link_wait(limit));
                      const LinkLeftToThePerson left(waiting, context.host);
                      return status_outcome(link_existing_actor_account(
                          *sources, left.around(*opener), limit, waiting->start()));
                  });
    bindings.bind("browser_sign_in_link",
                  [waiting](CommandContext&, const CommandArguments&) -> CommandOutcome {
                      auto link = waiting->link_to_copy();
                      return link ? json::Value(*link) : json::Value(nullptr);
                  });
}

} // namespace corvanthel::app
