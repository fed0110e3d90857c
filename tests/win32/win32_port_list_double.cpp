// The system's lists of COM ports, doubled: SERIALCOMM in the registry and the Ports
// device class of SetupAPI, as strict about buffers and handles as the system.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

// Built with win32_port_list_double_names.h forced in first, as port_list_win32.cpp is.
#include "win32_port_list_double.h"

// windows.h first: setupapi.h needs its types.
#include <setupapi.h>

namespace win32_port_list_double {
namespace {

// The only class GUID that SetupDiGetClassDevsA accepts; SetupDiEnumDeviceInfo also copies it into
// the ClassGuid of each SP_DEVINFO_DATA it fills.
const GUID kPortsClass = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
// The one subkey RegOpenKeyExA will open; it is compared with strcmp, so the caller's path must
// match it exactly.
const char kSerialComm[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

// One SERIALCOMM entry: device is the value name RegEnumValueA returns, and port is its REG_SZ
// data.
struct SerialCommValue {
    std::string device;
    std::string port;
};

// Every exported function below shares this state, and Reset wipes it.
struct State {
    // Entries are enumerated in insertion order, and RegEnumValueA indexes this vector directly.
    std::vector<SerialCommValue> serialComm;
    // Device i is reported with DevInst i + 1, so DevInst 0 stays invalid; for example, index 2
    // gives DevInst 3, which DeviceOf maps back to devices[2].
    std::vector<PortDevice> devices;
    // Open keys: -1 for SERIALCOMM, else the device's index. Open device lists.
    std::map<HKEY, int> keys;
    std::map<HDEVINFO, bool> lists;
    // Because handles only count up until Reset, a closed key or list stays unknown, so closing it
    // twice fails instead of reaching a later handle.
    std::uintptr_t nextHandle = 0x4B00;  // never reused
    // Each call is logged as text, with " -> error", " -> end" or " -> FALSE" appended when it
    // fails; Calls reads the log back.
    std::vector<std::string> calls;
};

// A function-local static, so the state is built on first use by any of the exported functions.
State& S() {
    static State state;
    return state;
}

template <typename Handle>
Handle NewHandle() {
    // The handle is only a counter cast to the handle type and is never dereferenced; it serves as
    // a map key.
    return reinterpret_cast<Handle>(S().nextHandle++);
}

// Logs the failure and sets the thread's last error, where callers of SetupAPI look for it; it
// returns FALSE so a caller can pass the result straight back.
BOOL Fail(const std::string& call, DWORD error) {
    S().calls.push_back(call + " -> FALSE");
    SetLastError(error);
    return FALSE;
}

// A registry string value into (data, *bytes), as RegEnumValueA and RegQueryValueExA do.
LONG PutString(const std::string& text, LPDWORD type, LPBYTE data, LPDWORD bytes) {
    // The count includes the terminating NUL, so "COM3" needs 5 bytes.
    const DWORD needed = static_cast<DWORD>(text.size() + 1);
    if (type) *type = REG_SZ;
    // Without a size pointer, only a call that also passes no data buffer succeeds.
    if (bytes == nullptr) return data == nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
    const DWORD room = *bytes;
    *bytes = needed;
    // A null data buffer is a size query and succeeds.
    if (data == nullptr) return ERROR_SUCCESS;
    if (room < needed) return ERROR_MORE_DATA;
    std::memcpy(data, text.c_str(), needed);
    return ERROR_SUCCESS;
}

// Succeeds only for an open list and a correctly sized info whose DevInst lies in
// 1..devices.size(); anything else fails with ERROR_INVALID_PARAMETER and yields null.
const PortDevice* DeviceOf(HDEVINFO set, PSP_DEVINFO_DATA info, const char* call) {
    State& s = S();
    if (s.lists.count(set) == 0 || info == nullptr || info->cbSize != sizeof(SP_DEVINFO_DATA) ||
        info->DevInst == 0 || info->DevInst > s.devices.size()) {
        Fail(call, ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return &s.devices[info->DevInst - 1];
}

}  // namespace

void Reset() {
    // Assigning a fresh State clears the call log, the open handles, the devices and the handle
    // counter together.
    S() = State();
}

void AddSerialComm(const std::string& device, const std::string& port) {
    S().serialComm.push_back({device, port});
}

void AddDevice(const PortDevice& device) {
    S().devices.push_back(device);
}

int OpenHandles() {
    // Counts keys and device lists that are still open, so a caller that releases everything
    // leaves zero.
    return static_cast<int>(S().keys.size() + S().lists.size());
}

const std::vector<std::string>& Calls() {
    return S().calls;
}

}  // namespace win32_port_list_double

using win32_port_list_double::S;
namespace dbl = win32_port_list_double;

extern "C" {

LONG WINAPI RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result) {
    const std::string call = std::string("RegOpenKeyExA(") +
                             (key == HKEY_LOCAL_MACHINE ? "HKLM" : "key") + ", \"" +
                             (subKey ? subKey : "(null)") + "\")";
    // Success needs HKLM, the exact SERIALCOMM path, zero options and at least KEY_READ; anything
    // else returns ERROR_INVALID_PARAMETER.
    if (key != HKEY_LOCAL_MACHINE || subKey == nullptr || std::strcmp(subKey, dbl::kSerialComm) != 0 ||
        options != 0 || (access & KEY_READ) != KEY_READ || result == nullptr) {
        S().calls.push_back(call + " -> error");
        return ERROR_INVALID_PARAMETER;
    }
    // Windows makes the key when a serial driver first enters a port.
    if (S().serialComm.empty()) {
        S().calls.push_back(call + " -> error");
        return ERROR_FILE_NOT_FOUND;
    }
    *result = dbl::NewHandle<HKEY>();
    // The value -1 marks the SERIALCOMM key, the only key RegEnumValueA accepts.
    S().keys[*result] = -1;
    S().calls.push_back(call);
    return ERROR_SUCCESS;
}

LONG WINAPI RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD nameChars, LPDWORD reserved,
                          LPDWORD type, LPBYTE data, LPDWORD dataBytes) {
    const std::string call = "RegEnumValueA(key, " + std::to_string(index) + ")";
    auto it = S().keys.find(key);
    if (it == S().keys.end() || it->second != -1 || name == nullptr || nameChars == nullptr ||
        reserved != nullptr) {
        S().calls.push_back(call + " -> error");
        return ERROR_INVALID_PARAMETER;
    }
    // Past the last entry the call returns ERROR_NO_MORE_ITEMS, which ends an enumeration loop.
    if (index >= S().serialComm.size()) {
        S().calls.push_back(call + " -> end");
        return ERROR_NO_MORE_ITEMS;
    }
    const dbl::SerialCommValue& value = S().serialComm[index];
    // nameChars must leave room for the NUL, so a 4-character name needs at least 5; with 4, the
    // call fails before anything is written.
    if (*nameChars <= value.device.size()) {
        S().calls.push_back(call + " -> error");
        return ERROR_MORE_DATA;
    }
    // Data is written before the name, so when the data buffer is too small the name is untouched
    // and *dataBytes holds the needed size.
    const LONG result = dbl::PutString(value.port, type, data, dataBytes);
    if (result != ERROR_SUCCESS) {
        S().calls.push_back(call + " -> error");
        return result;
    }
    std::memcpy(name, value.device.c_str(), value.device.size() + 1);
    *nameChars = static_cast<DWORD>(value.device.size());
    S().calls.push_back(call);
    return ERROR_SUCCESS;
}

LONG WINAPI RegQueryValueExA(HKEY key, LPCSTR value, LPDWORD reserved, LPDWORD type, LPBYTE data,
                             LPDWORD bytes) {
    const std::string call =
        std::string("RegQueryValueExA(key, \"") + (value ? value : "(null)") + "\")";
    auto it = S().keys.find(key);
    // Only device keys, whose index is 0 or more, can be queried; the SERIALCOMM key is refused.
    if (it == S().keys.end() || it->second < 0 || reserved != nullptr) {
        S().calls.push_back(call + " -> error");
        return ERROR_INVALID_PARAMETER;
    }
    // PortName is the only value a device key has.
    if (value == nullptr || std::strcmp(value, "PortName") != 0) {
        S().calls.push_back(call + " -> error");
        return ERROR_FILE_NOT_FOUND;
    }
    const LONG result = dbl::PutString(S().devices[it->second].portName, type, data, bytes);
    S().calls.push_back(result == ERROR_SUCCESS ? call : call + " -> error");
    return result;
}

LONG WINAPI RegCloseKey(HKEY key) {
    // The erase doubles as the validity check: an unknown or already closed key returns
    // ERROR_INVALID_HANDLE.
    if (S().keys.erase(key) == 0) {
        S().calls.push_back("RegCloseKey(unknown key) -> error");
        return ERROR_INVALID_HANDLE;
    }
    S().calls.push_back("RegCloseKey(key)");
    return ERROR_SUCCESS;
}

HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* classGuid, PCSTR enumerator, HWND parent,
                                     DWORD flags) {
    const bool ports = classGuid != nullptr && IsEqualGUID(*classGuid, dbl::kPortsClass);
    const std::string call = std::string("SetupDiGetClassDevsA(") + (ports ? "Ports" : "other") +
                             ", " + (enumerator ? enumerator : "NULL") + ", " +
                             (parent ? "hwnd" : "NULL") + ", " +
                             (flags == DIGCF_PRESENT ? "DIGCF_PRESENT" : std::to_string(flags)) +
                             ")";
    // Flags other than DIGCF_ALLCLASSES, such as DIGCF_PRESENT, pass; on failure the call returns
    // INVALID_HANDLE_VALUE rather than null.
    if (!ports || enumerator != nullptr || (flags & DIGCF_ALLCLASSES) != 0) {
        dbl::Fail(call, ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const HDEVINFO set = dbl::NewHandle<HDEVINFO>();
    S().lists[set] = true;
    S().calls.push_back(call);
    return set;
}

BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA info) {
    const std::string call = "SetupDiEnumDeviceInfo(set, " + std::to_string(index) + ", &info)";
    if (S().lists.count(set) == 0) return dbl::Fail(call, ERROR_INVALID_HANDLE);
    // The caller must set cbSize before the call.
    if (info == nullptr || info->cbSize != sizeof(SP_DEVINFO_DATA)) {
        return dbl::Fail(call, ERROR_INVALID_USER_BUFFER);
    }
    if (index >= S().devices.size()) return dbl::Fail(call, ERROR_NO_MORE_ITEMS);
    info->ClassGuid = dbl::kPortsClass;
    // The numbering is 1-based, so a zeroed info never names a device.
    info->DevInst = index + 1;
    info->Reserved = 0;
    S().calls.push_back(call);
    return TRUE;
}

HKEY WINAPI SetupDiOpenDevRegKey(HDEVINFO set, PSP_DEVINFO_DATA info, DWORD scope, DWORD profile,
                                 DWORD keyType, REGSAM access) {
    const char* call = "SetupDiOpenDevRegKey(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV)";
    const dbl::PortDevice* device = dbl::DeviceOf(set, info, call);
    // On failure this returns INVALID_HANDLE_VALUE cast to HKEY, not null.
    if (device == nullptr) return static_cast<HKEY>(INVALID_HANDLE_VALUE);
    if (scope != DICS_FLAG_GLOBAL || profile != 0 || keyType != DIREG_DEV ||
        (access & KEY_READ) != KEY_READ) {
        dbl::Fail(call, ERROR_INVALID_PARAMETER);
        return static_cast<HKEY>(INVALID_HANDLE_VALUE);
    }
    const HKEY key = dbl::NewHandle<HKEY>();
    // Stores the device index so that RegQueryValueExA can find this device's PortName.
    S().keys[key] = static_cast<int>(info->DevInst - 1);
    S().calls.push_back(call);
    return key;
}

BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO set, PSP_DEVINFO_DATA info, DWORD property,
                                              PDWORD type, PBYTE buffer, DWORD size,
                                              PDWORD required) {
    const std::string call =
        "SetupDiGetDeviceRegistryPropertyA(set, &info, " + std::to_string(property) + ")";
    const dbl::PortDevice* device = dbl::DeviceOf(set, info, call.c_str());
    if (device == nullptr) return FALSE;
    std::string value;
    DWORD valueType = REG_SZ;
    switch (property) {
        case SPDRP_FRIENDLYNAME: value = device->friendlyName; break;
        case SPDRP_MFG: value = device->manufacturer; break;
        case SPDRP_DEVICEDESC: value = device->description; break;
        case SPDRP_LOCATION_INFORMATION: value = device->location; break;
        case SPDRP_HARDWAREID:
            // hardwareIds holds the IDs separated by '|', which are turned into a REG_MULTI_SZ
            // below.
            value = device->hardwareIds;
            valueType = REG_MULTI_SZ;
            break;
        default: return dbl::Fail(call, ERROR_INVALID_DATA);
    }
    // An empty field behaves like a property the device does not have.
    if (value.empty()) return dbl::Fail(call, ERROR_INVALID_DATA);
    std::string bytes = value + '\0';
    // For a REG_MULTI_SZ, each '|' becomes a NUL and a final NUL ends the list: "A|B" becomes
    // "A\0B\0\0", 6 bytes.
    if (valueType == REG_MULTI_SZ) {
        for (char& c : bytes) {
            if (c == '|') c = '\0';
        }
        bytes += '\0';
    }
    // required and type are set even when the call then fails, so a size query with a null buffer
    // still learns the size.
    if (required) *required = static_cast<DWORD>(bytes.size());
    if (type) *type = valueType;
    if (buffer == nullptr || size < bytes.size()) return dbl::Fail(call, ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, bytes.data(), bytes.size());
    S().calls.push_back(call);
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInstanceIdA(HDEVINFO set, PSP_DEVINFO_DATA info, PSTR id, DWORD size,
                                        PDWORD required) {
    const char* call = "SetupDiGetDeviceInstanceIdA(set, &info)";
    const dbl::PortDevice* device = dbl::DeviceOf(set, info, call);
    if (device == nullptr) return FALSE;
    // The needed size counts the NUL.
    const DWORD needed = static_cast<DWORD>(device->instanceId.size() + 1);
    if (required) *required = needed;
    if (id == nullptr || size < needed) return dbl::Fail(call, ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(id, device->instanceId.c_str(), needed);
    S().calls.push_back(call);
    return TRUE;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    // As with RegCloseKey, destroying a list that is unknown or already destroyed fails with
    // ERROR_INVALID_HANDLE.
    if (S().lists.erase(set) == 0) {
        return dbl::Fail("SetupDiDestroyDeviceInfoList(unknown set)", ERROR_INVALID_HANDLE);
    }
    S().calls.push_back("SetupDiDestroyDeviceInfoList(set)");
    return TRUE;
}

}  // extern "C"
