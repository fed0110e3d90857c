// TELVAR_ListPorts: its arguments, and this machine's own ports as sysfs shows them (the
// field-by-field cases run against built trees in tests/serial/test_port_list.cpp).
#include <gtest/gtest.h>
#include <telvar/telvar.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::vector<TELVAR_PortInfo> ListAll() {
    int count = 0;
    EXPECT_EQ(TELVAR_ListPorts(nullptr, 0, &count), 0);
    std::vector<TELVAR_PortInfo> ports(static_cast<std::size_t>(count) + 1);
    int again = 0;
    EXPECT_EQ(TELVAR_ListPorts(ports.data(), static_cast<int>(ports.size()), &again), 0);
    EXPECT_EQ(again, count);
    ports.resize(static_cast<std::size_t>(again));
    return ports;
}

TEST(ListPorts, RefusesWhatItCannotFill) {
    TELVAR_PortInfo one;
    int count = 7;
    EXPECT_EQ(TELVAR_ListPorts(&one, 1, nullptr), -15);
    EXPECT_EQ(TELVAR_ListPorts(&one, -1, &count), -15);
    EXPECT_EQ(TELVAR_ListPorts(nullptr, 1, &count), -15);
    EXPECT_EQ(count, 7);
    // No slot is involved: nothing is stored.
    EXPECT_EQ(TELVAR_State(0), 0);
}

TEST(ListPorts, WritesNoRecordBeyondCapacity) {
    const std::vector<TELVAR_PortInfo> all = ListAll();
    std::vector<TELVAR_PortInfo> two(3);
    two[1].Name[0] = '#';
    two[2].Name[0] = '#';
    int count = 0;
    ASSERT_EQ(TELVAR_ListPorts(two.data(), 1, &count), 0);
    EXPECT_EQ(count, static_cast<int>(all.size()));
    if (!all.empty()) {
        EXPECT_STREQ(two[0].Name, all[0].Name);
    }
    EXPECT_EQ(two[1].Name[0], '#');
}

#if defined(__linux__)
// What sysfs says of this machine's ttys: the serial-core ones (with a "type") have a
// UART behind them unless the type is 0; other ttys with a device are ports too.
std::set<std::string> PortsInSysfs(std::set<std::string>& withoutUart) {
    std::set<std::string> ports;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator("/sys/class/tty", error)) {
        const fs::path tty = entry.path();
        if (!fs::exists(tty / "device")) continue;
        const std::string name = "/dev/" + tty.filename().string();
        std::ifstream typeFile(tty / "type");
        int type = -1;
        if (typeFile >> type && type == 0) {
            withoutUart.insert(name);
        } else {
            ports.insert(name);
        }
    }
    return ports;
}

TEST(ListPorts, ThisMachinesUartsAndNotItsEmptyOnes) {
    std::set<std::string> withoutUart;
    const std::set<std::string> expected = PortsInSysfs(withoutUart);
    std::set<std::string> listed;
    for (const TELVAR_PortInfo& port : ListAll()) {
        listed.insert(port.Name);
        EXPECT_EQ(withoutUart.count(port.Name), 0u) << port.Name << " has no UART";
        const fs::path tty = "/sys/class/tty" / fs::path(port.Name).filename();
        if (fs::exists(tty / "type")) {
            EXPECT_EQ(port.Kind, TELVAR_PORT_UART) << port.Name;
            EXPECT_NE(std::string(port.Description).find("UART"), std::string::npos) << port.Name;
            EXPECT_NE(port.Location[0], '\0') << port.Name;
        }
    }
    EXPECT_EQ(listed, expected);
    std::cout << "this machine: " << listed.size() << " port(s), " << withoutUart.size()
              << " ttyS without a UART\n";
}
#endif

}  // namespace
