// Windows: the COM ports are the system's own list (HARDWARE\DEVICEMAP\SERIALCOMM, where
// every serial driver enters the ports it serves), described by the Ports device class
// of SetupAPI: the friendly name ("USB Serial Port (COM3)"), the maker, the hardware id
// with the USB vendor and product, the instance id with the serial number, the
// location. Fixed buffers only; SetupAPI keeps its device list in the system's heap.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: setupapi.h needs its types.
#include <setupapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "port_list.h"

namespace {

using serial_os::ListedPort;
using serial_os::port_list::NameBefore;

constexpr int kMostPorts = 256;
constexpr std::size_t kNameSize = 16;  // "COM255" and a bit

// The Ports (COM & LPT) device setup class.
const GUID kPortsClass = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

bool IsComName(const char* name) {
    return (name[0] == 'C' || name[0] == 'c') && (name[1] == 'O' || name[1] == 'o') &&
           (name[2] == 'M' || name[2] == 'm') && name[3] >= '0' && name[3] <= '9' &&
           std::strlen(name) < kNameSize;
}

struct Names {
    char text[kMostPorts][kNameSize];
    int count = 0;

    void Add(const char* name) {
        if (!IsComName(name) || count == kMostPorts) return;
        for (int i = 0; i < count; ++i) {
            if (_stricmp(text[i], name) == 0) return;
        }
        std::snprintf(text[count++], kNameSize, "%s", name);
    }
};

// A registry string, terminated whatever the registry holds.
bool QueryText(HKEY key, const char* value, char* text, DWORD size) {
    DWORD type = 0;
    DWORD bytes = size - 1;
    if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(text), &bytes) !=
            ERROR_SUCCESS ||
        type != REG_SZ) {
        text[0] = '\0';
        return false;
    }
    text[bytes < size ? bytes : size - 1] = '\0';
    return true;
}

// SERIALCOMM: one value per port, "\Device\Serial0" = "COM1"; visit(device, port).
template <typename Visit>
void ForEachSerialComm(Visit visit) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return;
    }
    for (DWORD index = 0;; ++index) {
        char device[256];
        char port[kNameSize * 2];
        DWORD deviceSize = sizeof device;
        DWORD portSize = sizeof port - 1;
        DWORD type = 0;
        const LONG result = RegEnumValueA(key, index, device, &deviceSize, nullptr, &type,
                                          reinterpret_cast<BYTE*>(port), &portSize);
        if (result == ERROR_NO_MORE_ITEMS) break;
        if (result != ERROR_SUCCESS || type != REG_SZ) continue;
        port[portSize < sizeof port ? portSize : sizeof port - 1] = '\0';
        visit(device, port);
    }
    RegCloseKey(key);
}

// The present devices of the Ports class, each with its port name.
template <typename Visit>
void ForEachPortDevice(Visit visit) {
    HDEVINFO set = SetupDiGetClassDevsA(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return;
    SP_DEVINFO_DATA info;
    info.cbSize = sizeof info;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &info); ++index) {
        HKEY key = SetupDiOpenDevRegKey(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) continue;
        char port[kNameSize * 2];
        const bool named = QueryText(key, "PortName", port, sizeof port);
        RegCloseKey(key);
        // The class holds printer ports (LPT1) too.
        if (named && IsComName(port) && visit(set, info, port)) break;
    }
    SetupDiDestroyDeviceInfoList(set);
}

void Property(HDEVINFO set, SP_DEVINFO_DATA& info, DWORD property, char* text, DWORD size) {
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyA(set, &info, property, &type,
                                           reinterpret_cast<BYTE*>(text), size - 1, nullptr)) {
        text[0] = '\0';
        return;
    }
    text[size - 1] = '\0';
}

// Four hex digits after `tag` ("VID_0403") in a hardware or instance id.
unsigned short IdAfter(const char* id, const char* tag) {
    const char* at = std::strstr(id, tag);
    if (at == nullptr) return 0;
    char digits[5] = {};
    std::memcpy(digits, at + std::strlen(tag), 4);
    return static_cast<unsigned short>(std::strtoul(digits, nullptr, 16));
}

bool StartsWith(const char* text, const char* prefix) {
    return _strnicmp(text, prefix, std::strlen(prefix)) == 0;
}

