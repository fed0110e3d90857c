// The port names the test doubles answer to: "\\.\COM<n>", n in plain decimal. Stricter
// than the backends on purpose (no leading zeros), so a test names its port one way.
#pragma once

#include <cstdlib>
#include <cstring>

namespace test_ports {

inline bool ParsePortPath(const char* path, unsigned& com) {
    static const char kPrefix[] = "\\\\.\\COM";
    if (!path || std::strncmp(path, kPrefix, sizeof kPrefix - 1) != 0) return false;
    const char* digits = path + sizeof kPrefix - 1;
    if (*digits < '0' || *digits > '9' || (digits[0] == '0' && digits[1] != '\0')) return false;
    char* end = nullptr;
    const unsigned long n = std::strtoul(digits, &end, 10);
    if (*end != '\0' || n > 0xFFFFu) return false;
    com = static_cast<unsigned>(n);
    return true;
}

}  // namespace test_ports
