/*
 * Runs the enrollment of a presence key, from the stored session to the committed receipt.
 * enroll_from_store loads the credential, the installation key and the selected account, and packs
 * a test of whether they still hold into a callback. enroll_with does the exchange: it gets a
 * descriptor from the account service client, asks the server for a challenge, has the client
 * prepare a proof, posts the completion and commits the receipt. The callback runs between these
 * steps, so a session that changes midway stops the flow. VidudovuEnrollmentExchange holds the
 * token and HTTP client for the two posts.
 */
#include "corvanthel/presence_flows/presence_enrollment.hpp"

#include <optional>
#include <utility>

#include "corvanthel/actor_hub/session_bearer.hpp"
#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/validators.hpp"
#include "corvanthel/linked_session/native_routing.hpp"
#include "corvanthel/linked_session/session_credential.hpp"

namespace corvanthel::presence_enrollment {

namespace {

using Kind = DesktopCoreError::Kind;
using Result = std::expected<void, DesktopCoreError>;

// enroll_with refuses a session of any other application id, even one that agrees with its
// installation key and caller.
constexpr std::string_view own_application_id = "com.tessiverde.desktop.corvanthel";

DesktopCoreError send_failed(const DesktopCoreError& error) {
    // The transport's own failure stays; a refused request is vidudovu's to refuse.
    return error.kind() == Kind::ActorHubRequestFailed ? error : invalid();
}

} // namespace

// The status is judged before the body is read, so an error answer's body is not parsed. A 2xx
// answer with an empty body still fails, as empty text is not JSON.
std::expected<json::Value, DesktopCoreError> response_json(HttpResponse response) {
    if (response.status() < 200 || response.status() > 299) {
        return std::unexpected(invalid());
    }
    auto bytes = bounded_response_bytes(std::move(response), answer_limit);
    if (!bytes) {
        return std::unexpected(send_failed(bytes.error()));
    }
    auto value =
        json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    // Wiping comes before the test of the parse result, so the raw bytes are cleared on failure
    // too. It has to follow the parse, which reads from this buffer.
    crypto::wipe(*bytes);
    if (!value) {
        return std::unexpected(invalid());
    }
    return std::move(*value);
}

std::string challenge_request_body(std::string_view presence_public_key) {
    const json::Value body = {{"contractFamily", challenge_request_family},
                              {"contractVersion", "1"},
                              {"presencePublicKey", presence_public_key},
                              {"provider", presence_provider}};
    // A json::Value keeps its members in name order, the order this body is sent in.
    return json::write_compact(body).value_or(std::string());
}

// The family name decides between the two answers. Only a string equal to the receipt's family
// selects the receipt; a missing or non-string family, or an answer that is no object, goes to the
// challenge reader and is refused there. Once the family names a receipt, a decoding failure is
// final and the challenge reader is not tried.
std::expected<ChallengeAnswer, DesktopCoreError> read_challenge_answer(const json::Value& answer) {
    const json::Value* family =
        answer.is_object() ? json::member(answer, "contractFamily") : nullptr;
    if (family != nullptr && family->is_string() &&
        family->get_ref<const std::string&>() == receipt_contract_family) {
        LantroveHostPresenceEnrollmentReceipt receipt;
        if (!decode_json(answer, receipt)) {
            return std::unexpected(invalid());
        }
        return receipt;
    }
    auto challenge = read_challenge(answer);
    if (!challenge) {
        return std::unexpected(invalid());
    }
    return std::move(*challenge);
}

// The token is copied into a buffer owned by the exchange, so the caller's view need not outlive
// this call.
std::expected<VidudovuEnrollmentExchange, DesktopCoreError>
VidudovuEnrollmentExchange::open(const Url& vidudovu_base, std::string_view access_token,
                                 const TrustRoots& trust, std::chrono::milliseconds time_limit) {
    auto http =
        HttpClientBuilder(time_limit).trust_roots(trust).service_base(vidudovu_base).build();
    if (!http) {
        return std::unexpected(http.error());
    }
    return VidudovuEnrollmentExchange(vidudovu_base, crypto::SecureBuffer(access_token),
                                      std::move(*http));
}

std::expected<json::Value, DesktopCoreError>
VidudovuEnrollmentExchange::post(std::string_view path, std::string body) const {
    // The path is resolved against the base address. validate_origin has limited that base to a
    // bare origin, so no path of its own can get mixed in.
    auto url = Url::parse(path, &base_);
    if (!url) {
        return std::unexpected(invalid());
    }
    HttpRequest request{
        .method = "POST",
        .url = std::move(*url),
        .headers = {{"authorization", "Bearer ", true}, {"content-type", "application/json"}},
        .body = std::move(body)};
    // The token joins the header only just before sending. The header is wiped right after the
    // send and before the result is looked at, so a failed request clears it as well.
    request.headers[0].value.append(token_.view());
    auto response = http_.send(request);
    crypto::wipe(request.headers[0].value);
    if (!response) {
        return std::unexpected(send_failed(response.error()));
    }
    return response_json(std::move(*response));
}

std::expected<ChallengeAnswer, DesktopCoreError>
VidudovuEnrollmentExchange::request_challenge(std::string_view presence_public_key) const {
    auto answer = post(challenge_path, challenge_request_body(presence_public_key));
    if (!answer) {
        return std::unexpected(answer.error());
    }
    return read_challenge_answer(*answer);
}

// Unlike request_challenge, this accepts nothing but a receipt; a second challenge fails to decode
// and ends the enrollment. The values in the receipt are left to check_receipt.
std::expected<LantroveHostPresenceEnrollmentReceipt, DesktopCoreError>
VidudovuEnrollmentExchange::complete(const Completion& completion) const {
    auto answer = post(completion_path, write_completion(completion));
    if (!answer) {
        return std::unexpected(answer.error());
    }
    LantroveHostPresenceEnrollmentReceipt receipt;
    if (!decode_json(*answer, receipt)) {
        return std::unexpected(invalid());
    }
    return receipt;
}

// A receipt that arrives in place of a challenge must be marked idempotent, since no completion
// was sent that could have created the enrollment. After a completion either value is accepted.
// The digest ties the receipt to the key in the descriptor, so a receipt for another key is
// refused.
Result check_receipt(const LantroveHostPresenceEnrollmentReceipt& receipt,
                     const LantroveHostPresenceEnrollmentDescriptor& descriptor,
                     bool from_challenge) {
    if ((from_challenge && !receipt.idempotent) ||
        receipt.contract_family != receipt_contract_family || receipt.contract_version != "1" ||
        receipt.provider != presence_provider ||
        receipt.assurance_class != "desktop_account_service_local_user_presence" ||
        receipt.state != "enrolled" || !receipt.session_refresh_required ||
        receipt.public_key_digest != digest(descriptor.enrollment.public_key)) {
        return std::unexpected(invalid());
    }
    return {};
}

Result enroll_with(const VidudovuTarget& vidudovu, const DesktopLinkedSession& session,
                   const DeviceAccountClient& client,
                   const DesktopLantroveGatewayEnrollment& installation,
                   std::string_view access_token, std::string_view actor_realm,
                   const StillCurrent& still_current, bool fresh_identity_candidate) {
    // The origin and the token are checked ahead of the first client call, so a bad target fails
    // before a descriptor is requested or the token is sent.
    if (auto origin = validate_origin(vidudovu.base); !origin) {
        return origin;
    }
    if (auto token = validate_access_token(access_token); !token) {
        return token;
    }
    auto caller = client.describe_caller();
    if (!caller) {
        return std::unexpected(caller.error());
    }
    const VerifiedApplicationIdentity verified{caller->platform, caller->application_id,
                                               caller->signer_identity};
    // Three sources have to agree here: the linked session, the ids the installation key was
    // loaded for, and the caller identity reported by the client.
    if (auto bound = session.validate_for(installation.application_id(),
                                          installation.app_instance_id(), verified);
        !bound) {
        return bound;
    }
    // A fresh identity candidate may carry an instance id that differs from the caller's. The flag
    // relaxes that one comparison; provider, application id and realm are required either way.
    if (session.auth_provider != "device_native" || session.application_id != own_application_id ||
        (session.app_instance_id != caller->app_instance_id && !fresh_identity_candidate) ||
        !is_identifier(actor_realm)) {
        return std::unexpected(invalid());
    }
    if (auto same = still_current(); !same) {
        return same;
    }

    auto descriptor = client.initialize_lantrove_host_presence_enrollment();
    if (!descriptor) {
        return std::unexpected(descriptor.error());
    }
    const std::string& installation_key = installation.public_key();
    if (auto fits = validate_descriptor(*descriptor, session, installation_key); !fits) {
        return fits;
    }
    // Asked again because the client call above lies in between. This is the last check before the
    // access token leaves in a request.
    if (auto same = still_current(); !same) {
        return same;
    }

    auto exchange = VidudovuEnrollmentExchange::open(vidudovu.base, access_token, vidudovu.trust);
    if (!exchange) {
        return std::unexpected(exchange.error());
    }
    auto answer = exchange->request_challenge(descriptor->enrollment.public_key);
    if (!answer) {
        return std::unexpected(answer.error());
    }

    // Declared ahead of the branches because both end by filling it. The commit below therefore
    // runs the same way for a key that was enrolled earlier and for a new one.
    LantroveHostPresenceEnrollmentReceipt receipt;
    if (auto* already = std::get_if<LantroveHostPresenceEnrollmentReceipt>(&*answer)) {
        // The key is enrolled already: only the commit of the receipt is left.
        if (auto accepted = check_receipt(*already, *descriptor, true); !accepted) {
            return accepted;
        }
        receipt = std::move(*already);
    } else {
        // This refers into answer, so answer must stay untouched until the end of the branch.
        const Challenge& challenge = std::get<Challenge>(*answer);
        if (auto valid = validate_challenge(challenge); !valid) {
            return valid;
        }
        if (auto same = still_current(); !same) {
            return same;
        }
        // The request takes its values by position: the challenge first, then the realm, the
        // session's ids and the installation key. Many are plain strings, so a reordering can go
        // unnoticed by the compiler.
        const LantroveHostPresenceEnrollmentPreparationRequest prepare{
            std::string(presence_enrollment_preparation_request_contract),
            challenge.challenge_id,
            challenge.challenge_ref,
            challenge.challenge,
            challenge.expires_at,
            std::string(actor_realm),
            session.principal_id,
            session.actor_registration_id,
            session.platform,
            session.application_id,
            session.app_instance_id,
            installation_key};
        auto preparation = client.prepare_lantrove_host_presence_enrollment(prepare);
        if (!preparation) {
            return std::unexpected(preparation.error());
        }
        if (auto same = still_current(); !same) {
            return same;
        }
        // The descriptor passed on is the one validated above, and completion() requires the
        // preparation to repeat its enrollment exactly. The challenge's expiry is tested there
        // once more, since the preparation took time.
        auto body = completion(installation, session, *descriptor, challenge, *preparation);
        if (!body) {
            return std::unexpected(body.error());
        }
        auto completed = exchange->complete(*body);
        if (!completed) {
            return std::unexpected(completed.error());
        }
        if (auto accepted = check_receipt(*completed, *descriptor, false); !accepted) {
            return accepted;
        }
        receipt = std::move(*completed);
    }
    // Both branches pass through here. A session that was replaced while the server answered must
    // not have the receipt committed in its name.
    if (auto same = still_current(); !same) {
        return same;
    }

    const LantroveHostPresenceEnrollmentCommitRequest commit{
        std::string(presence_enrollment_commit_request_contract),
        std::string(actor_realm),
        session.principal_id,
        session.actor_registration_id,
        session.platform,
        session.application_id,
        session.app_instance_id,
        installation_key,
        std::move(receipt)};
    if (auto committed = client.commit_lantrove_host_presence_enrollment(commit); !committed) {
        return committed;
    }
    // The binding is stored by now; a session that moved is still reported.
    return still_current();
}

// The credential must decode to exactly the session passed in, so a caller holding an outdated
// session is stopped before any request. The access token comes from this stored credential and
// not from the caller.
Result enroll_from_store(const CredentialStore& store, const VidudovuTarget& vidudovu,
                         std::string_view actor_realm, const DesktopLinkedSession& session,
                         const DeviceAccountClient& client, bool fresh_identity_candidate) {
    // The choice is made once, so the first selection and the later repeats in the callback follow
    // the same rule.
    const auto select = fresh_identity_candidate ? native_host::candidate_account_selection
                                                 : native_host::account_selection;
    const std::string account = linked_session_account(session.app_instance_id);
    auto stored = store.get(session.application_id, account);
    if (!stored) {
        return std::unexpected(invalid());
    }
    auto credential = DesktopInstalledSessionCredential::decode(stored->view());
    if (!credential) {
        return std::unexpected(credential.error());
    }
    if (credential->session() != session) {
        return std::unexpected(invalid());
    }
    // The installation key is read from the same store as the credential, and a missing key ends
    // the enrollment instead of being created here.
    auto installation = existing_installation_key_from(session, store);
    if (!installation) {
        return std::unexpected(installation.error());
    }
    auto accounts = client.list_accounts();
    if (!accounts) {
        return std::unexpected(accounts.error());
    }
    auto selection = select(*accounts, session);
    if (!selection) {
        return std::unexpected(selection.error());
    }

    // Captures by reference, which holds because the callback is used only inside the enroll_with
    // call below, while stored, selection and account are alive.
    const StillCurrent still_current = [&]() -> Result {
        auto again = store.get(session.application_id, account);
        // The stored bytes are compared, not the decoded session. A credential rewritten with a
        // new access token therefore counts as a change even if its session is equal.
        if (!again || again->view() != stored->view()) {
            return std::unexpected(invalid());
        }
        auto listed = client.list_accounts();
        if (!listed) {
            return std::unexpected(listed.error());
        }
        auto now_selected = select(*listed, session);
        if (!now_selected) {
            return std::unexpected(now_selected.error());
        }
        // Selecting an account without an error is not enough: it must be the same selection as at
        // the start.
        if (*now_selected != *selection) {
            return std::unexpected(invalid());
        }
        return {};
    };
    return enroll_with(vidudovu, session, client, *installation, credential->access_token(),
                       actor_realm, still_current, fresh_identity_candidate);
}

// Uses the system keychain and sets only the base address, which leaves the target's trust roots
// and the candidate flag at their defaults.
Result enroll(const Url& vidudovu_base, std::string_view actor_realm,
              const DesktopLinkedSession& session, const DeviceAccountClient& client) {
    return enroll_from_store(CredentialStore::keychain(), {.base = vidudovu_base}, actor_realm,
                             session, client);
}

} // namespace corvanthel::presence_enrollment
