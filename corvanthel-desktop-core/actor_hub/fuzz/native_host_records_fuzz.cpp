// Feeds arbitrary bytes to the native binding journal and the web sign-in
// readers: a journal that decodes must write back to text that decodes as the
// same journal, and no input may make a reader fail other than by its error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvanthel/actor_hub/native_binding.hpp"
#include "corvanthel/actor_hub/web_signin.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanthel;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto journal = NativeBindingJournal::decode(text)) {
        auto written = write_native_binding_journal(*journal);
        if (!written) {
            __builtin_trap();
        }
        auto again = NativeBindingJournal::decode(*written);
        if (!again || !(*again == *journal)) {
            __builtin_trap();
        }
    }

    auto value = json::parse(text);
    if (!value) {
        return 0;
    }
    if (auto scope = read_native_web_signin_scope(*value)) {
        (void)validate_native_web_signin_scope(*scope, LantroveSigningIntent{});
    }
    if (auto approval = read_native_web_signin_approval(*value)) {
        (void)native_web_signin_approval_signing_text(*approval);
    }
    return 0;
}
