// The Linux port list against sysfs trees built here: USB adapters (FTDI, CP210x) with
// their by-id and by-path links, a CDC-ACM device, UARTs on PCI, on the platform bus and
// behind the serial-base devices of newer kernels, a ttyS without a UART, and the
// virtual ttys that are no ports.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "port_list.h"

namespace {

namespace fs = std::filesystem;
using serial_os::ListedPort;

// A folder with sys/ and dev/ as the kernel and udev make them.
class SysfsTree {
  public:
    // mkdtemp replaces the trailing XXXXXX in place and creates the folder, so the pattern has to
    // be a writable array rather than a string literal; each tree gets its own folder, so tests
    // never share state.
    SysfsTree() {
        char pattern[] = "/tmp/telvar-sysfs-XXXXXX";
        root_ = mkdtemp(pattern);
    }
    ~SysfsTree() {
        std::error_code ignored;
        // The error_code overload keeps the destructor from throwing, and remove_all deletes the
        // symlinks the tree made, not the folders they point at.
        fs::remove_all(root_, ignored);
    }
    const std::string& Root() const { return root_; }

    // A device folder with its attributes, and its subsystem link when given.
    void Device(const std::string& path, const std::map<std::string, std::string>& attributes,
                const std::string& subsystem = "") {
        // Nested paths give nested folders, as in sysfs: kXhci + "/1-2/1-2:1.0" also creates 1-2
        // if it is not there yet.
        const fs::path folder = root_ + "/sys/devices/" + path;
        fs::create_directories(folder);
        // Each attribute becomes a file holding its value and a newline, the way sysfs attribute
        // files read.
        for (const auto& [name, value] : attributes) std::ofstream(folder / name) << value << "\n";
        if (!subsystem.empty()) {
            fs::create_directories(root_ + "/sys/bus/" + subsystem);
            // The link is relative to the device folder, so it resolves inside the temporary root
            // wherever that root lands.
            fs::create_symlink(fs::relative(root_ + "/sys/bus/" + subsystem, folder),
                               folder / "subsystem");
        }
    }

    // A tty under a device folder: its class link, and its "device" link unless the
    // device is empty (a virtual tty).
    void Tty(const std::string& name, const std::string& device,
             const std::map<std::string, std::string>& attributes = {}) {
        // ttyS1 on "platform/serial8250" lands in sys/devices/platform/serial8250/tty/ttyS1; a tty
        // with no device goes under virtual/tty.
        const std::string parent = device.empty() ? "virtual/tty" : device + "/tty";
        // No subsystem is passed, so the tty folder gets only its attributes, such as "type".
        Device(parent + "/" + name, attributes);
        const fs::path folder = root_ + "/sys/devices/" + parent + "/" + name;
        if (!device.empty()) {
            // The "device" link points two levels up, from <device>/tty/<name> back to <device>.
            fs::create_symlink(fs::relative(root_ + "/sys/devices/" + device, folder),
                               folder / "device");
        }
        fs::create_directories(root_ + "/sys/class/tty");
        // sys/class/tty/<name> is a relative link to the tty's folder.
        fs::create_symlink(fs::relative(folder, root_ + "/sys/class/tty"),
                           root_ + "/sys/class/tty/" + name);
    }

    // A udev link in dev/serial/by-id or by-path.
    void Stable(const std::string& kind, const std::string& name, const std::string& tty) {
        fs::create_directories(root_ + "/dev/serial/" + kind);
        // The target is relative, two levels up from dev/serial/<kind> to dev/<tty>.
        fs::create_symlink("../../" + tty, root_ + "/dev/serial/" + kind + "/" + name);
    }

