// Forced into the test build of serial/os_win32.cpp (and into the double itself): the
// Win32 calls of the serial backend become calls of the double's functions, declared
// with the system's own prototypes. The shipped source is compiled unchanged; only the
// names it links against differ.
#pragma once

#ifdef _WINDOWS_
#error "the renamed calls must be declared by windows.h: include this first"
#endif

// Plain declarations instead of imports from kernel32.dll and winmm.dll, so that the
// calls bind to functions linked into the test program.
#define WINBASEAPI
#define _WINMM_

#define CreateFileA Win32Double_CreateFileA
#define GetCommState Win32Double_GetCommState
#define SetCommState Win32Double_SetCommState
#define SetCommTimeouts Win32Double_SetCommTimeouts
#define PurgeComm Win32Double_PurgeComm
#define EscapeCommFunction Win32Double_EscapeCommFunction
#define GetCommModemStatus Win32Double_GetCommModemStatus
#define ReadFile Win32Double_ReadFile
#define WriteFile Win32Double_WriteFile
#define ClearCommError Win32Double_ClearCommError
#define WaitCommEvent Win32Double_WaitCommEvent
#define CloseHandle Win32Double_CloseHandle
#define Sleep Win32Double_Sleep
#define timeBeginPeriod Win32Double_timeBeginPeriod
#define timeEndPeriod Win32Double_timeEndPeriod
