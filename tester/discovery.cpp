#include "discovery.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace ombrel {
namespace {

const char* KindWord(int kind) {
    switch (kind) {
        case TELVAR_PORT_UART: return "UART";
        case TELVAR_PORT_USB: return "USB";
        case TELVAR_PORT_NETWORK: return "network";
        default: return "other";
    }
}

// The machine's ports, whatever their number.
std::vector<TELVAR_PortInfo> MachinePorts() {
    int count = 0;
    std::vector<TELVAR_PortInfo> ports;
    // A port may come between the count and the list: ask again until both agree.
    for (int attempt = 0; attempt < 3; ++attempt) {
        ports.resize(static_cast<std::size_t>(count));
        if (TELVAR_ListPorts(ports.data(), count, &count) != 0) return {};
        if (count <= static_cast<int>(ports.size())) break;
    }
    ports.resize(static_cast<std::size_t>(count) < ports.size() ? static_cast<std::size_t>(count)
                                                                 : ports.size());
    return ports;
}

TELVAR_PortInfo NetworkPort(const std::string& name) {
    TELVAR_PortInfo port = {};
    std::snprintf(port.Name, sizeof port.Name, "%s", name.c_str());
    port.Kind = TELVAR_PORT_NETWORK;
    return port;
}

}  // namespace

std::string PortLines(const TELVAR_PortInfo& port, int width) {
    char head[600];
    std::snprintf(head, sizeof head, "%-*s  %-7s  %s", width, port.Name, KindWord(port.Kind),
                  port.Description);
    std::string lines = head;
    while (!lines.empty() && lines.back() == ' ') lines.pop_back();
    lines += "\n";
    // What else is known, on lines of their own under the description.
    const std::string indent(static_cast<std::size_t>(width) + 11, ' ');
    std::string details;
    const auto add = [&details](const std::string& part) {
        if (!details.empty()) details += ", ";
        details += part;
    };
    if (port.Manufacturer[0] != '\0') add(port.Manufacturer);
    if (port.VendorId != 0 || port.ProductId != 0) {
        char ids[32];
        std::snprintf(ids, sizeof ids, "USB %04x:%04x", unsigned(port.VendorId),
                      unsigned(port.ProductId));
        add(ids);
    }
    if (port.SerialNumber[0] != '\0') add(std::string("serial ") + port.SerialNumber);
    if (port.Interface[0] != '\0') add(std::string("interface ") + port.Interface);
    if (port.Location[0] != '\0') add(std::string("at ") + port.Location);
    if (!details.empty()) lines += indent + details + "\n";
    if (port.ById[0] != '\0') lines += indent + port.ById + "\n";
    if (port.ByPath[0] != '\0') lines += indent + port.ByPath + "\n";
    return lines;
}

int ListPorts(const CommandLine& line) {
    std::vector<TELVAR_PortInfo> ports = MachinePorts();
    for (const std::string& name : line.morePorts) ports.push_back(NetworkPort(name));
    if (ports.empty()) {
        std::printf("No serial ports found\n");
        return 0;
    }
    int width = 12;
    for (const TELVAR_PortInfo& port : ports) {
        const int length = static_cast<int>(std::strlen(port.Name));
        if (length > width) width = length;
    }
    for (const TELVAR_PortInfo& port : ports) std::printf("%s", PortLines(port, width).c_str());
    return 0;
}

}  // namespace ombrel
