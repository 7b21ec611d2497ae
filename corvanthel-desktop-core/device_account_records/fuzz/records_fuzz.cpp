// Runs every record reader on whatever JSON value arbitrary bytes parse to. A record
// that reads is written and read again and must come back equal.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvanthel/device_account_records/actor_account_sync.hpp"
#include "corvanthel/device_account_records/application_identity.hpp"
#include "corvanthel/device_account_records/broker_queue.hpp"
#include "corvanthel/device_account_records/device_account.hpp"
#include "corvanthel/device_account_records/device_account_bootstrap.hpp"
#include "corvanthel/device_account_records/protected_credential_status.hpp"

namespace {

using namespace corvanthel;

// Takes the whole read result, so a refused value simply ends the check: only accepted records owe
// a round trip. T needs an operator==, and write must return something json::to_value accepts.
template <class T, class Write, class Read>
void round_trip(const std::expected<T, json::JsonError>& record, Write write, Read read) {
    if (!record) {
        return;
    }
    auto again = read(json::to_value(write(*record)));
    // The error test comes first, so again is dereferenced only when it holds a record. The trap
    // turns a wrong result into a crash, which the fuzzer reports with its input.
    if (!again || !(*again == *record)) {
        __builtin_trap();
    }
}

} // namespace

// Called by libFuzzer once per input. Returning 0 for text that does not parse is normal and not a
// finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Borrows the input, which has no terminating NUL, so the length must travel with the pointer.
    // The text readers run before the parse and so also meet input that is not JSON.
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)read_verified_application_identity_text(text);
    (void)read_actor_lifecycle_receipt_text(text);
    auto parsed = json::parse(text);
    if (!parsed) {
        return 0;
    }
    const json::Value& value = *parsed;

    round_trip(read_verified_application_identity(value), write_verified_application_identity,
               read_verified_application_identity);
    (void)read_broker_request(value);
    (void)read_broker_requests(value);
    (void)read_broker_result(value);
    // This writer yields JSON text and can fail, so round_trip does not fit and its steps are
    // spelled out, with a failed write trapping as well.
    if (auto status = read_protected_native_credential_status(value)) {
        (void)is_valid(*status);
        auto written = write_protected_native_credential_status(*status);
        if (!written) {
            __builtin_trap();
        }
        auto again = read_protected_native_credential_status(*json::parse(*written));
        if (!again || !(*again == *status)) {
            __builtin_trap();
        }
    }
    round_trip(read_account_app_instance(value), write_account_app_instance,
               read_account_app_instance);
    round_trip(read_account_enrollment_host(value), write_account_enrollment_host,
               read_account_enrollment_host);
    round_trip(read_device_account_summary(value), write_device_account_summary,
               read_device_account_summary);
    // The ids and revision are fixed, so an input must contain these values to get past the
    // matching. The outcome is dropped; only a crash would count.
    if (auto list = read_device_account_summaries(value)) {
        (void)resolve_selected_actor_account_projection(*list, "areg_1", "as_1", 1);
    }
    if (auto disposition = read_account_bootstrap_disposition(value)) {
        (void)connection_status_word(*disposition);
    }
    (void)read_approved_device_account_bootstrap(value);
    (void)read_local_bootstrap_request(value);
    (void)read_local_bootstrap_requests(value);
    (void)read_local_application_identity(value);
    (void)read_account_bootstrap_delivery(value);
    // The payload result is ignored because a readable assertion may still hold a display that
    // cannot be reduced, which is a legitimate error.
    if (auto assertion = read_actor_account_sync_assertion(value)) {
        (void)actor_account_sync_payload(*assertion);
        round_trip(assertion, write_actor_account_sync_assertion,
                   read_actor_account_sync_assertion);
    }
    if (auto receipt = read_actor_lifecycle_receipt(value)) {
        // Unlike the assertion, a receipt that reads has no excuse here: failing to build its
        // payload traps.
        if (!actor_lifecycle_receipt_payload(*receipt)) {
            __builtin_trap();
        }
        round_trip(receipt, write_actor_lifecycle_receipt, read_actor_lifecycle_receipt);
    }
    return 0;
}
