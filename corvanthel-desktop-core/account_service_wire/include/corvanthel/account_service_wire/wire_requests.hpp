// The account service's requests and answer kinds, defined once for both ends.
//
// Each request kind is a struct holding its word and, for a kind with a payload,
// its members and their names (`members`). `Request<Records>` lists the kinds in
// their wire order; that list is the one table a new kind is added to. The records
// a payload carries are named by `Records`: the application hands on the JSON
// values it was given (`CarriedRecords`), the service reads them into its typed
// records. Payloads are read strictly: object form only, every member required,
// unknown members refused, and the failing member named in the error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corvanthel/foundation/json.hpp"

namespace corvanthel::wire {

// The application's view of the records a request carries: values passed on unread.
struct CarriedRecords {
    using PresenceRequest = json::Value;
    using PresenceEnrollmentPreparationRequest = json::Value;
    using PresenceEnrollmentCommitRequest = json::Value;
    using PresenceEnrollmentRevocationRequest = json::Value;
    using LifecycleReceipt = json::Value;
    using BootstrapDelivery = json::Value;
    using SyncAssertion = json::Value;
};

namespace request {

// First in the list, so its number is 0. Both bounds are required: a payload with only
// minimumVersion is refused instead of falling back to the 0 set below.
struct Negotiate {
    static constexpr std::string_view word = "negotiate";
    std::uint16_t minimum_version = 0;
    std::uint16_t maximum_version = 0;
    // Declaring `members` is what gives a kind a payload; the wire names are spelled out here and
    // do not follow from the C++ names.
    static void members(json::Record<Negotiate>& r) {
        r.field("minimumVersion", &Negotiate::minimum_version)
            .field("maximumVersion", &Negotiate::maximum_version);
    }
    // std::variant can compare two requests only if every alternative has ==, so a kind without
    // this line would stop Request from being comparable.
    bool operator==(const Negotiate&) const = default;
};
// Without `members` the kind fails CarriesPayload, so read_kind accepts a missing payload or a
// JSON null for it and refuses anything else.
struct ListAccounts {
    static constexpr std::string_view word = "list_accounts";
    bool operator==(const ListAccounts&) const = default;
};
struct ListMigrationAccounts {
    static constexpr std::string_view word = "list_migration_accounts";
    bool operator==(const ListMigrationAccounts&) const = default;
};
// The word is also an answer word. Requests and answers are looked up in separate tables, so the
// two do not clash.
struct BootstrapDisposition {
    static constexpr std::string_view word = "bootstrap_disposition";
    std::string preferred_source_application_id;
    static void members(json::Record<BootstrapDisposition>& r) {
        r.field("preferredSourceApplicationId",
                &BootstrapDisposition::preferred_source_application_id);
    }
    bool operator==(const BootstrapDisposition&) const = default;
};
struct DescribeCaller {
    static constexpr std::string_view word = "describe_caller";
    bool operator==(const DescribeCaller&) const = default;
};
// R decides only the type of `request`. The word, the member name and the kind's number, 5, are
// the same for every R, so both ends agree on the outer form.
template <class R> struct FirstNativeLantroveHostPresence {
    static constexpr std::string_view word = "first_native_lantrove_host_presence";
    // With CarriedRecords this is a json::Value, and the strict reading then covers only the outer
    // object; what lies inside `request` is passed on as it came.
    typename R::PresenceRequest request;
    static void members(json::Record<FirstNativeLantroveHostPresence>& r) {
        r.field("request", &FirstNativeLantroveHostPresence::request);
    }
    bool operator==(const FirstNativeLantroveHostPresence&) const = default;
};
struct DescribeLantroveHostPresenceEnrollment {
    static constexpr std::string_view word = "describe_lantrove_host_presence_enrollment";
    bool operator==(const DescribeLantroveHostPresenceEnrollment&) const = default;
};
struct InitializeLantroveHostPresenceEnrollment {
    static constexpr std::string_view word = "initialize_lantrove_host_presence_enrollment";
    bool operator==(const InitializeLantroveHostPresenceEnrollment&) const = default;
};
// The payload wraps the record in a single member, so the wire form is {"request": ...} and not
// the record's own members at the top level.
template <class R> struct PrepareLantroveHostPresenceEnrollment {
    static constexpr std::string_view word = "prepare_lantrove_host_presence_enrollment";
    typename R::PresenceEnrollmentPreparationRequest request;
    static void members(json::Record<PrepareLantroveHostPresenceEnrollment>& r) {
        r.field("request", &PrepareLantroveHostPresenceEnrollment::request);
    }
    bool operator==(const PrepareLantroveHostPresenceEnrollment&) const = default;
};
template <class R> struct CommitLantroveHostPresenceEnrollment {
    static constexpr std::string_view word = "commit_lantrove_host_presence_enrollment";
    typename R::PresenceEnrollmentCommitRequest request;
    static void members(json::Record<CommitLantroveHostPresenceEnrollment>& r) {
        r.field("request", &CommitLantroveHostPresenceEnrollment::request);
    }
    bool operator==(const CommitLantroveHostPresenceEnrollment&) const = default;
};
template <class R> struct RevokeLantroveHostPresenceEnrollment {
    static constexpr std::string_view word = "revoke_lantrove_host_presence_enrollment";
    typename R::PresenceEnrollmentRevocationRequest request;
    static void members(json::Record<RevokeLantroveHostPresenceEnrollment>& r) {
        r.field("request", &RevokeLantroveHostPresenceEnrollment::request);
    }
    bool operator==(const RevokeLantroveHostPresenceEnrollment&) const = default;
};
// Although it only describes, this kind needs a payload for its `now`; a message without one is
// refused, unlike describe_caller.
struct DescribeFreshIdentityCredentialSlot {
    static constexpr std::string_view word = "describe_fresh_identity_credential_slot";
    // Time travels as text here and in the other kinds; reading the payload does not parse it as a
    // date.
    std::string now;
    static void members(json::Record<DescribeFreshIdentityCredentialSlot>& r) {
        r.field("now", &DescribeFreshIdentityCredentialSlot::now);
    }
    bool operator==(const DescribeFreshIdentityCredentialSlot&) const = default;
};
struct PrepareFreshIdentityCredentialSlot {
    static constexpr std::string_view word = "prepare_fresh_identity_credential_slot";
    std::string expected_active_app_instance_id;
    std::string candidate_app_instance_id;
    std::string now;
    std::string expires_at;
    static void members(json::Record<PrepareFreshIdentityCredentialSlot>& r) {
        using S = PrepareFreshIdentityCredentialSlot;
        // The fields are entered in the order of the struct's members, which is the order
        // write_payload promises. Keep the two in step when adding one.
        r.field("expectedActiveAppInstanceId", &S::expected_active_app_instance_id)
            .field("candidateAppInstanceId", &S::candidate_app_instance_id)
            .field("now", &S::now)
            .field("expiresAt", &S::expires_at);
    }
    bool operator==(const PrepareFreshIdentityCredentialSlot&) const = default;
};
// Its payload is that of ActivateFreshIdentityCredentialSlot plus `receipt`. The forms are not
// interchangeable: with strict reading, activation refuses `receipt` as unknown, and this kind
// refuses a payload that lacks it.
template <class R> struct CloseFreshIdentityOldAccess {
    static constexpr std::string_view word = "close_fresh_identity_old_access";
    std::string expected_old_app_instance_id;
    std::string candidate_app_instance_id;
    std::string closure_operation_id;
    // The one member here whose type depends on R; the ids and `now` are plain strings on both
    // ends.
    typename R::LifecycleReceipt receipt;
    std::string now;
    static void members(json::Record<CloseFreshIdentityOldAccess>& r) {
        using S = CloseFreshIdentityOldAccess;
        r.field("expectedOldAppInstanceId", &S::expected_old_app_instance_id)
            .field("candidateAppInstanceId", &S::candidate_app_instance_id)
            .field("closureOperationId", &S::closure_operation_id)
            .field("receipt", &S::receipt)
            .field("now", &S::now);
    }
    bool operator==(const CloseFreshIdentityOldAccess&) const = default;
};
// Carries the same two app instance ids and closure operation id as the close request, under the
// same wire names, so a rename has to be made in both structs.
struct ActivateFreshIdentityCredentialSlot {
    static constexpr std::string_view word = "activate_fresh_identity_credential_slot";
    std::string expected_old_app_instance_id;
    std::string candidate_app_instance_id;
    std::string closure_operation_id;
    std::string now;
    static void members(json::Record<ActivateFreshIdentityCredentialSlot>& r) {
        using S = ActivateFreshIdentityCredentialSlot;
        r.field("expectedOldAppInstanceId", &S::expected_old_app_instance_id)
            .field("candidateAppInstanceId", &S::candidate_app_instance_id)
            .field("closureOperationId", &S::closure_operation_id)
            .field("now", &S::now);
    }
    bool operator==(const ActivateFreshIdentityCredentialSlot&) const = default;
};
struct BeginBootstrap {
    static constexpr std::string_view word = "begin_bootstrap";
    std::string device_account_id;
    std::string target_public_key;
    std::string challenge_hash;
    // A JSON list of strings under runtimeFamilies. As a required member it must be present even
    // when there is nothing to put in it.
    std::vector<std::string> runtime_families;
    std::string now;
    std::string expires_at;
    static void members(json::Record<BeginBootstrap>& r) {
        using S = BeginBootstrap;
        r.field("deviceAccountId", &S::device_account_id)
            .field("targetPublicKey", &S::target_public_key)
            .field("challengeHash", &S::challenge_hash)
            .field("runtimeFamilies", &S::runtime_families)
            .field("now", &S::now)
            .field("expiresAt", &S::expires_at);
    }
    bool operator==(const BeginBootstrap&) const = default;
};
// A listing that does carry a payload: list_accounts may come with none, this one must bring
// {"now": ...}.
struct ListPendingBootstraps {
    static constexpr std::string_view word = "list_pending_bootstraps";
    std::string now;
    static void members(json::Record<ListPendingBootstraps>& r) {
        r.field("now", &ListPendingBootstraps::now);
    }
    bool operator==(const ListPendingBootstraps&) const = default;
};
struct RejectBootstrap {
    static constexpr std::string_view word = "reject_bootstrap";
    std::string local_request_id;
    std::string now;
    static void members(json::Record<RejectBootstrap>& r) {
        r.field("localRequestId", &RejectBootstrap::local_request_id)
            .field("now", &RejectBootstrap::now);
    }
    bool operator==(const RejectBootstrap&) const = default;
};
// The request id stays a plain string on both ends, while `delivery` takes the type R gives it.
template <class R> struct RecordBootstrapDelivery {
    static constexpr std::string_view word = "record_bootstrap_delivery";
    std::string local_request_id;
    typename R::BootstrapDelivery delivery;
    static void members(json::Record<RecordBootstrapDelivery>& r) {
        r.field("localRequestId", &RecordBootstrapDelivery::local_request_id)
            .field("delivery", &RecordBootstrapDelivery::delivery);
    }
    bool operator==(const RecordBootstrapDelivery&) const = default;
};
// Takes only `now`, where DeliverBootstrap also names a grant. A payload made for this kind fails
// there because grantId is missing.
struct DeliverReadyBootstrap {
    static constexpr std::string_view word = "deliver_ready_bootstrap";
    std::string now;
    static void members(json::Record<DeliverReadyBootstrap>& r) {
        r.field("now", &DeliverReadyBootstrap::now);
    }
    bool operator==(const DeliverReadyBootstrap&) const = default;
};
// Has the same payload members as LogoutApp, so a payload for one reads without error as the
// other. Only the kind's number or word, 20 against 22, tells them apart.
struct SelectAccount {
    static constexpr std::string_view word = "select_account";
    std::string device_account_id;
    std::string now;
    static void members(json::Record<SelectAccount>& r) {
        r.field("deviceAccountId", &SelectAccount::device_account_id)
            .field("now", &SelectAccount::now);
    }
    bool operator==(const SelectAccount&) const = default;
};
struct DeliverBootstrap {
    static constexpr std::string_view word = "deliver_bootstrap";
    std::string grant_id;
    std::string now;
    static void members(json::Record<DeliverBootstrap>& r) {
        r.field("grantId", &DeliverBootstrap::grant_id).field("now", &DeliverBootstrap::now);
    }
    bool operator==(const DeliverBootstrap&) const = default;
};
struct LogoutApp {
    static constexpr std::string_view word = "logout_app";
    std::string device_account_id;
    std::string now;
    static void members(json::Record<LogoutApp>& r) {
        r.field("deviceAccountId", &LogoutApp::device_account_id).field("now", &LogoutApp::now);
    }
    bool operator==(const LogoutApp&) const = default;
};
template <class R> struct SynchronizeActorAccount {
    static constexpr std::string_view word = "synchronize_actor_account";
    typename R::SyncAssertion assertion;
    static void members(json::Record<SynchronizeActorAccount>& r) {
        r.field("assertion", &SynchronizeActorAccount::assertion);
    }
    bool operator==(const SynchronizeActorAccount&) const = default;
};
// Last in the list with number 24. A new kind placed after it leaves the existing numbers alone.
template <class R> struct RemoveDeviceAccount {
    static constexpr std::string_view word = "remove_device_account";
    typename R::LifecycleReceipt receipt;
    std::string now;
    static void members(json::Record<RemoveDeviceAccount>& r) {
        r.field("receipt", &RemoveDeviceAccount::receipt).field("now", &RemoveDeviceAccount::now);
    }
    bool operator==(const RemoveDeviceAccount&) const = default;
};

} // namespace request

// Every request kind in wire order: a kind's number is its index here.
template <class R>
using Request = std::variant<
    request::Negotiate, request::ListAccounts, request::ListMigrationAccounts,
    request::BootstrapDisposition, request::DescribeCaller,
    request::FirstNativeLantroveHostPresence<R>, request::DescribeLantroveHostPresenceEnrollment,
    request::InitializeLantroveHostPresenceEnrollment,
    request::PrepareLantroveHostPresenceEnrollment<R>,
    request::CommitLantroveHostPresenceEnrollment<R>,
    request::RevokeLantroveHostPresenceEnrollment<R>, request::DescribeFreshIdentityCredentialSlot,
    request::PrepareFreshIdentityCredentialSlot, request::CloseFreshIdentityOldAccess<R>,
    request::ActivateFreshIdentityCredentialSlot, request::BeginBootstrap,
    request::ListPendingBootstraps, request::RejectBootstrap, request::RecordBootstrapDelivery<R>,
    request::DeliverReadyBootstrap, request::SelectAccount, request::DeliverBootstrap,
    request::LogoutApp, request::SynchronizeActorAccount<R>, request::RemoveDeviceAccount<R>>;

// The count, 25, does not depend on the record types, so CarriedRecords stands in for every R.
// Inserting a kind in the middle moves all later numbers: one placed before DescribeCaller would
// turn its 4 into 5, and both ends would have to change together.
inline constexpr std::size_t request_kind_count = std::variant_size_v<Request<CarriedRecords>>;

// True when P has a static `members` that accepts its own record. This is the only switch between
// kinds with and without a payload: a struct given data members but no `members` would be treated
// as having none.
template <class P>
concept CarriesPayload = requires(json::Record<P>& record) { P::members(record); };

// The kind's payload record, built once per payload type.
template <CarriesPayload P> const json::Record<P>& payload_record() {
    // A function-local static is initialised once, on first use, even if several threads arrive
    // together, and the returned reference stays valid until the program ends. Each P has its own,
    // so the two forms of a templated kind do not share a record.
    static const json::Record<P> record = [] {
        json::Record<P> r(
            std::string(P::word),
            json::RecordOptions{.forms = json::Forms::ObjectOnly, .name_failing_member = true});
        // The record must be filled while it is still a mutable local; the lambda lets the static
        // itself be const.
        P::members(r);
        return r;
    }();
    return record;
}

namespace detail {
// Left undefined so that only a std::variant can be used, through the specialisation below, which
// unpacks its alternatives.
template <class V> struct KindTable;
template <class... P> struct KindTable<std::variant<P...>> {
    // Both arrays expand the same pack, so position, variant index and wire number agree: at 1
    // stand "list_accounts" and false, at 3 "bootstrap_disposition" and true.
    static constexpr std::array<std::string_view, sizeof...(P)> words{P::word...};
    static constexpr std::array<bool, sizeof...(P)> payloads{CarriesPayload<P>...};
};
using Kinds = KindTable<Request<CarriedRecords>>;
} // namespace detail

// The kind's word ("list_accounts"), or empty past the last kind.
[[nodiscard]] constexpr std::string_view request_word(std::size_t kind) {
    return kind < request_kind_count ? detail::Kinds::words[kind] : std::string_view{};
}
// False for an unknown number as well as for a kind without a payload, so it does not prove that
// the kind exists. The range test comes first and keeps the array from being indexed past its end.
[[nodiscard]] constexpr bool request_carries_payload(std::size_t kind) {
    return kind < request_kind_count && detail::Kinds::payloads[kind];
}
// Number 0 is a real kind, negotiate, so test whether the optional holds a value and not whether
// the number is zero.
[[nodiscard]] std::optional<std::size_t> request_kind(std::string_view word);

// The payload object of one request, its members in declaration order.
template <CarriesPayload P> [[nodiscard]] json::OrderedValue write_payload(const P& payload) {
    return payload_record<P>().write(payload);
}

namespace detail {
// Handles the single kind at index I. The payload branch is chosen at compile time, so
// payload_record is never instantiated for a kind without `members`.
template <class R, std::size_t I>
std::expected<Request<R>, json::JsonError> read_kind(const json::Value* payload) {
    using P = std::variant_alternative_t<I, Request<R>>;
    if constexpr (CarriesPayload<P>) {
        // Only an absent payload is caught here. A JSON null goes on to the record, which takes
        // the object form only and refuses it.
        if (payload == nullptr) {
            return std::unexpected(
                json::JsonError{"payload of `" + std::string(P::word) + "` is missing"});
        }
        // Read into a local first, so a payload that fails halfway is dropped and the caller gets
        // the error, not a partly filled request.
        P out{};
        if (auto read = payload_record<P>().read_into(*payload, out); !read) {
            return std::unexpected(json::JsonError{"payload of `" + std::string(P::word) +
                                                   "`: " + read.error().message});
        }
        // Constructing by index fixes the alternative at I, so index() of the result is the number
        // the message was read with.
        return Request<R>(std::in_place_index<I>, std::move(out));
    } else {
        // Even an empty object {} is refused here, because it is a value other than null.
        if (payload != nullptr && !payload->is_null()) {
            return std::unexpected(json::JsonError{"`" + std::string(P::word) +
                                                   "` carries no payload, found " +
                                                   json::describe(*payload)});
        }
        return Request<R>(std::in_place_index<I>);
    }
}
} // namespace detail

// The request of kind `kind` from its payload: `payload` is null when the message
// has none, and a JSON null stands for none only for a kind without a payload.
template <class R>
[[nodiscard]] std::expected<Request<R>, json::JsonError> read_request(std::size_t kind,
                                                                      const json::Value* payload) {
    using Reader = std::expected<Request<R>, json::JsonError> (*)(const json::Value*);
    // Turns the run-time number into the compile-time index read_kind needs: one function pointer
    // per kind, placed at that kind's number.
    static constexpr auto readers = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<Reader, sizeof...(I)>{&detail::read_kind<R, I>...};
    }(std::make_index_sequence<request_kind_count>());
    // The array's operator[] does not check its index, so this test must come first; 24 is the
    // last number to pass.
    if (kind >= readers.size()) {
        return std::unexpected(json::JsonError{"unknown request kind"});
    }
    return readers[kind](payload);
}

