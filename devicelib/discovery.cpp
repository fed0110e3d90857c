// Finding ports and devices: the list of the machine's serial ports.
#include <telvar/telvar.h>

#include <cstddef>
#include <cstdio>

#include "library.h"
#include "port_list.h"

namespace telvar {
namespace {

static_assert(TELVAR_PORT_OTHER == serial_os::ListedPort::kOther &&
                  TELVAR_PORT_UART == serial_os::ListedPort::kUart &&
                  TELVAR_PORT_USB == serial_os::ListedPort::kUsb &&
                  TELVAR_PORT_NETWORK == serial_os::ListedPort::kNetwork,
              "the kinds of ports are the interface's");
static_assert(sizeof TELVAR_PortInfo::Name == sizeof serial_os::ListedPort::name,
              "a name is never cut");

template <std::size_t Size, std::size_t From>
void CopyText(char (&to)[Size], const char (&from)[From]) {
    std::snprintf(to, Size, "%s", from);
}

// Into the caller's record at `index`.
void Deliver(const serial_os::ListedPort& from, int index, void* records) {
    TELVAR_PortInfo& to = static_cast<TELVAR_PortInfo*>(records)[index];
    CopyText(to.Name, from.name);
    CopyText(to.Description, from.description);
    to.Kind = from.kind;
    to.VendorId = from.vendorId;
    to.ProductId = from.productId;
    CopyText(to.SerialNumber, from.serialNumber);
    CopyText(to.Manufacturer, from.manufacturer);
    CopyText(to.Product, from.product);
    CopyText(to.Interface, from.interfaceName);
    CopyText(to.Location, from.location);
    CopyText(to.ById, from.byId);
    CopyText(to.ByPath, from.byPath);
}

}  // namespace
}  // namespace telvar

extern "C" int TELVAR_ListPorts(TELVAR_PortInfo* Ports, int Capacity, int* Count) {
    using namespace telvar;
    if (Count == nullptr || Capacity < 0 || (Ports == nullptr && Capacity > 0)) {
        return kWrongArgument;
    }
    *Count = serial_os::ListPorts("", Capacity, Deliver, Ports);
    return kOk;
}
