// A scripted stand-in for the Telvar library.
#include "fake_telvar.h"

#include <telvar/telvar.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace fake_telvar {
namespace {

// The script every fake function answers from; Reset puts back the defaults and script() hands it
// to a test to change before the code under test runs.
Script current;
// The call log in arrival order; Answer appends under callsLock, TELVAR_ListPorts appends without
// it.
std::vector<std::string> calls;
// Status of the latest Answer on any port; State, ErrorMessage, IO_State and HandshakeMessage read
// it, so they describe whichever call came last, not the port they are asked about.
int lastStatus = 0;
std::mutex callsLock;

// Logs "name port [argument]" and returns the scripted status for that name, 0 when the name is
// not in the map; e.g. TELVAR_Open(7, 44) logs "TELVAR_Open 7 44" and returns 0 by default. An
// empty argument adds nothing to the entry.
int Answer(const char* name, unsigned short port, const std::string& argument = "") {
    std::string entry = std::string(name) + " " + std::to_string(port);
    if (!argument.empty()) entry += " " + argument;
    std::lock_guard<std::mutex> hold(callsLock);
    calls.push_back(entry);
    const auto found = current.status.find(name);
    lastStatus = found == current.status.end() ? 0 : found->second;
    return lastStatus;
}

}  // namespace

// Takes no lock, so call it only while no other thread is inside the fake.
void Reset() {
    current = Script();
    calls.clear();
    lastStatus = 0;
}

// A live reference: changes take effect on the next fake call.
Script& script() {
    return current;
}
// The vector itself, not a snapshot; reading it while probes still run on other threads races with
// their appends.
const std::vector<std::string>& Calls() {
    return calls;
}

}  // namespace fake_telvar

using fake_telvar::Answer;
using fake_telvar::current;
using fake_telvar::lastStatus;

