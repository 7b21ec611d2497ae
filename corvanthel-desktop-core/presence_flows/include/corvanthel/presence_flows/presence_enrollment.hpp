// Enrolling the account service's presence key with vidudovu: the two bearer
// requests of one run (the challenge, answered by a challenge or by a receipt
// for a key already enrolled, and the completion), their bounded answers, and
// the procedure that leads the account service and vidudovu through one
// enrollment. Between its steps the procedure re-reads the stored session and
// the selected device account, and stops at the first sign that either moved.
// It keeps nothing: what it learns lives in the two peers.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "corvanthel/account_service_client/account_service_client.hpp"
#include "corvanthel/credential_store/credential_store.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/https_client.hpp"
#include "corvanthel/foundation/json.hpp"
#include "corvanthel/foundation/url.hpp"
#include "corvanthel/gateway_enrollment/enrollment.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "corvanthel/presence_flows/enrollment_completion.hpp"

namespace corvanthel::presence_enrollment {

inline constexpr std::string_view challenge_path =
    "/api/device-native/lantrove-host-presence-key/challenge";
inline constexpr std::string_view challenge_request_family =
    "vidudovu-lantrove-host-presence-key-enrollment-challenge-request";
inline constexpr std::string_view receipt_contract_family =
    "vidudovu-lantrove-host-presence-key-enrollment-receipt";
inline constexpr std::size_t answer_limit = 16384;
inline constexpr std::chrono::seconds request_time_limit{20};

// A 2xx answer of at most `answer_limit` bytes that parses as one JSON value.
// Any status outside 2xx, an oversized or non-JSON body is the rejection; a
// failure while reading is ActorHubRequestFailed.
[[nodiscard]] std::expected<json::Value, DesktopCoreError> response_json(HttpResponse response);

// The challenge request's body: compact, members in name order.
[[nodiscard]] std::string challenge_request_body(std::string_view presence_public_key);

// Vidudovu's answer to the challenge request: a receipt when its contract
// family says so, a challenge otherwise. Neither is judged here.
using ChallengeAnswer = std::variant<Challenge, LantroveHostPresenceEnrollmentReceipt>;
[[nodiscard]] std::expected<ChallengeAnswer, DesktopCoreError>
read_challenge_answer(const json::Value& answer);

// The bearer requests of one run, over one client: no redirects, a total time
// limit per request, and no request off vidudovu's origin.
class VidudovuEnrollmentExchange {
  public:
    [[nodiscard]] static std::expected<VidudovuEnrollmentExchange, DesktopCoreError>
    open(const Url& vidudovu_base, std::string_view access_token, const TrustRoots& trust = {},
         std::chrono::milliseconds time_limit = request_time_limit);

    [[nodiscard]] std::expected<ChallengeAnswer, DesktopCoreError>
    request_challenge(std::string_view presence_public_key) const;
    [[nodiscard]] std::expected<LantroveHostPresenceEnrollmentReceipt, DesktopCoreError>
    complete(const Completion& completion) const;

  private:
    VidudovuEnrollmentExchange(Url base, crypto::SecureBuffer token, HttpClient http)
        : base_(std::move(base)), token_(std::move(token)), http_(std::move(http)) {}
    [[nodiscard]] std::expected<json::Value, DesktopCoreError> post(std::string_view path,
                                                                    std::string body) const;

    Url base_;
    crypto::SecureBuffer token_;
    HttpClient http_;
};

// The receipt rules; `from_challenge` also requires it to be marked idempotent.
[[nodiscard]] std::expected<void, DesktopCoreError>
check_receipt(const LantroveHostPresenceEnrollmentReceipt& receipt,
              const LantroveHostPresenceEnrollmentDescriptor& descriptor, bool from_challenge);

// The stored session and the selected device account are still those the run
// began with; anything else is the rejection.
using StillCurrent = std::function<std::expected<void, DesktopCoreError>()>;

// Where a run reaches vidudovu: its base and the roots that verify it.
struct VidudovuTarget {
    const Url& base;
    TrustRoots trust = {};
};

// The enrollment proper, given the installation's key and the session's token.
// The session is the account service's caller, unless it is a fresh-identity
// candidate, which the account service admits only as its slot's pending one.
[[nodiscard]] std::expected<void, DesktopCoreError>
enroll_with(const VidudovuTarget& vidudovu, const DesktopLinkedSession& session,
            const DeviceAccountClient& client, const DesktopLantroveGatewayEnrollment& installation,
            std::string_view access_token, std::string_view actor_realm,
            const StillCurrent& still_current, bool fresh_identity_candidate = false);

// Reads the stored session credential and the installation key from `store`,
// binds the currency check to them and runs the enrollment. A fresh-identity
// candidate's account is selected among its own registration's accounts only.
[[nodiscard]] std::expected<void, DesktopCoreError>
enroll_from_store(const CredentialStore& store, const VidudovuTarget& vidudovu,
                  std::string_view actor_realm, const DesktopLinkedSession& session,
                  const DeviceAccountClient& client, bool fresh_identity_candidate = false);

// The same with the keychain store.
[[nodiscard]] std::expected<void, DesktopCoreError> enroll(const Url& vidudovu_base,
                                                           std::string_view actor_realm,
                                                           const DesktopLinkedSession& session,
                                                           const DeviceAccountClient& client);

} // namespace corvanthel::presence_enrollment
