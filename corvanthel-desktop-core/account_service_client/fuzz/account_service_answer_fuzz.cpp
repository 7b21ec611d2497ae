// Feeds arbitrary bytes to the application as the account service's answer: the
// transport's reading of the text, the envelope decoder, and every typed client
// operation on top of it. Where the envelope decoder's check is the kind's full
// record reader, an accepted payload must also read into its type.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "corvanthel/account_service_client/account_service_client.hpp"
#include "corvanthel/account_service_client/account_service_protocol.hpp"
#include "corvanthel/account_service_client/account_service_transport.hpp"

namespace {

using namespace corvanthel;

// Answers every request with the one answer under test.
class ReplayTransport final : public AccountServiceTransport {
  public:
    explicit ReplayTransport(std::expected<json::Value, std::string> answer)
        : answer_(std::move(answer)) {}
    std::expected<json::Value, std::string> exchange(json::Value) override { return answer_; }

  private:
    std::expected<json::Value, std::string> answer_;
};

void check_decoded(const json::Value& answer) {
    auto decoded = decode_account_service_response(answer);
    if (!decoded) {
        return;
    }
    const json::Value* result = json::member(answer, "result");
    if (result == nullptr || !result->is_string() ||
        result->get_ref<const std::string&>() != result_name(decoded->kind)) {
        __builtin_trap();
    }
    using K = AccountServiceResponseKind;
    switch (decoded->kind) {
    case K::Protocol:
        if (!read_account_service_protocol(decoded->payload)) {
            __builtin_trap();
        }
        break;
    case K::FirstNativeLantroveHostPresence:
        if (!read_first_native_lantrove_host_presence_outcome(decoded->payload)) {
            __builtin_trap();
        }
        break;
    case K::FreshIdentityCredentialSlot: {
        FreshIdentityCredentialSlotRecord slot{};
        if (!decode_json(decoded->payload, slot)) {
            __builtin_trap();
        }
        break;
    }
    default:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto answer = read_account_service_answer(text);
    if (answer) {
        check_decoded(*answer);
    }

    const DeviceAccountClient client(std::make_shared<ReplayTransport>(std::move(answer)));
    (void)client.negotiate();
    (void)client.list_accounts();
    (void)client.describe_caller();
    (void)client.begin_bootstrap("da", "pk", "ch", {"a"}, "n", "e");
    (void)client.reject_bootstrap("l", "n");
    (void)client.bootstrap_disposition("app");
    (void)client.deliver_ready_bootstrap("n");
    (void)client.describe_fresh_identity_credential_slot("n");
    (void)client.initialize_lantrove_host_presence_enrollment();
    (void)client.prepare_lantrove_host_presence_enrollment({});
    (void)client.commit_lantrove_host_presence_enrollment({});
    (void)client.assertion({});
    return 0;
}