extern "C" {

// Answered without logging and without touching lastStatus.
unsigned short TELVAR_Version(void) {
    return current.version;
}

// std::to_string of the promoted unsigned char logs the port number as digits, not as a character.
int TELVAR_Open(unsigned short port, unsigned char com) {
    return Answer("TELVAR_Open", port, std::to_string(com));
}
int TELVAR_OpenPort(unsigned short port, const char* name) {
    return Answer("TELVAR_OpenPort", port, name);
}
// Always returns 0, even when the script gives TELVAR_ProbePort a failure status (which still
// lands in lastStatus). A name in probes gets its scripted result; any other name is reported
// absent with Status -2 and a reason of "<name>: No such file or directory", cut to fit Reason.
int TELVAR_ProbePort(unsigned short port, const char* name, TELVAR_ProbeResult* result) {
    Answer("TELVAR_ProbePort", port, name);
    const auto found = current.probes.find(name);
    if (found != current.probes.end()) {
        *result = found->second;
        return 0;
    }
    *result = TELVAR_ProbeResult();
    result->Outcome = TELVAR_PROBE_ABSENT;
    result->Status = -2;
    std::snprintf(result->Reason, sizeof result->Reason, "%s: No such file or directory", name);
    return 0;
}
int TELVAR_Close(unsigned short port) {
    return Answer("TELVAR_Close", port);
}
// Ignores its port; see lastStatus.
int TELVAR_State(unsigned short) {
    return lastStatus;
}
const char* TELVAR_ErrorMessage(unsigned short) {
    return lastStatus == 0 ? "No error" : current.errorText.c_str();
}
// Any nonzero status maps to IO state 3, success to 0.
int TELVAR_IO_State(unsigned short) {
    return lastStatus == 0 ? 0 : 3;
}
const char* TELVAR_IO_ErrorMessage(unsigned short) {
    return current.ioText.c_str();
}
const char* TELVAR_OS_ErrorMessage(unsigned short) {
    return current.osText.c_str();
}
// Only statuses -100, -101 and -102 produce the scripted handshake text; every other status gives
// an empty string.
const char* TELVAR_HandshakeMessage(unsigned short) {
    const bool gaveUp = lastStatus == -100 || lastStatus == -101 || lastStatus == -102;
    return gaveUp ? current.handshakeText.c_str() : "";
}

// Logs the capacity and reports the full count even when it exceeds capacity, copying only the
// first min(capacity, count) entries; e.g. 3 scripted ports and capacity 2 give count 3 with 2
// copied. Does not go through Answer, so lastStatus is untouched.
int TELVAR_ListPorts(TELVAR_PortInfo* ports, int capacity, int* count) {
    fake_telvar::calls.push_back("TELVAR_ListPorts " + std::to_string(capacity));
    *count = static_cast<int>(current.ports.size());
    for (int i = 0; i < capacity && i < *count; ++i) ports[i] = current.ports[i];
    return 0;
}

int TELVAR_Purge(unsigned short port) {
    return Answer("TELVAR_Purge", port);
}
// As in every getter below, the out value is written only on success and left as it was on a
// scripted failure.
int TELVAR_Device_Purge(unsigned short port, int* purged) {
    const int status = Answer("TELVAR_Device_Purge", port);
    if (status == 0) *purged = current.purged;
    return status;
}
int TELVAR_Buffer_State(unsigned short port, int* empty) {
    const int status = Answer("TELVAR_Buffer_State", port);
    if (status == 0) *empty = current.bufferEmpty;
    return status;
}

int TELVAR_OpenDebugFile(unsigned short port, const char* name) {
    return Answer("TELVAR_OpenDebugFile", port, name);
}
int TELVAR_CloseDebugFile(unsigned short port) {
    return Answer("TELVAR_CloseDebugFile", port);
}

int TELVAR_Get_Amplitude(unsigned short port, double* amplitude) {
    const int status = Answer("TELVAR_Get_Amplitude", port);
    if (status == 0) *amplitude = current.amplitude;
    return status;
}
// The request is logged through std::to_string, so 2.5 appears as "2.500000". On success a
// non-negative amplitudeEcho overwrites the caller's value, and the result is stored so a later
// Get_Amplitude returns it.
int TELVAR_Set_Amplitude(unsigned short port, double* amplitude) {
    const int status = Answer("TELVAR_Set_Amplitude", port, std::to_string(*amplitude));
    if (status == 0) {
        if (current.amplitudeEcho >= 0) *amplitude = current.amplitudeEcho;
        current.amplitude = *amplitude;
    }
    return status;
}
int TELVAR_Get_Enable(unsigned short port, int* enable) {
    const int status = Answer("TELVAR_Get_Enable", port);
    if (status == 0) *enable = current.enable;
    return status;
}
// Same echo rule as Set_Amplitude: a non-negative enableEcho replaces what was asked, and the
// stored value feeds Get_Enable.
int TELVAR_Set_Enable(unsigned short port, int* enable) {
    const int status = Answer("TELVAR_Set_Enable", port, std::to_string(*enable));
    if (status == 0) {
        if (current.enableEcho >= 0) *enable = current.enableEcho;
        current.enable = *enable;
    }
    return status;
}
int TELVAR_Get_HousekeepingData(unsigned short port, double* v12, double* v5, double* v3,
                                double* cpu) {
    const int status = Answer("TELVAR_Get_HousekeepingData", port);
    if (status == 0) {
        *v12 = current.housekeeping[0];
        *v5 = current.housekeeping[1];
        *v3 = current.housekeeping[2];
        *cpu = current.housekeeping[3];
    }
    return status;
}
int TELVAR_Get_RFGData(unsigned short port, double* a1, double* a2, double* drain, int* frequency,
                       double* heatsink, double* coil) {
    const int status = Answer("TELVAR_Get_RFGData", port);
    if (status == 0) {
        *a1 = current.rfgAmplitudes[0];
        *a2 = current.rfgAmplitudes[1];
        *drain = current.rfgAmplitudes[2];
        *frequency = current.frequency;
        *heatsink = current.rfgTemperatures[0];
        *coil = current.rfgTemperatures[1];
    }
    return status;
}
// The parameter is called current_ because current already names the script.
int TELVAR_Get_PowerData(unsigned short port, double* voltage, double* current_, double* heatsink) {
    const int status = Answer("TELVAR_Get_PowerData", port);
    if (status == 0) {
        *voltage = current.power[0];
        *current_ = current.power[1];
        *heatsink = current.power[2];
    }
    return status;
}
int TELVAR_Get_InterlockState(unsigned short port, int* closed) {
    const int status = Answer("TELVAR_Get_InterlockState", port);
    if (status == 0) *closed = current.interlockClosed;
    return status;
}

int TELVAR_SimulateKeypad(unsigned short port, int key) {
    return Answer("TELVAR_SimulateKeypad", port, std::to_string(key));
}
int TELVAR_SimulateEncoderButton(unsigned short port) {
    return Answer("TELVAR_SimulateEncoderButton", port);
}
int TELVAR_SimulateEncoder(unsigned short port, int code) {
    return Answer("TELVAR_SimulateEncoder", port, std::to_string(code));
}
// Fills 1024 zero bytes, so the caller's buffer must hold at least that many.
int TELVAR_ReadDisplay(unsigned short port, unsigned char* data) {
    const int status = Answer("TELVAR_ReadDisplay", port);
    if (status == 0) std::memset(data, 0, 1024);
    return status;
}
// The row is logged; 128 zero bytes are written whatever row is asked for.
int TELVAR_ReadDisplayRow(unsigned short port, unsigned short row, unsigned char* data) {
    const int status = Answer("TELVAR_ReadDisplayRow", port, std::to_string(row));
    if (status == 0) std::memset(data, 0, 128);
    return status;
}

int TELVAR_GetHardwareCapability(unsigned short port, double* minimum, double* maximum,
                                 double* supply) {
    const int status = Answer("TELVAR_GetHardwareCapability", port);
    if (status == 0) {
        *minimum = current.capability[0];
        *maximum = current.capability[1];
        *supply = current.capability[2];
    }
    return status;
}
// Fixed uptime of 125 s and 30 ms, not taken from the script.
int TELVAR_GetUptime(unsigned short port, unsigned int* seconds, unsigned short* milliseconds) {
    const int status = Answer("TELVAR_GetUptime", port);
    if (status == 0) {
        *seconds = 125;
        *milliseconds = 30;
    }
    return status;
}
int TELVAR_FW_Ver(unsigned short port, unsigned short* version) {
    const int status = Answer("TELVAR_FW_Ver", port);
    if (status == 0) *version = current.firmwareVersion;
    return status;
}
// Copies the whole scripted date with its terminator; no length is checked.
int TELVAR_FW_Date(unsigned short port, char* date) {
    const int status = Answer("TELVAR_FW_Date", port);
    if (status == 0) std::strcpy(date, current.firmwareDate.c_str());
    return status;
}
int TELVAR_Prod_ID(unsigned short port, char* identification) {
    const int status = Answer("TELVAR_Prod_ID", port);
    // The library writes up to 8192 bytes; so does the fake, to catch a short buffer.
    if (status == 0) std::strcpy(identification, current.productIdentification.c_str());
    return status;
}
// Scripted product number, 4711 unless a test changes it.
int TELVAR_Prod_No(unsigned short port, int* number) {
    const int status = Answer("TELVAR_Prod_No", port);
    if (status == 0) *number = current.productNumber;
    return status;
}

}  // extern "C"
