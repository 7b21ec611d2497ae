#include "corvanthel/account_service_client/account_service_read_sharing.hpp"

#include <array>
#include <future>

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

struct AccountServiceReadSharing::Flight {
    std::uint64_t changes_at_start = 0;
    std::shared_future<Answer> answer;
};

Answer AccountServiceReadSharing::exchange(AccountServiceTransport& transport,
                                           json::Value request) {
    bool read = false;
    if (request.is_object()) {
        const auto operation = request.find("operation");
        read = operation != request.end() && operation->is_string() &&
               account_service_read_only(operation->get_ref<const std::string&>());
    }
    if (!read) {
        {
            std::lock_guard lock(mutex_);
            ++changes_;
        }
        return transport.exchange(std::move(request));
    }

    std::string key = request.dump();
    std::promise<Answer> sent;
    std::shared_ptr<Flight> own;
    {
        std::unique_lock lock(mutex_);
        if (auto found = flights_.find(key);
            found != flights_.end() && found->second->changes_at_start == changes_) {
            auto joined = found->second->answer;
            ++joined_;
            lock.unlock();
            return joined.get();
        }
        own = std::make_shared<Flight>(Flight{changes_, sent.get_future().share()});
        flights_.insert_or_assign(key, own);
    }
    // The flight ends however the request ends, so a later read never joins one
    // that will not answer; the reads that joined get what this one gets.
    auto land = [&] {
        std::lock_guard lock(mutex_);
        if (auto found = flights_.find(key); found != flights_.end() && found->second == own) {
            flights_.erase(found);
        }
    };
    try {
        Answer answer = transport.exchange(std::move(request));
        land();
        sent.set_value(answer);
        return answer;
    } catch (...) {
        land();
        sent.set_exception(std::current_exception());
        throw;
    }
}

std::shared_ptr<AccountServiceReadSharing> installed_account_service_reads() {
    static const auto reads = std::make_shared<AccountServiceReadSharing>();
    return reads;
}

} // namespace corvanthel
