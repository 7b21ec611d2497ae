// The situation a replica enrollment was reviewed in: which installed
// authority, replica binding, native host, account space and application
// identity. It is built only when the binding agrees with what those verified
// sources expect and the host signer is scoped to this principal, and it is
// rebuilt and compared right before the host key signs, so a change of any of
// them between review and signature stops the signature.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "corvanthel/actor_hub/native_host.hpp"
#include "corvanthel/device_account_records/application_identity.hpp"
#include "corvanthel/foundation/error.hpp"
#include "corvanthel/installation_integrity/authority_binding.hpp"
#include "corvanthel/linked_session/linked_session.hpp"
#include "corvanthel/replica_enrollment/replica_binding.hpp"

namespace corvanthel {

class ProtectedFirstNativeLantroveHostSigner;

struct ReplicaSigningContext {
    VerifiedAuthorityBinding authority;
    ReplicaEnrollmentBinding binding;
    NativeHostState native_host;
    std::string account_space;
    VerifiedApplicationIdentity application_identity;
    std::int64_t account_space_revision = 0;

    [[nodiscard]] static std::expected<ReplicaSigningContext, DesktopCoreError>
    from_verified_authority(const VerifiedAuthorityBinding& authority,
                            const ActorAppContext& context, const NativeHostState& native_host,
                            const ProtectedFirstNativeLantroveHostSigner& signer,
                            const ReplicaEnrollmentBinding& binding);

    // Succeeds only when building anew from the stored authority and host state,
    // with the binding and application context of this moment, gives this context.
    [[nodiscard]] std::expected<void, DesktopCoreError>
    recheck(const ProtectedFirstNativeLantroveHostSigner& signer,
            const ReplicaEnrollmentBinding& binding, const ActorAppContext& context) const;

    bool operator==(const ReplicaSigningContext&) const = default;
};

} // namespace corvanthel
