#include "commands/web_signin/web_signin_commands.hpp"

#include <algorithm>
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

// What one exchange left of the request it asked about, unless it is a 200
// answer for the caller to read.
struct Verdict {
    std::string why;
    bool ended = false;
};

// The one rule for which of vidudovu's answers end the pending request, the
// same for the fetch, the approval's delivery and the cancellation. It stays
// where nothing was answered of it (the exchange's passing failures, and its
// own before anything was sent), where vidudovu would not answer this
// computer's session (401, 403) or a proxy wants credentials (407), these
// judged by their status alone. It ends where vidudovu answered definitely
// with nothing to read of it: a status other than 200, or a body that is not
// one JSON value within its bound; kept, it would hold the next link out with
// nothing more to learn of it. A 200 answer is the caller's to read: an
// envelope that fails its check ends the request, an acknowledgement of
// something else keeps it (the next fetch shows what became of it). Whatever
// keeps it ends it once it has passed its end (HeldRequest::kept).
std::expected<NativeWebSigninAnswer, Verdict> judged(SessionResult<NativeWebSigninAnswer> answer) {
    if (!answer) {
        return std::unexpected(Verdict{std::move(answer.error()), false});
    }
    if (answer->status == 407) {
        return std::unexpected(Verdict{std::string(web_signin_proxy_refused), false});
    }
    if (web_signin_status_speaks_alone(answer->status)) {
        return std::unexpected(Verdict{web_signin_session_refused(answer->status), false});
    }
    if (!answer->unreadable.empty()) {
        return std::unexpected(Verdict{std::move(answer->unreadable), true});
    }
    if (answer->status != 200) {
        return std::unexpected(Verdict{std::string(web_signin_unavailable), true});
    }
    return std::move(*answer);
}

// An origin is named as vidudovu sent it only where it reads as it is: no
// blank, control or non-ASCII character that could make it look like another.
bool nameable_origin(std::string_view origin) {
    return !origin.empty() && origin.size() <= 512 &&
           std::ranges::all_of(origin, [](char c) { return c > ' ' && c < 0x7F; });
}

// The pending request one command works on, and what its failures leave of it.
class HeldRequest {
  public:
    HeldRequest(PendingState& state, const WebSigninSources& sources, const std::string& id)
        : state_(state), sources_(sources), id_(id) {}

    [[nodiscard]] rfc3339::Instant now() const {
        return sources_.now ? sources_.now() : current_instant();
    }

    // What the request's envelope says, for its end to be named and timed by,
    // kept only while it is still the pending one (a later link's record
    // stays). An expiry that cannot be read leaves the end where it was (the
    // envelope's check ends the request at once anyway).
    void seen(const NativeWebSigninEnvelope& envelope) {
        const auto expires = rfc3339::parse(envelope.request.expires_at);
        const rfc3339::Instant read_at = now();
        (void)state_.web_signin.with([&](std::optional<std::string>& id) {
            if (id != id_) {
                return;
            }
            (void)state_.web_signin_seen.with([&](std::optional<SeenWebSigninEnvelope>& last) {
                SeenWebSigninEnvelope seen = last && last->request_id == id_
                                                 ? std::move(*last)
                                                 : SeenWebSigninEnvelope::taken(id_, read_at);
                seen.target_origin = envelope.request.target_origin;
                if (expires) {
                    seen.ends_at = expires->instant;
                }
                last = std::move(seen);
            });
        });
    }

    // Clears the record only while it still names this request; whether it did.
    SessionResult<bool> clear() {
        auto cleared = state_.web_signin.with([&](std::optional<std::string>& id) {
            if (id != id_) {
                return false;
            }
            id.reset();
            return true;
        });
        if (!cleared) {
            return signin_failed(web_signin_state_unavailable);
        }
        (void)state_.web_signin_seen.with([&](std::optional<SeenWebSigninEnvelope>& last) {
            if (last && last->request_id == id_) {
                last.reset();
            }
        });
        return *cleared;
    }

    // Forgotten as the page is told, named by its origin where one was read.
    std::unexpected<std::string> ended(std::string_view why) {
        const auto last = last_seen();
        const std::string text = web_signin_ended(
            last && nameable_origin(last->target_origin) ? last->target_origin : "", id_, why);
        if (auto cleared = clear(); !cleared) {
            return std::unexpected(std::move(cleared.error()));
        }
        return std::unexpected(text);
    }

    // Kept for a retry, unless it has passed its end (the envelope last read
    // has expired, or none was read and its link came too long ago): then no
    // answer can settle it any more, and it makes way for the next link.
    std::unexpected<std::string> kept(std::string why) {
        const auto last = last_seen();
        if (last && last->ended(id_, now())) {
            return ended(web_signin_expired);
        }
        return std::unexpected(std::move(why));
    }

    std::unexpected<std::string> settled(Verdict verdict) {
        return verdict.ended ? ended(verdict.why) : kept(std::move(verdict.why));
    }

  private:
    [[nodiscard]] std::optional<SeenWebSigninEnvelope> last_seen() {
        auto copied = state_.web_signin_seen.with([&](std::optional<SeenWebSigninEnvelope>& last)
                                                      -> std::optional<SeenWebSigninEnvelope> {
            if (last && last->request_id == id_) {
                return last;
            }
            return std::nullopt;
        });
        return copied ? std::move(*copied) : std::nullopt;
    }

