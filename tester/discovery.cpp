/*
 * Lists the machine's serial ports, adds the network ports named on the command line, and prints
 * each port with what is known of it. With probing, every port is asked for a QUENTA device at
 * once, and each probe's result is printed under its port. MachinePorts and NetworkPort build one
 * list and Width sizes its name column. ProbeAll fills one result per port in the same order, and
 * PortLines and ProbeLine format one port and one result.
 */
#include "discovery.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace ombrel {
namespace {

// At most this many probe threads run, and each passes its own number, 0 to 7, to TELVAR_ProbePort
// as its slot, so no two threads share a slot.
constexpr unsigned short kSlots = 8;

// Word for the kind column, which PortLines pads to seven characters; any kind not listed here
// prints as other.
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
        // The first pass has room for nothing and only learns the count through the last argument;
        // a second pass with room for that many normally agrees and ends the loop.
        ports.resize(static_cast<std::size_t>(count));
        // A failing call gives an empty list, which ListPorts reports as no ports found.
        if (TELVAR_ListPorts(ports.data(), count, &count) != 0) return {};
        if (count <= static_cast<int>(ports.size())) break;
    }
    // After three passes that still disagree, the list keeps only the entries there was room for;
    // when fewer came back than there was room for, it shrinks to that count.
    ports.resize(static_cast<std::size_t>(count) < ports.size() ? static_cast<std::size_t>(count)
                                                                 : ports.size());
    return ports;
}

// A network port made from its name alone: every other field stays zero or empty, so PortLines
// prints its head line and no detail lines.
TELVAR_PortInfo NetworkPort(const std::string& name) {
    TELVAR_PortInfo port = {};
    // The name is cut to fit the Name field and always ends with a terminator.
    std::snprintf(port.Name, sizeof port.Name, "%s", name.c_str());
    port.Kind = TELVAR_PORT_NETWORK;
    return port;
}

// Every port probed at once, one slot per thread: a port without a device costs the
// give-up time once, not once per port.
std::vector<TELVAR_ProbeResult> ProbeAll(const std::vector<TELVAR_PortInfo>& ports) {
    // One result per port at the same index; each index is taken by exactly one thread, so no
    // result is written twice and no lock is needed.
    std::vector<TELVAR_ProbeResult> results(ports.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    // With 3 ports, three threads start; with 20, eight threads share them, each taking the next
    // free index until none is left.
    for (unsigned short slot = 0; slot < kSlots && slot < ports.size(); ++slot) {
        workers.emplace_back([&, slot] {
            // next++ hands out indices 0, 1, 2, ... across the threads; a thread stops at the
            // first index past the end.
            for (std::size_t i = next++; i < ports.size(); i = next++) {
                TELVAR_ProbeResult& result = results[i];
                const int status = TELVAR_ProbePort(slot, ports[i].Name, &result);
                if (status != 0) {
                    // The name itself was refused: no port was tried.
                    result = TELVAR_ProbeResult();
                    result.Outcome = TELVAR_PROBE_ABSENT;
                    result.Status = status;
                    std::snprintf(result.Reason, sizeof result.Reason,
                                  "not a port name (COM3, /dev/ttyUSB0, rfc2217://HOST:PORT)");
                }
            }
        });
    }
    // The results are read only after every thread has ended.
    for (std::thread& worker : workers) worker.join();
    return results;
}

int Width(const std::vector<TELVAR_PortInfo>& ports) {
    // The name column is at least 12 wide, or as wide as the longest name: names of 4 and 15
    // characters give 15.
    int width = 12;
    for (const TELVAR_PortInfo& port : ports) {
        const int length = static_cast<int>(std::strlen(port.Name));
        if (length > width) width = length;
    }
    return width;
}

}  // namespace

std::string ProbeLine(const TELVAR_ProbeResult& result) {
    char line[1024];
    switch (result.Outcome) {
        case TELVAR_PROBE_DEVICE:
            // The firmware version holds the major number in its high byte and the minor in its
            // low byte: 0x0105 prints as 1.05.
            std::snprintf(line, sizeof line, "QUENTA device %d: %s, firmware %d.%02d, %s",
                          result.ProductNumber, result.ProductId, result.FirmwareVersion >> 8,
                          result.FirmwareVersion & 0xFF, result.FirmwareDate);
            break;
        case TELVAR_PROBE_BUSY: std::snprintf(line, sizeof line, "busy: %s", result.Reason); break;
        case TELVAR_PROBE_ABSENT:
            std::snprintf(line, sizeof line, "absent: %s", result.Reason);
            break;
        case TELVAR_PROBE_NO_DEVICE:
            std::snprintf(line, sizeof line, "no device: %s", result.Reason);
            break;
        // Any outcome not named above prints as no answer.
        default: std::snprintf(line, sizeof line, "no answer: %s", result.Reason); break;
    }
    return line;
}

std::string PortLines(const TELVAR_PortInfo& port, int width) {
    char head[600];
    // The name is padded to width and the kind to 7, each followed by two blanks, so the
    // description starts width + 11 characters in.
    std::snprintf(head, sizeof head, "%-*s  %-7s  %s", width, port.Name, KindWord(port.Kind),
                  port.Description);
    // Blanks left at the end by an empty description are trimmed before the line ends.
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
    // Printed when either ID is non-zero, as four hex digits each: 0x1a and 0x2b give USB
    // 001a:002b.
    if (port.VendorId != 0 || port.ProductId != 0) {
        char ids[32];
        std::snprintf(ids, sizeof ids, "USB %04x:%04x", unsigned(port.VendorId),
                      unsigned(port.ProductId));
        add(ids);
    }
    if (port.SerialNumber[0] != '\0') add(std::string("serial ") + port.SerialNumber);
    if (port.Interface[0] != '\0') add(std::string("interface ") + port.Interface);
    if (port.Location[0] != '\0') add(std::string("at ") + port.Location);
    // Manufacturer, IDs, serial, interface and location share one line, joined by commas; the two
    // link names get a line each.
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
        // With no ports, a plain listing succeeds, but a probe that found nothing fails with 1.
        return line.probe ? 1 : 0;
    }
    const int width = Width(ports);
    if (!line.probe) {
        for (const TELVAR_PortInfo& port : ports) std::printf("%s", PortLines(port, width).c_str());
        return 0;
    }
    const std::vector<TELVAR_ProbeResult> results = ProbeAll(ports);
    int devices = 0;
    const std::string indent(static_cast<std::size_t>(width) + 11, ' ');
    for (std::size_t i = 0; i < ports.size(); ++i) {
        // Each port's lines come first, then its probe result, indented under the description
        // column.
        std::printf("%s%s%s\n", PortLines(ports[i], width).c_str(), indent.c_str(),
                    ProbeLine(results[i]).c_str());
        if (results[i].Outcome == TELVAR_PROBE_DEVICE) ++devices;
    }
    if (devices == 0) {
        std::printf("No QUENTA device found\n");
    } else {
        std::printf("%d QUENTA device%s found\n", devices, devices == 1 ? "" : "s");
    }
    // The exit code is 0 as soon as one device answered, whatever the other ports gave.
    return devices > 0 ? 0 : 1;
}

}  // namespace ombrel