// The answer kinds, in wire order; the service's answer list follows it.
enum class Answer : std::uint8_t {
    // The values run from 0 without gaps because answer_word uses them directly as positions in
    // answer_words.
    Protocol,
    Accounts,
    MigrationAccounts,
    BootstrapDisposition,
    Caller,
    FirstNativeLantroveHostPresence,
    LantroveHostPresenceEnrollmentDescriptor,
    LantroveHostPresenceEnrollmentPreparation,
    FreshIdentityCredentialSlot,
    BootstrapRequest,
    BootstrapRequests,
    BootstrapDelivery,
    // Keep this last: the assertion below measures the word list by it. A kind added after it must
    // take its place in the assertion.
    Updated,
};

// Words are matched to enumerators by position alone. The assertion below checks the length, not
// the order, and an array size raised without adding a word would leave an empty word at the end.
inline constexpr std::array<std::string_view, 13> answer_words{
    "protocol",
    "accounts",
    "migration_accounts",
    "bootstrap_disposition",
    "caller",
    "first_native_lantrove_host_presence",
    "lantrove_host_presence_enrollment_descriptor",
    "lantrove_host_presence_enrollment_preparation",
    "fresh_identity_credential_slot",
    "bootstrap_request",
    "bootstrap_requests",
    "bootstrap_delivery",
    "updated",
};
// Updated is 12, so 13 words are required.
static_assert(answer_words.size() == static_cast<std::size_t>(Answer::Updated) + 1);

// The answer's `result` word.
[[nodiscard]] constexpr std::string_view answer_word(Answer kind) {
    // Expects one of the named enumerators; the index is not checked, so a number from outside
    // must be validated before it is cast to Answer.
    return answer_words[static_cast<std::size_t>(kind)];
}
// As with request_kind, a result holding the value 0 is a real answer, Protocol.
[[nodiscard]] std::optional<Answer> answer_kind(std::string_view word);

} // namespace corvanthel::wire
