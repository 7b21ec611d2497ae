/*
 * Sets up an app instance that is enrolled and linked against the local services, then makes actor
 * hub clients from it. Construction enrolls with an in-memory credential store, bootstraps a
 * device-native session and keeps the actor context that session gives. Each client combines that
 * context with a proof provider loaded from the same store. Failures in these steps become
 * exceptions, so a constructed instance is a linked one.
 */
#include "linked_app_instance.hpp"

#include "corvanthel/foundation/product_identity.hpp"
#include "corvanthel/gateway_enrollment/device_native.hpp"
#include "corvanthel/gateway_enrollment/request_proof.hpp"

#include <stdexcept>

namespace corvanthel::testing {
namespace {

// Throws instead of returning an error, so the constructor can call it in its initializer list.
DesktopLantroveGatewayEnrollment enrolled(const CredentialStore& store,
                                          const LocalRemoteServices& services,
                                          std::string_view app_instance_id) {
    auto enrollment = DesktopLantroveGatewayEnrollment::load_or_create_in(
        store, desktop_application_id, app_instance_id, services.trust());
    if (!enrollment) {
        throw std::runtime_error("test app instance: " + enrollment.error().to_string());
    }
    return std::move(*enrollment);
}

} // namespace

// Members are initialized in declaration order, so store_ must stay declared before enrollment_,
// whose initializer reads it. The services are held by reference and must outlive this object.
LinkedAppInstance::LinkedAppInstance(const LocalRemoteServices& services,
                                     std::string_view app_instance_id,
                                     std::string_view signer_identity)
    : services_(services), store_(CredentialStore::in_memory()),
      enrollment_(enrolled(store_, services, app_instance_id)) {
    // Needs the finished enrollment, and must succeed before there is an actor context to keep.
    auto linked = bootstrap_device_native_session(
        enrollment_, {services.auth_url(),
                      services.hub_url(),
                      VerifiedApplicationIdentity{std::string(host_platform_word),
                                                  std::string(desktop_application_id),
                                                  std::string(signer_identity)},
                      {"home"}});
    if (!linked) {
        throw std::runtime_error("test app instance: " + linked.error().to_string());
    }
    context_ = linked->actor_context();
}

VidudovuDesktopLantroveGatewayProofProvider LinkedAppInstance::proof_provider() const {
    // Loads from the store on each call, so a provider made after the stored session changed
    // starts from the new one.
    auto proofs = VidudovuDesktopLantroveGatewayProofProvider::load_from_store(
        services_.auth_url(), desktop_application_id, enrollment_.app_instance_id(), store_,
        services_.trust());
    if (!proofs) {
        throw std::runtime_error("test app instance: " + proofs.error().to_string());
    }
    return std::move(*proofs);
}

ActorBrokerClient LinkedAppInstance::client(std::optional<Url> base) const {
    // A given base changes only where requests go; the proofs are still loaded for the services'
    // own auth URL. Each client gets its own provider.
    return ActorBrokerClient(
        base.value_or(services_.hub_url()), context_,
        std::make_shared<VidudovuDesktopLantroveGatewayProofProvider>(proof_provider()),
        services_.trust());
}

ActorBrokerClient LinkedAppInstance::client_with_presence(
    std::shared_ptr<const FirstNativeLantroveHostPresenceAssertionProvider> presence) const {
    // Builds on a freshly loaded provider, so clients made by client() are not given the presence
    // provider.
    return ActorBrokerClient(services_.hub_url(), context_,
                             std::make_shared<VidudovuDesktopLantroveGatewayProofProvider>(
                                 proof_provider().with_first_native_lantrove_host_presence_provider(
                                     std::move(presence))),
                             services_.trust());
}

std::optional<std::string> LinkedAppInstance::entry(std::string_view account) const {
    auto value = store_.get(desktop_application_id, account);
    // Copies the text, because the view refers to a value that ends with this function. A lookup
    // that yields no value gives nullopt.
    return value ? std::optional<std::string>(value->view()) : std::nullopt;
}

} // namespace corvanthel::testing