int KindOf(const char* hardwareId) {
    if (StartsWith(hardwareId, "USB\\") || StartsWith(hardwareId, "FTDIBUS\\") ||
        std::strstr(hardwareId, "VID_") != nullptr) {
        return ListedPort::kUsb;
    }
    if (StartsWith(hardwareId, "ACPI\\") || StartsWith(hardwareId, "*PNP05") ||
        StartsWith(hardwareId, "PCI\\")) {
        return ListedPort::kUart;
    }
    return ListedPort::kOther;
}

// The serial number in a USB device's instance id: USB\VID_2341&PID_0043\<serial>, or
// FTDI's FTDIBUS\VID_0403+PID_6001+<serial><channel letter>\0000. Windows makes up an id
// with "&" in it for a device that has none.
void SerialNumber(const char* instance, char* serial, std::size_t size) {
    serial[0] = '\0';
    if (StartsWith(instance, "FTDIBUS\\")) {
        const char* plus = std::strchr(instance, '+');
        plus = plus != nullptr ? std::strchr(plus + 1, '+') : nullptr;
        const char* end = plus != nullptr ? std::strchr(plus + 1, '\\') : nullptr;
        if (end == nullptr || end - plus < 3) return;
        std::snprintf(serial, size, "%.*s", static_cast<int>(end - plus - 2), plus + 1);
        return;
    }
    const char* last = std::strrchr(instance, '\\');
    if (!StartsWith(instance, "USB\\") || last == nullptr || std::strchr(last, '&') != nullptr) {
        return;
    }
    std::snprintf(serial, size, "%s", last + 1);
}

void DescribeDevice(HDEVINFO set, SP_DEVINFO_DATA& info, ListedPort& port) {
    char hardwareId[512];
    char instance[512] = {};
    Property(set, info, SPDRP_HARDWAREID, hardwareId, sizeof hardwareId);
    Property(set, info, SPDRP_FRIENDLYNAME, port.description, sizeof port.description);
    Property(set, info, SPDRP_MFG, port.manufacturer, sizeof port.manufacturer);
    Property(set, info, SPDRP_DEVICEDESC, port.product, sizeof port.product);
    Property(set, info, SPDRP_LOCATION_INFORMATION, port.location, sizeof port.location);
    if (!SetupDiGetDeviceInstanceIdA(set, &info, instance, sizeof instance - 1, nullptr)) {
        instance[0] = '\0';
    }
    port.kind = KindOf(hardwareId);
    if (port.kind != ListedPort::kUsb) return;
    port.vendorId = IdAfter(hardwareId, "VID_");
    port.productId = IdAfter(hardwareId, "PID_");
    const char* interface = std::strstr(hardwareId, "MI_");
    if (interface != nullptr) std::snprintf(port.interfaceName, sizeof port.interfaceName, "%.5s", interface);
    SerialNumber(instance, port.serialNumber, sizeof port.serialNumber);
}

void Describe(const char* name, ListedPort& port) {
    port = ListedPort();
    std::snprintf(port.name, sizeof port.name, "%s", name);
    bool described = false;
    ForEachPortDevice([&](HDEVINFO set, SP_DEVINFO_DATA& info, const char* portName) {
        if (_stricmp(portName, name) != 0) return false;
        DescribeDevice(set, info, port);
        described = true;
        return true;
    });
    if (described) return;
    // A port of the system's list that no device of the class claims: a virtual one.
    ForEachSerialComm([&](const char* device, const char* portName) {
        if (_stricmp(portName, name) == 0) {
            std::snprintf(port.description, sizeof port.description, "%s", device);
        }
    });
}

}  // namespace

namespace serial_os {

int ListPorts(const char*, int capacity, PortSink sink, void* context) {
    static_assert(sizeof(Names) < 8192, "the names fit on the stack");
    Names names;
    ForEachSerialComm([&](const char*, const char* port) { names.Add(port); });
    ForEachPortDevice([&](HDEVINFO, SP_DEVINFO_DATA&, const char* port) {
        names.Add(port);
        return false;
    });
    const char* order[kMostPorts];
    for (int i = 0; i < names.count; ++i) order[i] = names.text[i];
    std::sort(order, order + names.count, NameBefore);
    ListedPort port;
    for (int i = 0; i < names.count && i < capacity; ++i) {
        Describe(order[i], port);
        sink(port, i, context);
    }
    return names.count;
}

}  // namespace serial_os
