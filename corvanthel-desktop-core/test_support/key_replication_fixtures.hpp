// The pieces of a device-to-device key transfer that tests build by hand: one-use
// recipient keys, an invitation made for one at a given time, the actor key the hub
// signs source authorizations with, and the authorization it issues.
#pragma once

#include <string>
#include <string_view>

#include "corvanthel/foundation/crypto.hpp"
#include "corvanthel/foundation/rfc3339.hpp"
#include "corvanthel/key_replication/invitation.hpp"
#include "corvanthel/key_replication/source_authorization.hpp"

namespace corvanthel::testing {

// RSA-3072 keys with exponent 65537, made once per process; `which` picks one of a few.
[[nodiscard]] const crypto::RsaKeyPair& one_use_recipient_key(std::size_t which = 0);
// Padded Base64 of a 3072-bit RSA key whose public exponent is 3.
[[nodiscard]] std::string exponent_3_recipient_spki();

[[nodiscard]] key_replication::KeyReplicationRecipient recipient_of(const crypto::RsaKeyPair& key);
// An invitation the target would make at `created`, five minutes long, its code computed.
[[nodiscard]] key_replication::KeyReplicationInvitation
invitation_made_at(rfc3339::Instant created,
                   const crypto::RsaKeyPair& key = one_use_recipient_key(),
                   std::string_view target_app_instance_id = "target-instance-1");
// Sets the comparison code from the other members again, after a test changed them.
void recode_invitation(key_replication::KeyReplicationInvitation& invitation);

inline constexpr std::string_view test_actor_runtime_id = "actor-runtime-test-1";
// The actor key the local hub signs source authorizations with in tests.
[[nodiscard]] const crypto::Ed25519KeyPair& test_actor_key();
[[nodiscard]] key_replication::TrustedActorKeys test_trusted_actor_keys();

struct SourceAuthorizationTerms {
    std::string invitation_id;
    std::string source_app_instance_id = "source-instance-1";
    key_replication::PortableSourceAuthorizationKey key;
    rfc3339::Instant issued_at;
    rfc3339::Instant expires_at;
};
// The authorization the hub issues for those terms, signed with `actor`.
[[nodiscard]] key_replication::PortableSourceAuthorization
issue_source_authorization(const SourceAuthorizationTerms& terms,
                           const crypto::Ed25519KeyPair& actor = test_actor_key(),
                           std::string_view actor_runtime_id = test_actor_runtime_id);
// Signs the authorization as it stands, after a test changed it.
void sign_source_authorization(key_replication::PortableSourceAuthorization& authorization,
                               const crypto::Ed25519KeyPair& actor = test_actor_key());

} // namespace corvanthel::testing
