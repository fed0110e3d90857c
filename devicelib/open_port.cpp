// Opening a slot on a port given by name: COM3, a device path, rfc2217://HOST:PORT.
#include <telvar/telvar.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "library.h"
#include "rfc2217/url.h"

namespace telvar {
namespace {

// Longer names are refused first, so every name that gets further fits the 260-byte path and label
// with room to spare.
constexpr std::size_t kLongestName = 255;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// "COM" and a number in decimal, any case: the number; -1 for any other name.
long ComNumber(const char* name) {
    const bool com = (name[0] == 'C' || name[0] == 'c') && (name[1] == 'O' || name[1] == 'o') &&
                     (name[2] == 'M' || name[2] == 'm');
    // At most five digits after "COM", which keeps strtol well inside long; e.g. "com00012" gives
    // 12, while "COM", "COM3a" and "COM123456" give -1.
    if (!com || !IsDigit(name[3]) || std::strlen(name + 3) > 5) return -1;
    for (const char* p = name + 3; *p != '\0'; ++p) {
        if (!IsDigit(*p)) return -1;
    }
    const long number = std::strtol(name + 3, nullptr, 10);
    // A number above 0xFFFF, such as "COM70000", gives -1, so the name goes on to the URL and path
    // checks instead.
    return number <= 0xFFFF ? number : -1;
}

bool IsDevicePath(const char* name) {
    return name[0] == '/' || std::strncmp(name, "\\\\.\\", 4) == 0 ||
           std::strncmp(name, "\\\\?\\", 4) == 0;
}

}  // namespace

bool ResolvePortName(const char* name, PortName& port, const char*& why) {
    why = nullptr;
    if (name == nullptr) {
        why = "no name (null pointer)";
    } else if (name[0] == '\0') {
        why = "the name is empty";
    } else if (std::strlen(name) > kLongestName) {
        why = "longer than 255 characters";
    }
    if (why != nullptr) return false;
    const long number = ComNumber(name);
    rfc2217::Address address;
    // COM names are tried first, so "COM12" opens as \\.\COM12 even though it would never pass as
    // a device path.
    if (number >= 0) {
        // As TELVAR_Open(n) opens it, and named in the trace as it names it.
        std::snprintf(port.path, sizeof port.path, "\\\\.\\COM%ld", number);
        std::snprintf(port.label, sizeof port.label, "COM%ld", number);
        return true;
    }
    if (rfc2217::IsUrl(name)) {
        // The URL is parsed only to check it; a valid one is still kept as written.
        if (!rfc2217::ParseUrl(name, address)) {
            why = "a network port is rfc2217://HOST:PORT, with a port from 1 to 65535";
            return false;
        }
    } else if (std::strstr(name, "://") != nullptr) {
        why = "a network port is rfc2217://HOST:PORT; no other scheme is served";
        return false;
    } else if (!IsDevicePath(name)) {
        why = "not COM<n>, a device path or rfc2217://HOST:PORT";
        return false;
    }
    std::snprintf(port.path, sizeof port.path, "%s", name);
    std::snprintf(port.label, sizeof port.label, "%s", name);
    return true;
}

int RefusePortName(unsigned short portNumber, const char* function, const char* name,
                   const char* why) {
    // The name is cut to 255 characters in the trace, and a null name is traced as empty.
    Trace(portNumber, "%s: Wrong argument passed to the function: port name '%.255s': %s\n",
          function, name != nullptr ? name : "", why);
    return Store(portNumber, kWrongArgument);
}

}  // namespace telvar

extern "C" int TELVAR_OpenPort(unsigned short PortNumber, const char* PortName) {
    using namespace telvar;
    if (!InRange(PortNumber)) return kPortOutOfRange;
    // The lock is taken before the name is checked, so a refusal's trace and stored -15 also
    // happen in the slot's turn.
    SlotTurn turn(g_slots[PortNumber].lock);
    telvar::PortName port;
    const char* why = nullptr;
    if (!ResolvePortName(PortName, port, why)) {
        return RefusePortName(PortNumber, "TELVAR_OpenPort", PortName, why);
    }
    return OpenSlot(PortNumber, port.path, port.label);
}
