// COM port names as both serial backends read them.
#include <gtest/gtest.h>

#include "port_names.h"

namespace {

using serial_os::port_names::ComName;
using serial_os::port_names::ParseCom;

// In C++ source "\\\\.\\COM" is \\.\COM. The digits give the number without leading zeros, so
// COM007 gives 7 and TELVAR_COM7; 65535 is the largest accepted.
TEST(PortNames, ComNameGivesItsNumberAndVariable) {
    struct Case {
        const char* name;
        unsigned number;
        const char* variable;
    };
    const Case cases[] = {
        {"\\\\.\\COM1", 1, "TELVAR_COM1"},
        {"\\\\.\\COM0", 0, "TELVAR_COM0"},  // taken; the backend decides what it names
        {"\\\\.\\COM007", 7, "TELVAR_COM7"},
        {"\\\\.\\COM65535", 65535, "TELVAR_COM65535"},
    };
    for (const Case& c : cases) {
        ComName com;
        ASSERT_TRUE(ParseCom(c.name, com)) << c.name;
        EXPECT_EQ(com.number, c.number) << c.name;
        EXPECT_STREQ(com.variable, c.variable) << c.name;
    }
}

TEST(PortNames, AnyOtherNameIsNoComName) {
    // Rejected: no prefix, no digits, a trailing letter, a sign or space, 65536 one past the
    // largest, a lower-case prefix, a path and a URL.
    const char* const names[] = {
        "",
        "COM1",
        "\\\\.\\COM",
        "\\\\.\\COM1x",
        "\\\\.\\COM+1",
        "\\\\.\\COM -1",
        "\\\\.\\COM65536",
        "\\\\.\\com1",
        "/dev/ttyS0",
        "rfc2217://127.0.0.1:7003",
    };
    for (const char* name : names) {
        ComName com;
        EXPECT_FALSE(ParseCom(name, com)) << name;
    }
}

}  // namespace
