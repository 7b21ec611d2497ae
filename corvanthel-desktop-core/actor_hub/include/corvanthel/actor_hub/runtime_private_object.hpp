// The actor hub's side of private objects: which persona subjects of the
// signed-in principal a runtime may seal for, and the registration of this
// computer's recipient public key for one of them. Both go through the client's
// checked, proven `send`; the answers are read strictly and compared with what
// was asked.
#pragma once

#include "corvanthel/actor_hub/actor_broker_client.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/foundation/json.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvanthel {

inline constexpr std::string_view runtime_private_object_subjects_contract =
    "corvanthel.actor.runtime-private-object-subjects.v1";
inline constexpr std::string_view runtime_private_object_subjects_path =
    "/actor/desktop/lantrove/runtime-recipient-subjects/";
inline constexpr std::string_view runtime_private_object_recipients_path =
    "/actor/desktop/lantrove/runtime-recipient-keys";
inline constexpr std::size_t runtime_private_object_subject_limit = 256;

struct RuntimePrivateObjectSubject {
    std::string subject_kind;
    std::string subject_id;
};

struct RuntimePrivateObjectSubjectsResponse {
    std::string contract;
    std::string principal_id;
    std::string runtime_family_id;
    std::string runtime_network_lane_id;
    std::vector<RuntimePrivateObjectSubject> subjects;
};

struct RuntimePrivateObjectRecipient {
    std::string recipient_ref;
    std::string subject_id;
    std::string runtime_family_id;
    std::string runtime_network_lane_id;
    std::string algorithm;
    std::string public_key_spki;
};

struct RuntimePrivateObjectRecipientResponse {
    RuntimePrivateObjectRecipient recipient_key;
};

[[nodiscard]] std::expected<RuntimePrivateObjectSubjectsResponse, json::JsonError>
read_runtime_private_object_subjects(const json::Value& value);
[[nodiscard]] std::expected<RuntimePrivateObjectRecipientResponse, json::JsonError>
read_runtime_private_object_recipient(const json::Value& value);

// The registration body: its 17 members, written in ascending name order.
[[nodiscard]] json::Value runtime_private_object_registration_body(
    std::string_view principal_id, std::string_view subject_id, std::string_view family,
    std::string_view lane, std::string_view recipient_ref, std::string_view public_key);

// The subjects the hub lists for the client's principal under the runtime,
// its contract, principal, runtime and bound checked; the subjects themselves
// are the caller's to judge.
[[nodiscard]] std::expected<RuntimePrivateObjectSubjectsResponse, DesktopCoreError>
runtime_private_object_subjects(const ActorBrokerClient& client, std::string_view family,
                                std::string_view lane);

// Registers the public key (padded standard Base64 of its DER
// SubjectPublicKeyInfo) for one subject; the hub's record must repeat what
// was sent.
[[nodiscard]] std::expected<RuntimePrivateObjectRecipient, DesktopCoreError>
register_runtime_private_object_recipient(const ActorBrokerClient& client,
                                          std::string_view subject_id, std::string_view family,
                                          std::string_view lane, std::string_view recipient_ref,
                                          std::string_view public_key);

} // namespace corvanthel
