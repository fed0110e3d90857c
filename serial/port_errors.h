// The backends' side of the seam's error details: each backend notes its opens and
// closes and the operating system's reason whenever an operation fails. Fixed storage;
// one short lock, taken on opens, closes and failures only.
#pragma once

#include "serial_os.h"

namespace serial_os {
namespace port_errors {

// Before an open of path: its old detail is over.
void Opening(const char* path);
void Opened(const char* path, const char* target, Handle port);
void OpenFailed(const char* path, const char* target, const char* reason);
// An operation on an open port failed for this reason.
void Failed(Handle port, const char* reason);
void Closed(Handle port);

}  // namespace port_errors
}  // namespace serial_os
