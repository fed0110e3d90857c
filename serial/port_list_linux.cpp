// Linux: the serial ports are the ttys of sysfs (sys/class/tty) that have a device
// behind them. A serial-core port whose "type" is 0 has no UART (the kernel makes
// ttyS0 to ttyS3 whatever the machine has) and is left out; ptys, consoles and virtual
// terminals have no device at all. Everything is read with plain system calls into
// fixed buffers (opendir, fopen and realpath would allocate).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "folder_entries.h"
#include "port_list.h"

namespace {

using serial_os::ListedPort;
using serial_os::port_list::NameBefore;

constexpr std::size_t kPathSize = 512;
constexpr int kMostTtys = 256;
constexpr std::size_t kTtyNameSize = 48;

// snprintf, false when the text was cut: a path cut short names another file.
bool Format(char* out, std::size_t size, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
bool Format(char* out, std::size_t size, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(out, size, format, args);
    va_end(args);
    return n >= 0 && static_cast<std::size_t>(n) < size;
}

const char* BaseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

void CutLastPart(char* path) {
    char* slash = std::strrchr(path, '/');
    if (slash != nullptr) *slash = '\0';
}

// Takes "." and ".." out of a path, in place.
void Normalize(char* path) {
    char* const start = path + (path[0] == '/' ? 1 : 0);
    char* out = start;
    const char* in = start;
    while (*in != '\0') {
        while (*in == '/') ++in;
        const char* end = in;
        while (*end != '\0' && *end != '/') ++end;
        const std::size_t length = static_cast<std::size_t>(end - in);
        if (length == 2 && in[0] == '.' && in[1] == '.') {
            while (out > start && *(out - 1) != '/') --out;
            if (out > start) --out;
        } else if (length > 0 && !(length == 1 && in[0] == '.')) {
            if (out > start) *out++ = '/';
            std::memmove(out, in, length);
            out += length;
        }
        in = end;
    }
    *out = '\0';
}

// Where a symbolic link leads, as a path: sysfs links run between real folders, so
// joining the target to the link's folder and taking out ".." finds it.
bool FollowLink(const char* link, char* out, std::size_t size) {
    char target[kPathSize];
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 0) return false;
    target[n] = '\0';
    if (target[0] == '/') {
        if (!Format(out, size, "%s", target)) return false;
    } else {
        char folder[kPathSize];
        if (!Format(folder, sizeof folder, "%s", link)) return false;
        CutLastPart(folder);
        if (!Format(out, size, "%s/%s", folder, target)) return false;
    }
    Normalize(out);
    return true;
}

// A sysfs attribute without its line end; false when the folder has none.
bool ReadAttribute(const char* folder, const char* name, char* text, std::size_t size) {
    char path[kPathSize];
    if (!Format(path, sizeof path, "%s/%s", folder, name)) return false;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = read(fd, text, size - 1);
    close(fd);
    if (n < 0) return false;
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == ' ')) --n;
    text[n] = '\0';
    return true;
}

bool HasAttribute(const char* folder, const char* name) {
    char path[kPathSize];
    return Format(path, sizeof path, "%s/%s", folder, name) && access(path, F_OK) == 0;
}

// The last part of where a device's "subsystem" link leads: usb, pci, pnp, platform.
bool Subsystem(const char* device, char* name, std::size_t size) {
    char link[kPathSize];
    char target[kPathSize];
    if (!Format(link, sizeof link, "%s/subsystem", device)) return false;
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 0) return false;
    target[n] = '\0';
    return Format(name, size, "%s", BaseName(target));
}

// --- one tty ---

struct Tty {
    char folder[kPathSize];  // sys/devices/.../tty/ttyUSB0
    char device[kPathSize];  // where its "device" link leads
};

// False for a tty with no device behind it.
bool FindTty(const char* root, const char* name, Tty& tty) {
    char link[kPathSize];
    char deviceLink[kPathSize];
    if (!Format(link, sizeof link, "%s/sys/class/tty/%s", root, name)) return false;
    // Older kernels have real folders in sys/class.
    if (!FollowLink(link, tty.folder, sizeof tty.folder) &&
        !Format(tty.folder, sizeof tty.folder, "%s", link)) {
        return false;
    }
    return Format(deviceLink, sizeof deviceLink, "%s/device", tty.folder) &&
           FollowLink(deviceLink, tty.device, sizeof tty.device);
}

bool Listed(const char* root, const char* name) {
    Tty tty;
    if (!FindTty(root, name, tty)) return false;
    char type[16];
    // A serial-core port tells its UART's type; 0 is none (PORT_UNKNOWN).
    return !ReadAttribute(tty.folder, "type", type, sizeof type) || std::atoi(type) != 0;
}

// The USB device above the tty's device (it has idVendor) and the interface just below
// it on the way; false when there is none.
bool FindUsb(const char* root, const char* device, char* usb, char* interface) {
    char top[kPathSize];
    if (!Format(top, sizeof top, "%s/sys/devices", root)) return false;
    std::strcpy(usb, device);
    interface[0] = '\0';
    while (std::strlen(usb) > std::strlen(top)) {
        if (HasAttribute(usb, "idVendor")) return true;
        std::strcpy(interface, usb);
        CutLastPart(usb);
    }
    return false;
}

