// The port table's own entry points beyond the seam (port_table.cpp).
#pragma once

#include "port.h"
#include "serial_os.h"

namespace serial_os {

// Opens `name` as it is, with the given transport, into a new entry of the table.
Handle OpenPortWith(const Transport& transport, const char* name, PortError* error = nullptr);

}  // namespace serial_os
