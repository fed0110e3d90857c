/*
 * Splits a \\.\COM<n> port name into n and the name of that port's variable.
 */
#include "port_names.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace serial_os {
namespace port_names {

bool ParseCom(const char* name, ComName& com) {
    static const char kPrefix[] = "\\\\.\\COM";
    if (std::strncmp(name, kPrefix, sizeof kPrefix - 1) != 0) return false;
    const char* digits = name + sizeof kPrefix - 1;
    // A digit must come first, since strtoul would skip spaces and accept a sign.
    if (*digits < '0' || *digits > '9') return false;
    char* end = nullptr;
    const unsigned long value = std::strtoul(digits, &end, 10);
    // \\.\COM12 gives 12 and TELVAR_COM12; trailing text or a value over 65535 fails.
    if (*end != '\0' || value > 0xFFFFu) return false;
    com.number = static_cast<unsigned>(value);
    std::snprintf(com.variable, sizeof com.variable, "TELVAR_COM%u", com.number);
    return true;
}

}  // namespace port_names
}  // namespace serial_os