unsigned short HexAttribute(const char* folder, const char* name) {
    char text[16];
    if (!ReadAttribute(folder, name, text, sizeof text)) return 0;
    return static_cast<unsigned short>(std::strtoul(text, nullptr, 16));
}

void DescribeUsb(const char* usb, const char* interface, ListedPort& port) {
    port.kind = ListedPort::kUsb;
    port.vendorId = HexAttribute(usb, "idVendor");
    port.productId = HexAttribute(usb, "idProduct");
    ReadAttribute(usb, "serial", port.serialNumber, sizeof port.serialNumber);
    ReadAttribute(usb, "manufacturer", port.manufacturer, sizeof port.manufacturer);
    ReadAttribute(usb, "product", port.product, sizeof port.product);
    if (interface[0] != '\0') {
        ReadAttribute(interface, "interface", port.interfaceName, sizeof port.interfaceName);
        Format(port.location, sizeof port.location, "%s", BaseName(interface));
    }
    Format(port.description, sizeof port.description, "%s",
                  port.product[0] != '\0' ? port.product : "USB serial port");
}

// The UART types of serial_core.h that PCs and boards have.
const char* const kUartTypes[] = {"",       "8250",   "16450",   "16550",   "16550A",
                                  "Cirrus", "16650",  "16650V2", "16750",   "Startech",
                                  "16C950", "16654",  "16850",   "RSA",     "NS16550A"};

void DescribeUart(const Tty& tty, ListedPort& port) {
    port.kind = ListedPort::kUart;
    char type[16] = {};
    ReadAttribute(tty.folder, "type", type, sizeof type);
    const int number = std::atoi(type);
    const int known = static_cast<int>(sizeof kUartTypes / sizeof kUartTypes[0]);
    if (number > 0 && number < known) {
        Format(port.description, sizeof port.description, "%s UART", kUartTypes[number]);
    } else {
        Format(port.description, sizeof port.description, "UART");
    }
    // Newer kernels put serial-base devices between the port and its hardware.
    char hardware[kPathSize];
    char subsystem[64] = {};
    std::strcpy(hardware, tty.device);
    while (Subsystem(hardware, subsystem, sizeof subsystem) &&
           std::strcmp(subsystem, "serial-base") == 0) {
        CutLastPart(hardware);
    }
    Format(port.location, sizeof port.location, "%s%s%s", subsystem,
                  subsystem[0] != '\0' ? " " : "", BaseName(hardware));
}

void DescribeOther(const Tty& tty, ListedPort& port) {
    port.kind = ListedPort::kOther;
    char subsystem[64] = {};
    Subsystem(tty.device, subsystem, sizeof subsystem);
    Format(port.description, sizeof port.description, "%s serial port", subsystem);
    Format(port.location, sizeof port.location, "%s", BaseName(tty.device));
}

// The link in dev/serial/by-id (or by-path) that leads to the tty, first by name.
void FindStableName(const char* root, const char* kind, const char* tty, char* out,
                    std::size_t size) {
    char folder[kPathSize];
    if (!Format(folder, sizeof folder, "%s/dev/serial/%s", root, kind)) return;
    char best[256] = {};
    serial_os::AnyEntry(folder, [&](const char* entry) {
        char link[kPathSize];
        char target[kPathSize];
        if (!Format(link, sizeof link, "%s/%s", folder, entry)) return false;
        const ssize_t n = readlink(link, target, sizeof target - 1);
        if (n < 0) return false;
        target[n] = '\0';
        if (std::strcmp(BaseName(target), tty) != 0) return false;
        if (best[0] == '\0' || NameBefore(entry, best)) Format(best, sizeof best, "%s", entry);
        return false;
    });
    // A name that does not fit is left out rather than cut.
    if (best[0] != '\0' && !Format(out, size, "/dev/serial/%s/%s", kind, best)) out[0] = '\0';
}

void Describe(const char* root, const char* name, ListedPort& port) {
    port = ListedPort();
    Format(port.name, sizeof port.name, "/dev/%s", name);
    Tty tty;
    if (!FindTty(root, name, tty)) return;
    char usb[kPathSize];
    char interface[kPathSize];
    if (FindUsb(root, tty.device, usb, interface)) {
        DescribeUsb(usb, interface, port);
    } else if (HasAttribute(tty.folder, "type")) {
        DescribeUart(tty, port);
    } else {
        DescribeOther(tty, port);
    }
    FindStableName(root, "by-id", name, port.byId, sizeof port.byId);
    FindStableName(root, "by-path", name, port.byPath, sizeof port.byPath);
}

}  // namespace

namespace serial_os {

int ListPorts(const char* root, int capacity, PortSink sink, void* context) {
    if (root == nullptr) root = "";
    char folder[kPathSize];
    if (!Format(folder, sizeof folder, "%s/sys/class/tty", root)) return 0;
    char names[kMostTtys][kTtyNameSize];
    const char* order[kMostTtys];
    int found = 0;
    serial_os::AnyEntry(folder, [&](const char* name) {
        if (found == kMostTtys || std::strlen(name) >= kTtyNameSize) return false;
        if (!Listed(root, name)) return false;
        std::strcpy(names[found], name);
        order[found] = names[found];
        ++found;
        return false;
    });
    std::sort(order, order + found, NameBefore);
    ListedPort port;
    for (int i = 0; i < found && i < capacity; ++i) {
        Describe(root, order[i], port);
        sink(port, i, context);
    }
    return found;
}

}  // namespace serial_os
