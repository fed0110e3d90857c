// Forced into the test build of serial/port_list_win32.cpp (and into the double itself):
// the registry and SetupAPI calls of the port list become calls of the double's
// functions, declared with the system's own prototypes.
#pragma once

#ifdef _WINDOWS_
#error "the renamed calls must be declared by windows.h: include this first"
#endif

// Plain declarations instead of imports from advapi32.dll and setupapi.dll.
#define WINADVAPI
#define _SETUPAPI_

#define RegOpenKeyExA Win32Double_RegOpenKeyExA
#define RegEnumValueA Win32Double_RegEnumValueA
#define RegQueryValueExA Win32Double_RegQueryValueExA
#define RegCloseKey Win32Double_RegCloseKey
#define SetupDiGetClassDevsA Win32Double_SetupDiGetClassDevsA
#define SetupDiEnumDeviceInfo Win32Double_SetupDiEnumDeviceInfo
#define SetupDiOpenDevRegKey Win32Double_SetupDiOpenDevRegKey
#define SetupDiGetDeviceRegistryPropertyA Win32Double_SetupDiGetDeviceRegistryPropertyA
#define SetupDiGetDeviceInstanceIdA Win32Double_SetupDiGetDeviceInstanceIdA
#define SetupDiDestroyDeviceInfoList Win32Double_SetupDiDestroyDeviceInfoList
