/*
 * Keeps two process-wide flags, whether an operation failed and whether RF is confirmed off,
 * behind plain setters and getters. It also makes single attempts to switch RF off or to set an
 * amplitude back, and prints on the console how each attempt went.
 */
#include "safe_stop.h"

#include <telvar/telvar.h>

#include <cstdio>

#include "program.h"

namespace ombrel {
namespace {

bool operationFailed = false;
bool rfKnownOff = false;

}  // namespace

void NoteOperationFailed() {
    operationFailed = true;
}

bool OperationFailed() {
    return operationFailed;
}

void NoteRFState(bool knownOff) {
    rfKnownOff = knownOff;
}

bool RFKnownOff() {
    return rfKnownOff;
}

void SwitchRFOffAfter(const char* why) {
    int state = 0;
    // RF counts as off only when the call returns 0 and the state it leaves reads 0; any other
    // outcome is noted as RF possibly on, so RFKnownOff() turns false.
    const bool off = TELVAR_Set_Enable(kSlot, &state) == 0 && state == 0;
    NoteRFState(off);
    if (off) {
        std::printf("RF switched off after the %s\n", why);
    } else {
        std::printf("RF could not be switched off after the %s, it may still be on!\n", why);
    }
}

void RestoreAmplitudeAfter(double amplitude, const char* why) {
    if (TELVAR_Set_Amplitude(kSlot, &amplitude) == 0) {
        std::printf("RF amplitude set to %.1lfV\n", amplitude);
    } else {
        std::printf("RF amplitude could not be restored after the %s\n", why);
    }
}

}  // namespace ombrel
