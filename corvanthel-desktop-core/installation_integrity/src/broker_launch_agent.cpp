#include "corvanthel/installation_integrity/broker_launch_agent.hpp"

#include "corvanthel/foundation/unicode_text.hpp"
#include "corvanthel/platform/property_list.hpp"

namespace corvanthel {

std::filesystem::path broker_launch_agent_path(const std::filesystem::path& home) {
    return home / "Library" / "LaunchAgents" / (std::string(broker_launch_agent_label) + ".plist");
}

std::string broker_launch_agent_text(const std::filesystem::path& agent_path) {
    std::string text;
    text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    text += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
    text += "<plist version=\"1.0\"><dict>\n";
    text += "<key>Label</key><string>" + std::string(broker_launch_agent_label) + "</string>\n";
    text += "<key>ProgramArguments</key><array><string>" +
            platform::xml_escaped(decode_utf8_lossy(agent_path.native())) +
            "</string><string>--serve</string></array>\n";
    text += "<key>RunAtLoad</key><true/>\n";
    text += "<key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>\n";
    text += "<key>ProcessType</key><string>Background</string>\n";
    text += "</dict></plist>\n";
    return text;
}

} // namespace corvanthel
