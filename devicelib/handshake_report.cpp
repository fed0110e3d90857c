// Why there is no device: what the modem lines did when the handshake gave up, and what
// that usually means. A status code says only which wait ran out; the lines say more
// (a port whose CTS never drops has no device behind it, however long one waits).
#include <telvar/telvar.h>

#include <cstdio>

#include "library.h"

namespace telvar {
namespace {

const char* OnOff(bool line) {
    return line ? "on" : "off";
}

void Describe(const LinesSeen& seen, char* text, std::size_t size) {
    switch (seen.status) {
        case kNotConnected:
            std::snprintf(text, size,
                          "DSR %s, DCD %s: no device holds the lines; usually the cable "
                          "(unplugged, or without DSR and DCD wired) or the device's power",
                          OnOff(seen.dsr), OnOff(seen.dcd));
            return;
        case kNotReady:
            std::snprintf(text, size,
                          "DSR and DCD on, CTS never on within 1 s: the device is there but "
                          "not ready; usually busy or starting up, or CTS not wired");
            return;
        case kStillReady:
            std::snprintf(text, size,
                          "CTS stayed on for 1 s after RTS dropped: nothing drives it as a "
                          "device does; usually a port without modem lines, a loopback plug "
                          "or a virtual port");
            return;
        default:
            text[0] = '\0';
    }
}

}  // namespace

void NoteGiveUp(unsigned short portNumber, int status, bool cts, bool dsr, bool dcd) {
    g_slots[portNumber].linesSeen = LinesSeen{status, cts, dsr, dcd};
}

bool DescribeGiveUp(unsigned short portNumber, char* text, std::size_t size) {
    const Slot& slot = g_slots[portNumber];
    // Only while the stored status is the give-up's: a later outcome replaces it.
    if (slot.status != slot.linesSeen.status) {
        text[0] = '\0';
    } else {
        Describe(slot.linesSeen, text, size);
    }
    return text[0] != '\0';
}

}  // namespace telvar

extern "C" const char* TELVAR_HandshakeMessage(unsigned short PortNumber) {
    using namespace telvar;
    if (!InRange(PortNumber)) return "PortNumber out of range";
    Slot& slot = g_slots[PortNumber];
    SlotTurn turn(slot.lock);
    DescribeGiveUp(PortNumber, slot.linesText, sizeof slot.linesText);
    return slot.linesText;
}
