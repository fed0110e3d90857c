// TELVAR_ListPorts on Windows, with the Win32 port list (port_list_win32.cpp) on a double
// of the system's lists that each test sets up: the COM ports of SERIALCOMM, described by
// the Ports class of SetupAPI; printer ports and every key and list it opened given back.
#include <gtest/gtest.h>
#include <telvar/telvar.h>

#include <sstream>
#include <string>
#include <vector>

#include "win32_port_list_double.h"

namespace {

namespace dbl = win32_port_list_double;

// A PC with a built-in port, three USB adapters, a printer port, a Bluetooth link
// that only SetupAPI knows and a virtual port that only SERIALCOMM knows.
void SetUpMachine() {
    // The double's lists are emptied first, so the listing sees only the entries added below. COM7
    // is known only to SERIALCOMM, and COM9 and LPT1 only to SetupAPI. The expected list is the
    // COM ports of both sources together, six in all.
    dbl::Reset();
    dbl::AddSerialComm("\\Device\\Serial0", "COM1");
    dbl::AddSerialComm("\\Device\\VCP0", "COM3");
    dbl::AddSerialComm("\\Device\\Silabser0", "COM4");
    dbl::AddSerialComm("\\Device\\com0com10", "COM7");
    dbl::AddSerialComm("\\Device\\USBSER000", "COM12");
    // Each device gives, in order, its port name, friendly name, hardware ids joined by '|',
    // manufacturer, description, location and instance id. The expected records take Description
    // from the friendly name and Product from the description.
    dbl::AddDevice({"COM12", "Arduino Leonardo (COM12)",
                    "USB\\VID_2341&PID_8036&REV_0100&MI_00|USB\\VID_2341&PID_8036&MI_00",
                    "Arduino LLC (www.arduino.cc)", "Arduino Leonardo",
                    "0000.0014.0000.004.000.000.000.000.000",
                    "USB\\VID_2341&PID_8036&MI_00\\6&2A1E1B2E&0&0000"});
    // An ACPI port with no USB ids is expected to come out as TELVAR_PORT_UART, with vendor and
    // product left at 0.
    dbl::AddDevice({"COM1", "Communications Port (COM1)", "ACPI\\PNP0501|*PNP0501",
                    "(Standard port types)", "Communications Port", "", "ACPI\\PNP0501\\0"});
    // LPT1 is in the Ports class, but it is no COM port, so no expected record carries it.
    dbl::AddDevice({"LPT1", "ECP Printer Port (LPT1)", "ACPI\\PNP0401|*PNP0401",
                    "(Standard port types)", "ECP Printer Port", "", "ACPI\\PNP0401\\0"});
    // The FTDI instance id segment A10K1234A is expected to give the serial number A10K1234, and
    // the VID_0403/PID_6001 pair gives the vendor and product ids.
    dbl::AddDevice({"COM3", "USB Serial Port (COM3)", "FTDIBUS\\COMPORT&VID_0403&PID_6001", "FTDI",
                    "USB Serial Port", "", "FTDIBUS\\VID_0403+PID_6001+A10K1234A\\0000"});
    dbl::AddDevice({"COM4", "Silicon Labs CP210x USB to UART Bridge (COM4)",
                    "USB\\VID_10C4&PID_EA60&REV_0100|USB\\VID_10C4&PID_EA60", "Silicon Labs",
                    "Silicon Labs CP210x USB to UART Bridge", "Port_#0003.Hub_#0001",
                    "USB\\VID_10C4&PID_EA60\\0001"});
    // The BTHENUM ids give TELVAR_PORT_OTHER with no vendor or product, yet manufacturer and
    // product text still come from SetupAPI.
    dbl::AddDevice({"COM9", "Standard Serial over Bluetooth link (COM9)",
                    "BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0000",
                    "Microsoft", "Standard Serial over Bluetooth link", "",
                    "BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0000\\7&1&0&000000000000_00000000"});
}

// The count gives every port found, which may exceed capacity, so only the smaller of the two is
// kept. With capacity 2 and six ports, two records remain.
std::vector<TELVAR_PortInfo> ListAll(int capacity, int& count) {
    std::vector<TELVAR_PortInfo> ports(static_cast<std::size_t>(capacity));
    EXPECT_EQ(TELVAR_ListPorts(ports.data(), capacity, &count), 0);
    ports.resize(static_cast<std::size_t>(count < capacity ? count : capacity));
    return ports;
}

// Every field is rendered as one labelled line, with the ids in hex, so a mismatch reads as a diff
// of the named field. ById and ByPath are compared too.
std::string Fields(const TELVAR_PortInfo& p) {
    std::ostringstream out;
    out << "name: " << p.Name << "\ndescription: " << p.Description << "\nkind: " << p.Kind
        << std::hex << "\nvendor: " << p.VendorId << "\nproduct id: " << p.ProductId << std::dec
        << "\nserial: " << p.SerialNumber << "\nmanufacturer: " << p.Manufacturer
        << "\nproduct: " << p.Product << "\ninterface: " << p.Interface
        << "\nlocation: " << p.Location << "\nby-id: " << p.ById << "\nby-path: " << p.ByPath
        << "\n";
    return out.str();
}

// The record is zeroed first, so ById and ByPath stay empty. snprintf cuts any text to its field's
// size.
TELVAR_PortInfo Record(const char* name, const char* description, int kind, unsigned short vendor,
                       unsigned short product, const char* serial, const char* manufacturer,
                       const char* productText, const char* interface, const char* location) {
    TELVAR_PortInfo p = {};
    std::snprintf(p.Name, sizeof p.Name, "%s", name);
    std::snprintf(p.Description, sizeof p.Description, "%s", description);
    p.Kind = kind;
    p.VendorId = vendor;
    p.ProductId = product;
    std::snprintf(p.SerialNumber, sizeof p.SerialNumber, "%s", serial);
    std::snprintf(p.Manufacturer, sizeof p.Manufacturer, "%s", manufacturer);
    std::snprintf(p.Product, sizeof p.Product, "%s", productText);
    std::snprintf(p.Interface, sizeof p.Interface, "%s", interface);
    std::snprintf(p.Location, sizeof p.Location, "%s", location);
    return p;
}

TEST(Win32PortList, TheSystemsComPortsWithTheirFriendlyNames) {
    SetUpMachine();
    int count = 0;
    const std::vector<TELVAR_PortInfo> ports = ListAll(16, count);
    // The order is by COM number, so COM9 comes before COM12. It is neither text order nor the
    // order the devices were added.
    const TELVAR_PortInfo expected[] = {
        Record("COM1", "Communications Port (COM1)", TELVAR_PORT_UART, 0, 0, "",
               "(Standard port types)", "Communications Port", "", ""),
        Record("COM3", "USB Serial Port (COM3)", TELVAR_PORT_USB, 0x0403, 0x6001, "A10K1234",
               "FTDI", "USB Serial Port", "", ""),
        Record("COM4", "Silicon Labs CP210x USB to UART Bridge (COM4)", TELVAR_PORT_USB, 0x10C4,
               0xEA60, "0001", "Silicon Labs", "Silicon Labs CP210x USB to UART Bridge", "",
               "Port_#0003.Hub_#0001"),
        Record("COM7", "\\Device\\com0com10", TELVAR_PORT_OTHER, 0, 0, "", "", "", "", ""),
        Record("COM9", "Standard Serial over Bluetooth link (COM9)", TELVAR_PORT_OTHER, 0, 0, "",
               "Microsoft", "Standard Serial over Bluetooth link", "", ""),
        // Windows makes up an instance id for a device without a serial number.
        Record("COM12", "Arduino Leonardo (COM12)", TELVAR_PORT_USB, 0x2341, 0x8036, "",
               "Arduino LLC (www.arduino.cc)", "Arduino Leonardo", "MI_00",
               "0000.0014.0000.004.000.000.000.000.000"),
    };
    // The count and the returned size are checked apart, since ListAll trims the vector to the
    // count.
    const std::size_t total = sizeof expected / sizeof expected[0];
    EXPECT_EQ(count, static_cast<int>(total));
    ASSERT_EQ(ports.size(), total);
    for (std::size_t i = 0; i < total; ++i) EXPECT_EQ(Fields(ports[i]), Fields(expected[i]));
    // OpenHandles counts the keys and device lists that were opened and not closed again.
    EXPECT_EQ(dbl::OpenHandles(), 0) << "every key and device list is given back";
}

TEST(Win32PortList, CountsBeyondCapacityAndAsksOnlyForThePortsClass) {
    SetUpMachine();
    int count = 0;
    // With capacity 2, only the first two ports in order are filled, COM1 and COM3, while the
    // count still reports all six.
    const std::vector<TELVAR_PortInfo> first = ListAll(2, count);
    EXPECT_EQ(count, 6);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_STREQ(first[1].Name, "COM3");
    // A null buffer with capacity 0 still succeeds and only counts.
    EXPECT_EQ(TELVAR_ListPorts(nullptr, 0, &count), 0);
    EXPECT_EQ(count, 6);
    // The call log covers both listings. Each SetupDiGetClassDevsA must ask for present devices of
    // the Ports class, and no logged call may have failed.
    for (const std::string& call : dbl::Calls()) {
        if (call.rfind("SetupDiGetClassDevsA", 0) == 0) {
            EXPECT_EQ(call, "SetupDiGetClassDevsA(Ports, NULL, NULL, DIGCF_PRESENT)");
        }
        EXPECT_EQ(call.find(" -> error"), std::string::npos) << call;
    }
    EXPECT_EQ(dbl::OpenHandles(), 0);
}

TEST(Win32PortList, AMachineWithoutSerialPorts) {
    // An empty machine: count starts at -1, so the check proves the listing writes 0, and nothing
    // is left open.
    dbl::Reset();
    int count = -1;
    EXPECT_TRUE(ListAll(4, count).empty());
    EXPECT_EQ(count, 0);
    EXPECT_EQ(dbl::OpenHandles(), 0);
}

}  // namespace
