/*
 * Supplies hub tests with a linked instance, broker clients for it and a host key that approves
 * signing intents. The constructor links the instance and keeps its store and context; client()
 * and client_with() build on these, and proofs() reads the credential back from the store.
 */
#include "linked_hub.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/gateway_enrollment/request_proof.hpp"
#include "corvanthel/signing_intents/signing_text.hpp"

#include <stdexcept>

#include "linked_app_instance.hpp"
#include "linked_session_fixture.hpp"

namespace corvanthel::test {

LinkedHub::LinkedHub() {
    env.set("HOME", home.path());
    // The linked instance is local to the constructor; only the store and context taken from it
    // live on.
    const testing::LinkedAppInstance linked(services, instance_id);
    // The store shares its keychain with the instance's.
    store = linked.store();
    context = linked.context();
}

// Loads anew on each call, so later changes to the store show up in the next provider. A failed
// load throws, which ends the test at its cause.
std::shared_ptr<const DesktopLantroveGatewayProofProvider> LinkedHub::proofs() const {
    auto proofs = VidudovuDesktopLantroveGatewayProofProvider::load_from_store(
        services.auth_url(), app_id, instance_id, store, services.trust());
    if (!proofs) {
        throw std::runtime_error("proof provider: " + proofs.error().to_string());
    }
    return std::make_shared<VidudovuDesktopLantroveGatewayProofProvider>(std::move(*proofs));
}

// An omitted argument falls back to the fixture's own context or hub address, so a test can
// replace either one alone.
ActorBrokerClient LinkedHub::client(std::optional<ActorAppContext> other,
                                    std::optional<Url> base_url) const {
    return ActorBrokerClient(base_url.value_or(services.hub_url()), other.value_or(context),
                             proofs(), services.trust());
}

ActorBrokerClient
LinkedHub::client_with(std::shared_ptr<const DesktopLantroveGatewayProofProvider> with) const {
    return ActorBrokerClient(services.hub_url(), context, std::move(with), services.trust());
}

std::size_t LinkedHub::hub_requests() const {
    return const_cast<testing::LocalRemoteServices&>(services).hub_server().requests().size();
}

// Generates a new key pair for each HostKey, so signatures of one don't verify under another.
HostKey::HostKey() : key_(*crypto::p256_generate()) {}

std::string HostKey::public_key() const {
    return "p256:x963:" + encoding::base64_encode(*crypto::p256_public_key(key_));
}

// Signs the intent's canonical text and hashes the same intent, so signature and hash agree.
// key_ref and decided_at are copied unchecked, which lets a test pass values that don't fit. The
// signature is converted to DER before encoding.
LantroveSigningResult HostKey::sign(const LantroveSigningIntent& intent, const std::string& key_ref,
                                    const std::string& decided_at) const {
    const auto signature =
        *crypto::p256_sign_message(key_, crypto::bytes_of(canonical_signing_data(intent)));
    return {.contract = std::string(signing_result_contract),
            .outcome = "approved",
            .intent_id = intent.intent_id,
            .intent_hash = intent_hash(intent),
            .key_ref = key_ref,
            .public_key = public_key(),
            .signature = encoding::base64_encode(*crypto::p256_signature_to_der(signature)),
            .decided_at = decided_at};
}

} // namespace corvanthel::test
