#include "commands/web_signin/web_signin_commands.hpp"

#include <optional>
#include <utility>

#include "commands/shared/passing_answers.hpp"
#include "corvanthel/actor_hub/web_signin.hpp"
#include "corvanthel/linked_session/linked_session.hpp"

namespace corvanthel::app {

namespace {

std::unexpected<std::string> signin_failed(std::string_view message) {
    return std::unexpected(std::string(message));
}

std::string signin_intent_mismatch() {
    return error_text(DesktopCoreError(DesktopCoreError::Kind::InvalidSigningIntent));
}

// The pending identifier, copied under the record's lock.
SessionResult<std::optional<std::string>> pending_copy(PendingNativeWebSignin& pending) {
    auto copied = pending.with([](std::optional<std::string>& id) { return id; });
    if (!copied) {
        return signin_failed(web_signin_state_unavailable);
    }
    return std::move(*copied);
}

// Clears the record only while it still names `request_id`; whether it did.
SessionResult<bool> clear_if_still(PendingNativeWebSignin& pending, const std::string& request_id) {
    auto cleared = pending.with([&](std::optional<std::string>& id) {
        if (id != request_id) {
            return false;
        }
        id.reset();
        return true;
    });
    if (!cleared) {
        return signin_failed(web_signin_state_unavailable);
    }
    return *cleared;
}

// GET the envelope and check it for this request of the installed realm. A
// request that can never be approved is forgotten as the page is told, so that
// it does not keep the next link out: vidudovu answers that it is not there,
// or its envelope fails a check (cancelled at the website, another realm, an
// origin or callback it may not name, expired), or what it answered cannot be
// read as one. One that vidudovu did not
// answer about (the exchange's passing failures), or that it would not show
// to this computer's session, stays for a retry.
SessionResult<NativeWebSigninEnvelope> fetched_and_checked(PendingNativeWebSignin& pending,
                                                           const WebSigninSources& sources,
                                                           const std::string& request_id) {
    const auto forgotten = [&](std::string_view message) -> std::unexpected<std::string> {
        if (auto cleared = clear_if_still(pending, request_id); !cleared) {
            return std::unexpected(std::move(cleared.error()));
        }
        return signin_failed(message);
    };
    auto answer = native_web_signin_response(sources.exchange, request_id, std::nullopt,
                                             WebSigninMethod::Get);
    if (!answer) {
        // Vidudovu answered, but nothing can be shown from it: kept, the
        // request would hold the next link out with nothing to press.
        if (answer.error() == web_signin_answer_invalid ||
            answer.error() == web_signin_answer_too_large) {
            return forgotten(answer.error());
        }
        return std::unexpected(std::move(answer.error()));
    }
    if (answer->status == 401 || answer->status == 403) {
        return std::unexpected(web_signin_session_refused(answer->status));
    }
    if (answer->status != 200) {
        return forgotten(web_signin_unavailable);
    }
    auto envelope = read_native_web_signin_envelope(answer->body);
    if (!envelope || answer->repeated_members) {
        return forgotten(web_signin_presentation_invalid);
    }
    if (auto checked =
            validate_native_web_signin_envelope(*envelope, request_id, answer->actor_realm);
        !checked) {
        return forgotten(checked.error());
    }
    return std::move(*envelope);
}

// A 200 answer whose contract, requestId and state are the expected strings.
bool acknowledged(const NativeWebSigninAnswer& answer, std::string_view contract,
                  const std::string& request_id, std::string_view state) {
    const auto text = [&](std::string_view name) -> std::optional<std::string> {
        const json::Value* member = json::member(answer.body, name);
        if (member == nullptr || !member->is_string()) {
            return std::nullopt;
        }
        return member->get<std::string>();
    };
    return answer.status == 200 && !answer.repeated_members && answer.body.is_object() &&
           text("contract") == contract && text("requestId") == request_id &&
           text("state") == state;
}

json::OrderedValue decided(const std::string& request_id, std::string_view state) {
    return json::OrderedValue{{"requestId", request_id}, {"state", std::string(state)}};
}

// The scope the hub issued covers what the user was shown: the same request,
// digest, origin and code (the digest covers the rest).
bool scope_shows_request(const NativeWebSigninScope& scope, const NativeWebSigninRequest& shown) {
    return scope.request_id == shown.request_id && scope.request_digest == shown.request_digest &&
           scope.target_origin == shown.target_origin && scope.display_code == shown.display_code;
}

// Issue, sign as the guarded step, consume and verify: the approval's members
// without its signature.
SessionResult<json::Value> approval_at_hub(CommandContext& context,
                                           const NativeWebSigninEnvelope& envelope,
                                           const WebSigninSources& sources) {
    auto client = sources.client();
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    auto issued = client->issue_web_signin_intent(envelope.actor_intent);
    if (!issued) {
        return std::unexpected(error_text(issued.error()));
    }
    if (!scope_shows_request(issued->scope, envelope.request)) {
        return std::unexpected(signin_intent_mismatch());
    }
    std::optional<LantroveSigningResult> result;
    auto signed_step = run_guarded_step(
        context,
        [&]() -> std::expected<void, std::string> {
            auto made = sources.sign_web_intent(*client, issued->intent);
            if (!made) {
                return std::unexpected(std::move(made.error()));
            }
            result = std::move(*made);
            return {};
        },
        web_signin_task_failed);
    if (!signed_step) {
        return std::unexpected(std::move(signed_step.error()));
    }
    auto keys = sources.trusted_actor_keys();
    if (!keys) {
        return std::unexpected(std::move(keys.error()));
    }
    auto approval = client->consume_web_signin_intent(*result);
    if (!approval) {
        return std::unexpected(error_text(approval.error()));
    }
    if (auto valid = validate_native_web_signin_approval(*approval, issued->scope, issued->intent,
                                                         client->context(), *keys);
        !valid) {
        return std::unexpected(error_text(valid.error()));
    }
    auto unsigned_members = json::parse(native_web_signin_approval_signing_text(*approval));
    if (!unsigned_members) {
        return std::unexpected(error_text(
            DesktopCoreError::invalid_actor_hub_contract(unsigned_members.error().message)));
    }
    return std::move(*unsigned_members);
}

} // namespace

std::string web_signin_session_refused(std::uint16_t status) {
    return "Vidudovu did not accept this computer's session (" + http_status_display(status) +
           "); the request is kept.";
}

CommandOutcome pending_native_web_signin(PendingNativeWebSignin& pending,
                                         const WebSigninSources& sources) {
    auto id = pending_copy(pending);
    if (!id) {
        return std::unexpected(std::move(id.error()));
    }
    if (!*id) {
        return nullptr;
    }
    auto envelope = fetched_and_checked(pending, sources, **id);
    if (!envelope) {
        return std::unexpected(std::move(envelope.error()));
    }
    if (envelope->state == "pending") {
        return native_web_signin_presentation(envelope->request);
    }
    // Settled elsewhere: forget it, unless another request took its place.
    if (auto cleared = clear_if_still(pending, **id); !cleared) {
        return std::unexpected(std::move(cleared.error()));
    }
    return nullptr;
}

CommandOutcome approve_native_web_signin(CommandContext& context, const std::string& request_id,
                                         const WebSigninSources& sources) {
    auto id = pending_copy(context.state.web_signin);
    if (!id) {
        return std::unexpected(std::move(id.error()));
    }
    if (*id != request_id) {
        return signin_failed(web_signin_approval_not_pending);
    }
    auto envelope = fetched_and_checked(context.state.web_signin, sources, request_id);
    if (!envelope) {
        return std::unexpected(std::move(envelope.error()));
    }
    if (envelope->state == "pending") {
        auto approval = approval_at_hub(context, *envelope, sources);
        if (!approval) {
            return std::unexpected(std::move(approval.error()));
        }
        auto answer = native_web_signin_response(
            sources.exchange, request_id, json::Value{{"webSigninApproval", std::move(*approval)}},
            WebSigninMethod::Post);
        if (!answer) {
            return std::unexpected(std::move(answer.error()));
        }
        if (!acknowledged(*answer, web_signin_approval_result_contract, request_id, "approved")) {
            return signin_failed(web_signin_approval_refused);
        }
    }
    auto cleared = clear_if_still(context.state.web_signin, request_id);
    if (!cleared) {
        return std::unexpected(std::move(cleared.error()));
    }
    if (!*cleared) {
        return signin_failed(web_signin_changed_during_approval);
    }
    return decided(request_id, "approved");
}

CommandOutcome reject_native_web_signin(PendingNativeWebSignin& pending,
                                        const std::string& request_id,
                                        const WebSigninSources& sources) {
    auto id = pending_copy(pending);
    if (!id) {
        return std::unexpected(std::move(id.error()));
    }
    if (*id != request_id) {
        return signin_failed(web_signin_rejection_not_pending);
    }
    auto answer = native_web_signin_response(sources.exchange, request_id, std::nullopt,
                                             WebSigninMethod::Delete);
    if (!answer) {
        return std::unexpected(std::move(answer.error()));
    }
    if (!acknowledged(*answer, web_signin_cancellation_contract, request_id, "cancelled")) {
        return signin_failed(web_signin_cancellation_refused);
    }
    auto cleared = clear_if_still(pending, request_id);
    if (!cleared) {
        return std::unexpected(std::move(cleared.error()));
    }
    if (!*cleared) {
        return signin_failed(web_signin_changed_during_rejection);
    }
    return decided(request_id, "cancelled");
}

void bind_web_signin_commands(CommandBindings& bindings, WebSigninCommandSources shared) {
    bindings.bind("pending_native_web_signin",
                  [shared](CommandContext& context, const CommandArguments&) {
                      return pending_native_web_signin(context.state.web_signin, *shared());
                  });
    bindings.bind("approve_native_web_signin", [shared](CommandContext& context,
                                                        const CommandArguments& arguments) {
        return approve_native_web_signin(context, arguments.text("requestId"), *shared());
    });
    bindings.bind("reject_native_web_signin",
                  [shared](CommandContext& context, const CommandArguments& arguments) {
                      return reject_native_web_signin(context.state.web_signin,
                                                      arguments.text("requestId"), *shared());
                  });
}

} // namespace corvanthel::app
