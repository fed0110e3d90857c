// RFC 2217 COM-PORT-OPTION codes, for both ends: the client transport
// (serial/rfc2217_transport.cpp) and the simulator's server session.
#pragma once

#include <cstdint>

namespace com_port_option {

// Commands, client to server; the server answers with the code plus kServerOffset.
constexpr std::uint8_t kSignature = 0, kSetBaudRate = 1, kSetDataSize = 2, kSetParity = 3,
                       kSetStopSize = 4, kSetControl = 5, kNotifyLineState = 6,
                       kNotifyModemState = 7, kFlowSuspend = 8, kFlowResume = 9,
                       kSetLineStateMask = 10, kSetModemStateMask = 11, kPurgeData = 12;
constexpr std::uint8_t kServerOffset = 100;

// SET-CONTROL values.
constexpr std::uint8_t kFlowRequest = 0, kFlowNone = 1, kFlowXonXoff = 2, kFlowHardware = 3,
                       kBreakRequest = 4, kBreakOn = 5, kBreakOff = 6, kDtrRequest = 7, kDtrOn = 8,
                       kDtrOff = 9, kRtsRequest = 10, kRtsOn = 11, kRtsOff = 12,
                       kInboundRequest = 13, kInboundNone = 14, kInboundLast = 19;

// SET-PARITY values.
constexpr std::uint8_t kParityNone = 1, kParityOdd = 2, kParityEven = 3, kParityMark = 4,
                       kParitySpace = 5;

// PURGE-DATA values: the server's buffers, seen from the serial side.
constexpr std::uint8_t kPurgeReceive = 1, kPurgeTransmit = 2, kPurgeBoth = 3;

// NOTIFY-LINESTATE bits that are line errors.
constexpr std::uint8_t kLineOverrun = 0x02, kLineParity = 0x04, kLineFraming = 0x08,
                       kLineBreak = 0x10;

// NOTIFY-MODEMSTATE: the line bits (as in the Windows status word) over their change
// flags.
constexpr std::uint8_t kDeltaCts = 0x01, kDeltaDsr = 0x02, kRingTrailingEdge = 0x04,
                       kDeltaDcd = 0x08;
constexpr std::uint8_t kModemLines = 0xF0;

}  // namespace com_port_option
