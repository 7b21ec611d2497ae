#include "commands/session/account_commands.hpp"

#include "commands/session/persona_commands.hpp"
#include "commands/session/remote_enrollment_commands.hpp"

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
    auto opener = std::make_shared<const platform::UrlOpener>(std::move(hooks.opener));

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
                  [sources, opener](CommandContext&, const CommandArguments&) -> CommandOutcome {
                      return null_outcome(
                          open_desktop_sign_in_method_management(*sources, *opener));
                  });
    bindings.bind("open_phone_enrollment",
                  [sources, opener](CommandContext&, const CommandArguments&) -> CommandOutcome {
                      return null_outcome(open_phone_enrollment(*sources, *opener));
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
    bindings.bind("cancel_remote_device_enrollment",
                  [enrollments](CommandContext&, const CommandArguments&) -> CommandOutcome {
                      cancel_remote_device_enrollment(*enrollments);
                      return json::Value(nullptr);
                  });
    bindings.bind("link_existing_actor_account",
                  [sources, opener, limit = hooks.link_limit](
                      CommandContext&, const CommandArguments&) -> CommandOutcome {
                      return status_outcome(link_existing_actor_account(*sources, *opener, limit));
                  });
}

} // namespace corvanthel::app
