// A later launch's message as the running instance reads it from its socket,
// then every link in it through the open-link route.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/deep_links.hpp"
#include "shell/launch_arguments.hpp"
#include "shell/single_instance.hpp"

namespace {

class SilentHost final : public corvanthel::app::ShellHost {
  public:
    std::expected<void, std::string> focus_main_window() override { return {}; }
    std::expected<void, std::string> emit_activation_event() override { return {}; }
    std::expected<void, std::string> set_badge(const corvanthel::app::CallingWindow&,
                                               std::uint32_t) override {
        return {};
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvanthel::app;
    auto launch = decode_later_launch(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!launch) {
        return 0;
    }
    (void)route_launch_arguments(launch->arguments);
    PendingState state;
    SilentHost host;
    for (const auto& argument : launch->arguments) {
        (void)deliver_deep_links({state, host}, {argument});
    }
    return 0;
}
