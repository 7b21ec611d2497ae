/*
 * Splits account service requests into listed reads and everything else. A listed read goes
 * through flights_ under its serialized text, so requests that serialize alike share a key, while
 * anything else goes straight to the transport. A process-wide instance lets separate callers work
 * against the same flights_.
 */
#include "corvanthel/account_service_client/account_service_read_sharing.hpp"

#include <array>

namespace corvanthel {

namespace {

using Answer = std::expected<json::Value, std::string>;

} // namespace

bool account_service_read_only(std::string_view operation) {
    static constexpr std::array<std::string_view, 6> reads{
        "negotiate",
        "describe_caller",
        "list_accounts",
        "list_migration_accounts",
        "bootstrap_disposition",
        "describe_fresh_identity_credential_slot",
    };
    for (const auto read : reads) {
        if (read == operation) {
            return true;
        }
    }
    return false;
}

Answer AccountServiceReadSharing::exchange(AccountServiceTransport& transport,
                                           json::Value request) {
    // Stays false for a non-object, or a missing or non-string operation, so an unrecognized
    // request is handled as a change.
    bool read = false;
    if (request.is_object()) {
        const auto operation = request.find("operation");
        read = operation != request.end() && operation->is_string() &&
               account_service_read_only(operation->get_ref<const std::string&>());
    }
    if (!read) {
        // Called on both sides of the exchange, even when the answer is an error.
        flights_.changing();
        auto answer = transport.exchange(std::move(request));
        flights_.changing();
        return answer;
    }
    // Taken before the lambda can move request away.
    std::string key = request.dump();
    return flights_.read(std::move(key), [&] { return transport.exchange(std::move(request)); });
}

std::shared_ptr<AccountServiceReadSharing> installed_account_service_reads() {
    static const auto reads = std::make_shared<AccountServiceReadSharing>();
    return reads;
}

} // namespace corvanthel