  private:
    // Absolute path of the temporary folder; every other path is built under it.
    std::string root_;
};

// Common prefix of all USB devices below.
const std::string kXhci = "pci0000:00/0000:00:14.0/usb1";

// The machine of these tests: everything the list has to tell apart.
void BuildMachine(SysfsTree& tree) {
    // An FTDI FT232R adapter in socket 2.
    tree.Device(kXhci + "/1-2",
                {{"idVendor", "0403"},
                 {"idProduct", "6001"},
                 {"serial", "A10K1234"},
                 {"manufacturer", "FTDI"},
                 {"product", "FT232R USB UART"}},
                "usb");
    // The tty sits below a usb-serial device inside the interface, so ttyUSB0 is reached as
    // 1-2:1.0/ttyUSB0/tty/ttyUSB0.
    tree.Device(kXhci + "/1-2/1-2:1.0", {{"bInterfaceNumber", "00"}}, "usb");
    tree.Device(kXhci + "/1-2/1-2:1.0/ttyUSB0", {}, "usb-serial");
    tree.Tty("ttyUSB0", kXhci + "/1-2/1-2:1.0/ttyUSB0");
    tree.Stable("by-id", "usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0", "ttyUSB0");
    tree.Stable("by-path", "pci-0000:00:14.0-usb-0:2:1.0-port0", "ttyUSB0");

    // A CP2102 behind a hub, with a name for its interface.
    tree.Device(kXhci + "/1-3/1-3.1",
                {{"idVendor", "10c4"},
                 {"idProduct", "ea60"},
                 {"serial", "0001"},
                 {"manufacturer", "Silicon Labs"},
                 {"product", "CP2102 USB to UART Bridge Controller"}},
                "usb");
    // Unlike the FTDI interface, this one has an "interface" attribute, which kMachine expects
    // back as interfaceName.
    tree.Device(kXhci + "/1-3/1-3.1/1-3.1:1.0",
                {{"bInterfaceNumber", "00"}, {"interface", "CP2102 USB to UART Bridge Controller"}},
                "usb");
    tree.Device(kXhci + "/1-3/1-3.1/1-3.1:1.0/ttyUSB1", {}, "usb-serial");
    tree.Tty("ttyUSB1", kXhci + "/1-3/1-3.1/1-3.1:1.0/ttyUSB1");
    tree.Stable("by-id", "usb-Silicon_Labs_CP2102_USB_to_UART_Bridge_Controller_0001-if00-port0",
                "ttyUSB1");
    tree.Stable("by-path", "pci-0000:00:14.0-usb-0:3.1:1.0-port0", "ttyUSB1");

    // A CDC-ACM device: the tty hangs on the interface itself.
    tree.Device(kXhci + "/1-4",
                {{"idVendor", "2341"},
                 {"idProduct", "0043"},
                 {"serial", "75330303035351D09251"},
                 {"manufacturer", "Arduino (www.arduino.cc)"}},
                "usb");
    // The device has no "product" attribute, so kMachine expects an empty product and the
    // description "USB serial port".
    tree.Device(kXhci + "/1-4/1-4:1.0",
                {{"bInterfaceNumber", "00"}, {"interface", "CDC Abstract Control Model (ACM)"}},
                "usb");
    // No usb-serial level: the device link goes straight to the interface, and the location is
    // still "1-4:1.0".
    tree.Tty("ttyACM0", kXhci + "/1-4/1-4:1.0");
    tree.Stable("by-id", "usb-Arduino__www.arduino.cc__0043_75330303035351D09251-if00", "ttyACM0");

    // A PCI UART.
    tree.Device("pci0000:00/0000:00:16.3", {{"vendor", "0x8086"}}, "pci");
    // kMachine expects this as "16550A UART" at "pci 0000:00:16.3": the bus name, then the device
    // folder's name.
    tree.Tty("ttyS4", "pci0000:00/0000:00:16.3", {{"type", "4"}});

    // The platform's 8250 ports: one UART found, one address without a UART.
    tree.Device("platform/serial8250", {}, "platform");
    tree.Tty("ttyS1", "platform/serial8250", {{"type", "4"}});
    // Type "0" has no entry in kMachine, so this tty must be left out.
    tree.Tty("ttyS2", "platform/serial8250", {{"type", "0"}});

    // Newer kernels: PNP device, then serial-base controller and port.
    tree.Device("pnp0/00:01", {{"id", "PNP0501"}}, "pnp");
    tree.Device("pnp0/00:01/00:01:0", {}, "serial-base");
    tree.Device("pnp0/00:01/00:01:0/00:01:0.0", {}, "serial-base");
    // kMachine gives the location as "pnp 00:01", the device above both serial-base levels.
    tree.Tty("ttyS0", "pnp0/00:01/00:01:0/00:01:0.0", {{"type", "4"}});

    // No ports: virtual terminals and the console.
    tree.Tty("tty0", "");
    // Neither tty has a device link, and neither appears in kMachine; with ttyS2 that leaves six
    // of the nine ttys.
    tree.Tty("console", "");
}

// ListPorts reports each record through the callback and returns the total it found; capacity
// limits only the records. count is optional.
std::vector<ListedPort> List(const std::string& root, int capacity, int* count = nullptr) {
    std::vector<ListedPort> ports;
    const int total = serial_os::ListPorts(
        root.c_str(), capacity,
        [](const ListedPort& port, int index, void* context) {
            // The lambda captures nothing; the vector reaches it through the context pointer
            // passed below.
            auto& into = *static_cast<std::vector<ListedPort>*>(context);
            // Indexes must come in order from 0, each equal to the number of records collected so
            // far.
            EXPECT_EQ(index, static_cast<int>(into.size()));
            into.push_back(port);
        },
        &ports);
    if (count) *count = total;
    return ports;
}

// Every field on a line of its own, so that a difference names the field.
std::string Fields(const ListedPort& p) {
    std::ostringstream out;
    // std::hex prints the ids without a 0x prefix, so 0x10c4 shows as "10c4"; std::dec restores
    // decimal for the rest.
    out << "name: " << p.name << "\ndescription: " << p.description << "\nkind: " << p.kind
        << std::hex << "\nvendor: " << p.vendorId << "\nproduct id: " << p.productId << std::dec
        << "\nserial: " << p.serialNumber << "\nmanufacturer: " << p.manufacturer
        << "\nproduct: " << p.product << "\ninterface: " << p.interfaceName
        << "\nlocation: " << p.location << "\nby-id: " << p.byId << "\nby-path: " << p.byPath
        << "\n";
    return out.str();
}

// A ListedPort written as literals, with pointers where ListedPort has arrays.
struct Expected {
    const char* name;
    const char* description;
    int kind;
    unsigned short vendorId;
    unsigned short productId;
    const char* serialNumber;
    const char* manufacturer;
    const char* product;
    const char* interfaceName;
    const char* location;
    const char* byId;
    const char* byPath;
};

std::string Fields(const Expected& e) {
    // Zero-initialised, then filled with snprintf, which truncates to each array's size; both
    // sides go through the same Fields, so they compare line by line.
    ListedPort p = {};
    std::snprintf(p.name, sizeof p.name, "%s", e.name);
    std::snprintf(p.description, sizeof p.description, "%s", e.description);
    p.kind = e.kind;
    p.vendorId = e.vendorId;
    p.productId = e.productId;
    std::snprintf(p.serialNumber, sizeof p.serialNumber, "%s", e.serialNumber);
    std::snprintf(p.manufacturer, sizeof p.manufacturer, "%s", e.manufacturer);
    std::snprintf(p.product, sizeof p.product, "%s", e.product);
    std::snprintf(p.interfaceName, sizeof p.interfaceName, "%s", e.interfaceName);
    std::snprintf(p.location, sizeof p.location, "%s", e.location);
    std::snprintf(p.byId, sizeof p.byId, "%s", e.byId);
    std::snprintf(p.byPath, sizeof p.byPath, "%s", e.byPath);
    return Fields(p);
}

// The order is the list's, not the build's: ACM0, S0, S1, S4, USB0, USB1.
const Expected kMachine[] = {
    {"/dev/ttyACM0", "USB serial port", ListedPort::kUsb, 0x2341, 0x0043, "75330303035351D09251",
     "Arduino (www.arduino.cc)", "", "CDC Abstract Control Model (ACM)", "1-4:1.0",
     "/dev/serial/by-id/usb-Arduino__www.arduino.cc__0043_75330303035351D09251-if00", ""},
    {"/dev/ttyS0", "16550A UART", ListedPort::kUart, 0, 0, "", "", "", "", "pnp 00:01", "", ""},
    {"/dev/ttyS1", "16550A UART", ListedPort::kUart, 0, 0, "", "", "", "", "platform serial8250",
     "", ""},
    {"/dev/ttyS4", "16550A UART", ListedPort::kUart, 0, 0, "", "", "", "", "pci 0000:00:16.3", "",
     ""},
    {"/dev/ttyUSB0", "FT232R USB UART", ListedPort::kUsb, 0x0403, 0x6001, "A10K1234", "FTDI",
     "FT232R USB UART", "", "1-2:1.0",
     "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0",
     "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"},
    {"/dev/ttyUSB1", "CP2102 USB to UART Bridge Controller", ListedPort::kUsb, 0x10c4, 0xea60,
     "0001", "Silicon Labs", "CP2102 USB to UART Bridge Controller",
     "CP2102 USB to UART Bridge Controller", "1-3.1:1.0",
     "/dev/serial/by-id/usb-Silicon_Labs_CP2102_USB_to_UART_Bridge_Controller_0001-if00-port0",
     "/dev/serial/by-path/pci-0000:00:14.0-usb-0:3.1:1.0-port0"},
};

TEST(PortList, EveryPortOfTheTreeFieldByField) {
    SysfsTree tree;
    BuildMachine(tree);
    int count = 0;
    // 100 is well above six, so every record comes back.
    const std::vector<ListedPort> ports = List(tree.Root(), 100, &count);
    const std::size_t expected = sizeof kMachine / sizeof kMachine[0];
    EXPECT_EQ(count, static_cast<int>(expected));
    // ASSERT, not EXPECT, so the loop below never indexes past the end.
    ASSERT_EQ(ports.size(), expected);
    for (std::size_t i = 0; i < expected; ++i) {
        EXPECT_EQ(Fields(ports[i]), Fields(kMachine[i])) << "port " << i;
    }
}

TEST(PortList, CapacityLimitsTheRecordsNotTheCount) {
    SysfsTree tree;
    BuildMachine(tree);
    int count = 0;
    // With capacity 2 only the first two records in sort order arrive, while the count stays at
    // all six.
    const std::vector<ListedPort> firstTwo = List(tree.Root(), 2, &count);
    EXPECT_EQ(count, 6);
    ASSERT_EQ(firstTwo.size(), 2u);
    EXPECT_STREQ(firstTwo[0].name, "/dev/ttyACM0");
    EXPECT_STREQ(firstTwo[1].name, "/dev/ttyS0");
    // Capacity 0 still walks the tree: no records, count 6.
    EXPECT_TRUE(List(tree.Root(), 0, &count).empty());
    EXPECT_EQ(count, 6);
}

TEST(PortList, NothingWhereThereIsNoSysfs) {
    // Starting at -1 proves ListPorts writes the count even when it finds nothing.
    int count = -1;
    EXPECT_TRUE(List("/nonexistent-telvar-root", 10, &count).empty());
    EXPECT_EQ(count, 0);
}

TEST(PortList, ADeviceAddedLaterAndNamesCountedAsNumbers) {
    SysfsTree tree;
    BuildMachine(tree);
    // Added after the rest; numeric order still puts ttyS10 after ttyS4, where plain text order
    // would put "ttyS10" before "ttyS4" ('1' < '4').
    tree.Tty("ttyS10", "platform/serial8250", {{"type", "14"}});
    tree.Tty("ttyS3", "platform/serial8250", {{"type", "99"}});
    int count = 0;
    std::vector<std::string> names;
    std::map<std::string, std::string> descriptions;
    for (const ListedPort& p : List(tree.Root(), 100, &count)) {
        names.emplace_back(p.name);
        descriptions[p.name] = p.description;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyS1",
                                               "/dev/ttyS3", "/dev/ttyS4", "/dev/ttyS10",
                                               "/dev/ttyUSB0", "/dev/ttyUSB1"}));
    EXPECT_EQ(descriptions["/dev/ttyS10"], "NS16550A UART");
    // Type "99" falls back to the bare word "UART".
    EXPECT_EQ(descriptions["/dev/ttyS3"], "UART");  // a type this list does not know
}

TEST(PortList, NamesInTheOrderPeopleCount) {
    using serial_os::port_list::NameBefore;
    struct Case {
        const char* a;
        const char* b;
        bool before;
    };
    // Digit runs compare as numbers (COM2 before COM10), text compares as text (ACM before S);
    // equal names are not before each other, a shorter prefix comes first, and a leading zero does
    // not put COM3 ahead of COM03.
    const Case cases[] = {
        {"COM2", "COM10", true},   {"COM10", "COM2", false},   {"ttyS9", "ttyS10", true},
        {"ttyACM0", "ttyS0", true}, {"ttyS1", "ttyS1", false},  {"ttyS", "ttyS0", true},
        {"COM3", "COM03", false},  {"ttyUSB1", "ttyUSB0", false},
    };
    for (const Case& c : cases) EXPECT_EQ(NameBefore(c.a, c.b), c.before) << c.a << " " << c.b;
}

}  // namespace
