// The serial ports of this computer as the platform knows them: on Linux the ttys with
// a UART or a USB adapter behind them (sysfs), on Windows the system's list of COM
// ports with their friendly names. Fixed storage only: the caller owns the records.
#pragma once

namespace serial_os {

struct ListedPort {
    enum Kind { kOther = 0, kUart = 1, kUsb = 2, kNetwork = 3 };

    char name[256];         // what opens it: /dev/ttyUSB0, COM3
    char description[256];  // the product, the UART's type, Windows' friendly name
    int kind;
    unsigned short vendorId;   // USB only, else 0
    unsigned short productId;  // USB only, else 0
    char serialNumber[128];
    char manufacturer[128];
    char product[128];
    char interfaceName[128];  // a USB interface's own name
    char location[128];       // USB interface 1-1.2:1.0; "pci 0000:00:16.3"; Windows' text
    char byId[256];           // /dev/serial/by-id/... where it exists
    char byPath[256];         // /dev/serial/by-path/...
};

// Hands the first `capacity` ports in name order (COM2 before COM10) to `sink`, one at a
// time, and returns how many there are. `root` holds the sys/ and dev/ folders to read
// ("" is this machine's own; tests point it at a tree of their own); Windows reads the
// system's lists and ignores it. Allocates nothing.
using PortSink = void (*)(const ListedPort& port, int index, void* context);
int ListPorts(const char* root, int capacity, PortSink sink, void* context);

namespace port_list {

// Orders names as people count: ttyS2 before ttyS10, COM9 before COM10.
bool NameBefore(const char* a, const char* b);

}  // namespace port_list
}  // namespace serial_os