    PendingState& state_;
    const WebSigninSources& sources_;
    const std::string& id_;
};

// GET the envelope and check it for this request of the installed realm. A
// request that can never be approved ends as the page is told: vidudovu
// answered that it is not there or with nothing to read (judged), or its
// envelope fails a check (cancelled at the website, another realm, an origin
// or callback it may not name, expired).
SessionResult<NativeWebSigninEnvelope> fetched_and_checked(HeldRequest& held,
                                                           const WebSigninSources& sources,
                                                           const std::string& request_id) {
    auto answer = judged(native_web_signin_response(sources.exchange, request_id, std::nullopt,
                                                    WebSigninMethod::Get));
    if (!answer) {
        return held.settled(std::move(answer.error()));
    }
    auto envelope = read_native_web_signin_envelope(answer->body);
    if (!envelope || answer->repeated_members) {
        return held.ended(web_signin_presentation_invalid);
    }
    held.seen(*envelope);
    if (auto checked = validate_native_web_signin_envelope(*envelope, request_id,
                                                           answer->actor_realm, held.now());
        !checked) {
        return held.ended(checked.error());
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

std::string web_signin_ended(std::string_view origin, std::string_view request_id,
                             std::string_view why) {
    std::string text = "The web sign-in request ";
    if (origin.empty()) {
        text += request_id;
    } else {
        text += "for ";
        text += origin;
    }
    text += " can no longer be answered: ";
    text += why;
    return text;
}

CommandOutcome pending_native_web_signin(PendingState& state, const WebSigninSources& sources) {
    auto id = pending_copy(state.web_signin);
    if (!id) {
        return std::unexpected(std::move(id.error()));
    }
    if (!*id) {
        return nullptr;
    }
    HeldRequest held(state, sources, **id);
    auto envelope = fetched_and_checked(held, sources, **id);
    if (!envelope) {
        return std::unexpected(std::move(envelope.error()));
    }
    if (envelope->state == "pending") {
        return native_web_signin_presentation(envelope->request);
    }
    // Settled elsewhere: forget it, unless another request took its place.
    if (auto cleared = held.clear(); !cleared) {
        return std::unexpected(std::move(cleared.error()));
    }
    return nullptr;
}

CommandOutcome held_native_web_signin(PendingState& state) {
    auto id = pending_copy(state.web_signin);
    if (!id) {
        return std::unexpected(std::move(id.error()));
    }
    return *id ? json::Value(**id) : json::Value(nullptr);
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
    HeldRequest held(context.state, sources, request_id);
    auto envelope = fetched_and_checked(held, sources, request_id);
    if (!envelope) {
        return std::unexpected(std::move(envelope.error()));
    }
    if (envelope->state == "pending") {
        auto approval = approval_at_hub(context, *envelope, sources);
        if (!approval) {
            return std::unexpected(std::move(approval.error()));
        }
        auto answer = judged(native_web_signin_response(
            sources.exchange, request_id, json::Value{{"webSigninApproval", std::move(*approval)}},
            WebSigninMethod::Post));
        if (!answer) {
            return held.settled(std::move(answer.error()));
        }
        if (!acknowledged(*answer, web_signin_approval_result_contract, request_id, "approved")) {
            return held.kept(std::string(web_signin_approval_refused));
        }
    }
    auto cleared = held.clear();
    if (!cleared) {
        return std::unexpected(std::move(cleared.error()));
    }
    if (!*cleared) {
        return signin_failed(web_signin_changed_during_approval);
    }
    return decided(request_id, "approved");
}

CommandOutcome reject_native_web_signin(PendingState& state, const std::string& request_id,
                                        const WebSigninSources& sources) {
    auto id = pending_copy(state.web_signin);
    if (!id) {
        return std::unexpected(std::move(id.error()));
    }
    if (*id != request_id) {
        return signin_failed(web_signin_rejection_not_pending);
    }
    HeldRequest held(state, sources, request_id);
    auto answer = judged(native_web_signin_response(sources.exchange, request_id, std::nullopt,
                                                    WebSigninMethod::Delete));
    if (!answer) {
        return held.settled(std::move(answer.error()));
    }
    if (!acknowledged(*answer, web_signin_cancellation_contract, request_id, "cancelled")) {
        return held.kept(std::string(web_signin_cancellation_refused));
    }
    auto cleared = held.clear();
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
                      return pending_native_web_signin(context.state, *shared());
                  });
    bindings.bind("held_native_web_signin", [](CommandContext& context, const CommandArguments&) {
        return held_native_web_signin(context.state);
    });
    bindings.bind("approve_native_web_signin", [shared](CommandContext& context,
                                                        const CommandArguments& arguments) {
        return approve_native_web_signin(context, arguments.text("requestId"), *shared());
    });
    bindings.bind("reject_native_web_signin", [shared](CommandContext& context,
                                                       const CommandArguments& arguments) {
        return reject_native_web_signin(context.state, arguments.text("requestId"), *shared());
    });
}

} // namespace corvanthel::app
