/*
 * Supplies the keychain and the scene that contact-point tests run against. FaultyKeychain wraps
 * an in-memory keychain and counts reads and writes on the way through. ContactScene puts that
 * keychain into its environment together with time and random callbacks that use the scene's own
 * fields, so a test steers the code under test by changing the scene. The remaining helpers build
 * points, records and JSON items from the scene's defaults.
 */
#include "contact_fixture.hpp"

#include "corvanthel/foundation/encoding.hpp"
#include "corvanthel/foundation/product_identity.hpp"

#include <gtest/gtest.h>

namespace corvanthel::test {

platform::KeychainResult<crypto::SecureBuffer> FaultyKeychain::get(std::string_view service,
                                                                   std::string_view account) {
    // Counted before the fault check, so a refused read still shows up in the total.
    ++gets;
    if (read_fault) {
        return std::unexpected(platform::KeychainFailure{*read_fault, "test"});
    }
    return inner_->get(service, account);
}

platform::KeychainResult<void> FaultyKeychain::set(std::string_view service,
                                                   std::string_view account, crypto::Bytes value) {
    ++sets;
    return inner_->set(service, account, value);
}

platform::KeychainResult<void> FaultyKeychain::remove(std::string_view service,
                                                      std::string_view account) {
    return inner_->remove(service, account);
}

// Reads the inner keychain directly, so looking at an entry neither raises the read count nor
// fails while a fault is set.
std::optional<std::string> FaultyKeychain::stored(std::string_view account) {
    auto value = inner_->get(desktop_application_id, account);
    if (!value) {
        return std::nullopt;
    }
    return std::string(value->view());
}

ContactScene::ContactScene() : keychain(std::make_shared<FaultyKeychain>()) {
    env.keychain = keychain;
    // Reads the field at each call, so a test that moves the scene's time affects later answers.
    // The callbacks hold the scene's address, and a copied environment would still point at the
    // original scene.
    env.now = [this] { return now; };
    // Each draw is filled with its own number, so seeds and anchors differ.
    env.random =
        [this](std::size_t size) -> std::expected<crypto::SecureBuffer, crypto::CryptoError> {
        ++draws;
        crypto::SecureBuffer bytes(size);
        for (std::size_t i = 0; i < size; ++i) {
            // The first draw yields 16, 17, 18 and so on, the second starts at 32. The cast keeps
            // eight bits, so draw 17 (272) repeats draw 1.
            bytes.data()[i] = static_cast<std::uint8_t>(draws * 16 + i);
        }
        return bytes;
    };
}

std::vector<contact_points::ContactPointInput> ContactScene::points(int count) {
    std::vector<contact_points::ContactPointInput> out;
    for (int i = 0; i < count; ++i) {
        // Every byte of a point's key is its index plus one, so keys stay distinct for up to 256
        // points.
        std::vector<std::uint8_t> key(32, static_cast<std::uint8_t>(i + 1));
        const std::string n = std::to_string(i);
        out.push_back({"point-" + n, "actor:" + n, "https://contact" + n + ".example.com",
                       encoding::base64_encode(key)});
    }
    return out;
}

contact_points::ControllerRecord ContactScene::record(const contact_points::ContactScope& scope,
                                                      std::int64_t epoch,
                                                      std::string_view seed_base64,
                                                      std::string anchor) const {
    contact_points::ControllerRecord r;
    r.contract = contact_points::controller_contract;
    r.principal_digest = contact_points::principal_digest(principal);
    r.subject_id = subject;
    r.scope = scope;
    r.anchor_ref = std::move(anchor);
    r.authority_epoch = epoch;
    r.seed_base64 = crypto::SecureBuffer(seed_base64);
    return r;
}

void ContactScene::store(const contact_points::ControllerRecord& r) {
    // A failed assertion leaves only this function, so the calling test carries on after it.
    ASSERT_TRUE(contact_points::store_controller(*keychain, principal, r));
}

std::string ContactScene::account(const contact_points::ContactScope& scope) const {
    return *contact_points::controller_name(principal, subject, scope);
}

json::Value contact_item(json::Value set, bool disabled) {
    json::Value item = json::Value::object();
    item["set"] = std::move(set);
    item["disabled"] = disabled;
    return item;
}

} // namespace corvanthel::test
