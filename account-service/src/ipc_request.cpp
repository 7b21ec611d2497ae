/*
 * Decodes one request message into the IpcRequest variant or a serialization error. The text is
 * parsed with repeated names and deep nesting refused, then read either as an envelope object with
 * operation and payload members or as a two-element array. Both forms turn the kind word into an
 * index into one static table, whose row supplies the reader for that kind's payload. Rows without
 * a payload accept null; the others run a per-type Schema that demands exactly its declared
 * members. Refusals travel inside as plain strings and become a VaultError in the outermost
 * function.
 */
#include "corvanthel/account_service/ipc_request.hpp"

#include <array>
#include <functional>

namespace corvanthel::account_service {

namespace {

using Refusal = std::string;
using Decoded = std::expected<IpcRequest, Refusal>;

// Levels of arrays and objects, the envelope counted as the first.
constexpr std::size_t kMaxNesting = 127;

// Reads the payload of a kind that has none. Null is the accepted value, so
// {"operation":"list_accounts","payload":null} passes, while an empty object as payload is
// refused.
template <class T> Decoded no_payload(const json::OrderedValue& payload, std::string_view word) {
    if (!payload.is_null()) {
        return std::unexpected("`" + std::string(word) + "` carries no payload, found " +
                               json::describe(json::to_value(payload)));
    }
    return IpcRequest{T{}};
}

// The members of one payload object, in declaration order. Only reading is
// needed: a payload is never written back.
template <class T> class Schema {
  public:
    explicit Schema(std::string_view) {}

    // Stores the name as a view, so the text must outlive the schema; the table passes string
    // literals. A name registered twice would make read refuse every payload, because the search
    // stops at the first entry and the second would count as missing.
    template <class M> Schema& field(std::string_view name, M T::*member) {
        members_.push_back({name, [member](const json::Value& value, T& out) -> json::DecodeResult {
                                using json::decode_json;
                                // The unqualified call picks the decode_json overload by the
                                // member's own type, so a new member type needs such an overload
                                // and no change here.
                                return decode_json(value, out.*member);
                            }});
        return *this;
    }

    // Works in two passes: the first walks the payload, rejecting unknown names and decoding known
    // ones, and the second looks for declared members that did not appear. A schema has no
    // optional members, so absence is an error even where the field's type could hold an empty
    // value. On failure out may already be partly filled, and the caller has to discard it.
    [[nodiscard]] std::expected<void, Refusal> read(const json::OrderedValue& object, T& out) const {
        std::vector<bool> seen(members_.size(), false);
        // Text order; the parse has already refused a repeated name.
        for (auto it = object.begin(); it != object.end(); ++it) {
            std::size_t index = 0;
            while (index < members_.size() && members_[index].name != it.key()) ++index;
            if (index == members_.size()) {
                return std::unexpected("unknown member " + json::describe(json::Value(it.key())));
            }
            seen[index] = true;
            if (auto r = members_[index].read(json::to_value(it.value()), out); !r) {
                return std::unexpected("member `" + it.key() + "`: " + r.error().message);
            }
        }
        // For a negotiate payload holding just maximumVersion, seen ends as {false, true} and the
        // message names minimumVersion. When several members are absent, the first in declaration
        // order is reported.
        for (std::size_t i = 0; i < members_.size(); ++i) {
            if (!seen[i]) return std::unexpected("missing member `" + std::string(members_[i].name) + "`");
        }
        return {};
    }

  private:
    struct Member {
        std::string_view name;
        std::function<json::DecodeResult(const json::Value&, T&)> read;
    };
    std::vector<Member> members_;
};

template <class T>
Decoded object_payload(const Schema<T>& schema, const json::OrderedValue& payload,
                       std::string_view word) {
    // A payload has no positional form, unlike the records it carries.
    if (!payload.is_object()) {
        return std::unexpected("payload of `" + std::string(word) + "`: " +
                               json::invalid_type(json::to_value(payload), "an object").message);
    }
    T out{};
    if (auto read = schema.read(payload, out); !read) {
        return std::unexpected("payload of `" + std::string(word) + "`: " + read.error());
    }
    return IpcRequest{std::move(out)};
}

// Yields a reference to a schema for ipc::Type. Each expansion is its own lambda with its own
// static, so the schema is built when that kind's payload is first read and reused afterwards. The
// variadic parameter lets the field chain contain commas, and the chain starts with a dot because
// it is pasted straight after the constructor call.
#define CV_SCHEMA(Type, ...)                                                                       \
    [] -> const Schema<ipc::Type>& {                                                               \
        using S = ipc::Type;                                                                       \
        static const auto schema = Schema<S>(#Type) __VA_ARGS__;                                   \
        return schema;                                                                             \
    }()

// One row of the dispatch table. has_payload is consulted when the envelope has no payload member,
// so it must agree with the reader: true goes with object_payload and false with no_payload. The
// reader is a plain function pointer, so a row's lambda cannot capture anything.
struct KindEntry {
    std::string_view word;
    bool has_payload;
    Decoded (*read)(const json::OrderedValue& payload, std::string_view word);
};

// One entry per kind, in the order of the variant.
const std::array<KindEntry, kIpcRequestKinds>& kinds() {
    // A row's position is its kind index, so a new kind must take the same place here and in the
    // variant. Fewer rows than kIpcRequestKinds would still compile, leaving the rest with an
    // empty word and a null reader.
    static const std::array<KindEntry, kIpcRequestKinds> table = {{
        {"negotiate", true,
         [](const json::OrderedValue& p, std::string_view w) {
             return object_payload(CV_SCHEMA(Negotiate, .field("minimumVersion", &S::minimum_version)
                                                            .field("maximumVersion",
                                                                   &S::maximum_version)),
                                   p, w);
         }},
        {"list_accounts", false, no_payload<ipc::ListAccounts>},
        {"list_migration_accounts", false, no_payload<ipc::ListMigrationAccounts>},
        {"bootstrap_disposition", true,
         [](const json::OrderedValue& p, std::string_view w) {
             return object_payload(
                 CV_SCHEMA(BootstrapDisposition, .field("preferredSourceApplicationId",
                                                        &S::preferred_source_application_id)),
                 p, w);
         }},
        {"describe_caller", false, no_payload<ipc::DescribeCaller>},
        {"first_native_lantrove_host_presence", true,
         [](const json::OrderedValue& p, std::string_view w) {
             // The whole request sits under one member, so the payload has the form {"request":
             // ...} and the inner value is judged by the decoder of its own type.
             return object_payload(
                 CV_SCHEMA(FirstNativeLantroveHostPresence, .field("request", &S::request)), p, w);
         }},
        {"describe_lantrove_host_presence_enrollment", false,
         no_payload<ipc::DescribeLantroveHostPresenceEnrollment>},
        {"initialize_lantrove_host_presence_enrollment", false,
         no_payload<ipc::InitializeLantroveHostPresenceEnrollment>},
        {"prepare_lantrove_host_presence_enrollment", true,
         [](const json::OrderedValue& p, std::string_view w) {
             return object_payload(
                 CV_SCHEMA(PrepareLantroveHostPresenceEnrollment, .field("request", &S::request)),
                 p, w);
         }},
        {"commit_lantrove_host_presence_enrollment", true,
         [](const json::OrderedValue& p, std::string_view w) {
             return object_payload(
                 CV_SCHEMA(CommitLantroveHostPresenceEnrollment, .field("request", &S::request)), p,
                 w);
         }},
        {"revoke_lantrove_host_presence_enrollment", true,
         [](const json::OrderedValue& p, std::string_view w) {
             return object_payload(
                 CV_SCHEMA(RevokeLantroveHostPresenceEnrollment, .field("request", &S::request)), p,
                 w);
         }},
        {"describe_fresh_identity_credential_slot", true,
         [](const json::OrderedValue& p, std::string_view w) {
             return object_payload(
                 CV_SCHEMA(DescribeFreshIdentityCredentialSlot, .field("now", &S::now)), p, w);
         }},
        {"prepare_fresh_identity_credential_slot", true,
         [](const json::OrderedValue& p, std::string_view w) {
             return object_payload(
                 CV_SCHEMA(PrepareFreshIdentityCredentialSlot,
                           .field("expectedActiveAppInstanceId", &S::expected_active_app_instance_id)
                               .field("candidateAppInstanceId", &S::candidate_app_instance_id)
                               .field("now", &S::now)
                               .field("expiresAt", &S::expires_at)),
                 p, w);
         }},
        {"close_fresh_identity_old_access", true,
         [](const json::OrderedValue& p, std::string_view w) {
             return object_payload(
                 CV_SCHEMA(CloseFreshIdentityOldAccess,
                           .field("expectedOldAppInstanceId", &S::expected_old_app_instance_id)
                               .field("candidateAppInstanceId", &S::candidate_app_instance_id)
                               .field("closureOperationId", &S::closure_operation_id)
                               .field("receipt", &S::receipt)
                               .field("now", &S::now)),
                 p, w);
         }},
        {"activate_fresh_identity_credential_slot", true,
         [](const json::OrderedValue& p, std::string_view w) {
             // Takes the same members as close_fresh_identity_old_access except receipt, so a
             // receipt sent here is refused as an unknown member.
             return object_payload(
                 CV_SCHEMA(ActivateFreshIdentityCredentialSlot,
                           .field("expectedOldAppInstanceId", &S::expected_old_app_instance_id)
                               .field("candidateAppInstanceId", &S::candidate_app_instance_id)
                               .field("closureOperationId", &S::closure_operation_id)
                               .field("now", &S::now)),
                 p, w);
         }},
        {"begin_bootstrap", true,
         [](const json::OrderedValue& p, std::string_view w) {
             return object_payload(
                 CV_SCHEMA(BeginBootstrap, .field("deviceAccountId", &S::device_account_id)
                                               .field("targetPublicKey", &S::target_public_key)
                                               .field("challengeHash", &S::challenge_hash)
                                               .field("runtimeFamilies", &S::runtime_families)
                                               .field("now", &S::now)
                                               .field("expiresAt", &S::expires_at)),
                 p, w);
         }},
        {"list_pending_bootstraps", true,
         [](const json::OrderedValue& p, std::string_view w) {
             return object_payload(CV_SCHEMA(ListPendingBootstraps, .field("now", &S::now)), p, w);
         }},
        {"reject_bootstrap", true,
         [](const json::OrderedValue& p, std::string_view w) {
             return object_payload(
                 CV_SCHEMA(RejectBootstrap,
                           .field("localRequestId", &S::local_request_id).field("now", &S::now)),
                 p, w);
         }},
        {"record_bootstrap_delivery", true,
         [](const json::OrderedValue& p, std::string_view w) {
             // A failure inside the delivery comes back with both layers named: the payload of
             // record_bootstrap_delivery, then the member delivery, then the decoder's own
             // message.
             return object_payload(CV_SCHEMA(RecordBootstrapDelivery,
                                             .field("localRequestId", &S::local_request_id)
                                                 .field("delivery", &S::delivery)),
                                   p, w);
         }},
        {"deliver_ready_bootstrap", true,
         [](const json::OrderedValue& p, std::string_view w) {
             return object_payload(CV_SCHEMA(DeliverReadyBootstrap, .field("now", &S::now)), p, w);
         }},
        {"select_account", true,
         [](const json::OrderedValue& p, std::string_view w) {
             return object_payload(
                 CV_SCHEMA(SelectAccount,
                           .field("deviceAccountId", &S::device_account_id).field("now", &S::now)),
                 p, w);
         }},
        {"deliver_bootstrap", true,
         [](const json::OrderedValue& p, std::string_view w) {
             return object_payload(
                 CV_SCHEMA(DeliverBootstrap, .field("grantId", &S::grant_id).field("now", &S::now)),
                 p, w);
         }},
        {"logout_app", true,
         [](const json::OrderedValue& p, std::string_view w) {
             return object_payload(
                 CV_SCHEMA(LogoutApp,
                           .field("deviceAccountId", &S::device_account_id).field("now", &S::now)),
                 p, w);
         }},
        {"synchronize_actor_account", true,
         [](const json::OrderedValue& p, std::string_view w) {
             return object_payload(CV_SCHEMA(SynchronizeActorAccount,
                                             .field("assertion", &S::assertion)),
                                   p, w);
         }},
        {"remove_device_account", true,
         [](const json::OrderedValue& p, std::string_view w) {
             return object_payload(
                 CV_SCHEMA(RemoveDeviceAccount,
                           .field("receipt", &S::receipt).field("now", &S::now)),
                 p, w);
         }},
    }};
    return table;
}

#undef CV_SCHEMA

// Compares the word exactly, including case, and returns the row index, such as 0 for negotiate
// and 1 for list_accounts.
std::expected<std::size_t, Refusal> kind_from_word(const std::string& word) {
    const auto& table = kinds();
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (table[i].word == word) return i;
    }
    return std::unexpected("unknown operation " + json::describe(json::Value(word)));
}

// A kind word, or an object whose one member is the kind word with null.
std::expected<std::size_t, Refusal> read_kind(const json::OrderedValue& value) {
    if (value.is_string()) return kind_from_word(value.get_ref<const std::string&>());
    if (value.is_object()) {
        // The size check comes first so that begin() is valid below. {"list_accounts":null} has
        // the same effect as the plain string, while an empty object or one with two members is
        // refused.
        if (value.size() != 1) return std::unexpected(Refusal{"operation object needs one member"});
        auto it = value.begin();
        if (!it.value().is_null()) {
            return std::unexpected(Refusal{"operation object member must be null"});
        }
        return kind_from_word(it.key());
    }
    return std::unexpected("invalid operation " + json::describe(json::to_value(value)));
}

// `payload` null stands for an absent payload too; `present` tells them apart.
Decoded read_payload(std::size_t kind, const json::OrderedValue* payload) {
    const KindEntry& entry = kinds()[kind];
    // A null pointer means the payload member was absent; a JSON null arrives as a pointer to a
    // value and goes on to the reader. For negotiate the first is reported as a missing payload,
    // the second as an invalid type.
    if (payload == nullptr) {
        if (entry.has_payload) {
            return std::unexpected("payload of `" + std::string(entry.word) + "` is missing");
        }
        // A kind without a payload is read as though null had been sent, so leaving the member out
        // and sending null give the same request.
        return entry.read(json::OrderedValue(nullptr), entry.word);
    }
    return entry.read(*payload, entry.word);
}

Decoded read_envelope(const json::OrderedValue& envelope) {
    if (envelope.empty()) return std::unexpected(Refusal{"operation is missing"});
    const json::OrderedValue* operation = nullptr;
    const json::OrderedValue* payload = nullptr;
    // Members in text order; the parse has already refused a repeated name.
    for (auto it = envelope.begin(); it != envelope.end(); ++it) {
        if (it.key() == "operation") {
            operation = &it.value();
        } else if (it.key() == "payload") {
            payload = &it.value();
        } else {
            return std::unexpected("unknown envelope member " +
                                   json::describe(json::Value(it.key())));
        }
    }
    if (operation == nullptr) return std::unexpected(Refusal{"operation is missing"});
    // Resolved after the loop because the payload may stand before the operation in the text, and
    // its reader cannot be chosen until the kind is known.
    auto kind = read_kind(*operation);
    if (!kind) return std::unexpected(kind.error());
    return read_payload(*kind, payload);
}

Decoded read_positional(const json::OrderedValue& array) {
    // Both elements are required: ["list_accounts", null] decodes, whereas ["list_accounts"] is
    // refused with a count of 1, even though the envelope form may omit the payload.
    if (array.size() != 2) {
        return std::unexpected("positional request needs 2 elements, found " +
                               std::to_string(array.size()));
    }
    // The object spelling that read_kind accepts is not taken in this form.
    if (!array[0].is_string()) return std::unexpected(Refusal{"positional operation must be a string"});
    auto kind = kind_from_word(array[0].get_ref<const std::string&>());
    if (!kind) return std::unexpected(kind.error());
    return read_payload(*kind, &array[1]);
}

} // namespace

// Gives the request word for a kind index, or an empty view when the index is out of range. The
// view refers to a string literal in the table, so it stays valid for the whole run.
std::string_view ipc_kind_word(std::size_t kind) {
    return kind < kIpcRequestKinds ? kinds()[kind].word : std::string_view{};
}

std::expected<IpcRequest, VaultError> decode_ipc_request(std::string_view message) {
    // The parser would skip a byte-order mark; the protocol does not allow one.
    if (message.starts_with("\xEF\xBB\xBF")) {
        return std::unexpected(VaultError::serialization("byte-order mark before the request"));
    }
    // Refusing repeated names here is what lets the later loops set operation, payload and seen
    // without checking for a second occurrence. The depth limit applies during the parse, before a
    // payload reader sees the document.
    auto document = json::parse_ordered(
        message, {.duplicates = json::Duplicates::Refuse, .max_depth = kMaxNesting});
    if (!document) return std::unexpected(VaultError::serialization(document.error().message));
    // A bare string such as "list_accounts" is refused here even though it is a valid kind word.
    // The explicit Decoded gives the branches of the conditional one common type.
    Decoded decoded = document->is_object()  ? read_envelope(*document)
                      : document->is_array() ? read_positional(*document)
                                             : Decoded(std::unexpected(Refusal{
                                                   "request must be an object or an array"}));
    if (!decoded) return std::unexpected(VaultError::serialization(std::move(decoded.error())));
    return std::move(*decoded);
}

} // namespace corvanthel::account_service
