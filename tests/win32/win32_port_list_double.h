// A double of the system's lists of COM ports, for a test build of
// serial/port_list_win32.cpp (see win32_port_list_double_names.h): the registry's
// HARDWARE\DEVICEMAP\SERIALCOMM and the Ports device class of SetupAPI, as a test sets
// them up. It is strict as the system is: a buffer too small fails with
// ERROR_MORE_DATA or ERROR_INSUFFICIENT_BUFFER, a missing property with
// ERROR_INVALID_DATA, and every key and device list it hands out must be given back.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <vector>

namespace win32_port_list_double {

// A present device of the Ports class. An empty text is a property the device lacks.
struct PortDevice {
    std::string portName;      // its device key's PortName: COM3, LPT1
    std::string friendlyName;  // SPDRP_FRIENDLYNAME
    std::string hardwareIds;   // SPDRP_HARDWAREID, the ids separated by '|'
    std::string manufacturer;  // SPDRP_MFG
    std::string description;   // SPDRP_DEVICEDESC
    std::string location;      // SPDRP_LOCATION_INFORMATION
    std::string instanceId;
};

// No ports, no calls, no open keys.
void Reset();
// A value of SERIALCOMM: the driver's device name and the port's name.
void AddSerialComm(const std::string& device, const std::string& port);
void AddDevice(const PortDevice& device);

// Keys and device lists handed out and not given back.
int OpenHandles();
// Every call, as "SetupDiGetClassDevsA(Ports, NULL, NULL, DIGCF_PRESENT)", with
// " -> FALSE" or " -> error" for a failure.
const std::vector<std::string>& Calls();

}  // namespace win32_port_list_double
