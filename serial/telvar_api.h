// Export marker of the Telvar library for COMPort: the same as in telvar.h, which
// stands alone when installed, so whichever comes first defines it.
#pragma once

#ifndef TELVAR_API
#if defined(_WIN32)
#if defined(TELVAR_BUILDING)
#define TELVAR_API __declspec(dllexport)
#elif defined(TELVAR_STATIC)
#define TELVAR_API
#else
#define TELVAR_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define TELVAR_API __attribute__((visibility("default")))
#else
#define TELVAR_API
#endif
#endif
