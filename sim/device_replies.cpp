// The device's replies, by command family: settings, front panel, readings,
// identity, and its reply buffer. Each builds the payload after the echo in reply_.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "device_model.h"

namespace quenta_sim {
namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Exactly `digits` hexadecimal digits.
bool ParseHex(std::string_view text, std::size_t digits, std::uint32_t& value) {
    if (text.size() != digits) return false;
    value = 0;
    for (const char c : text) {
        const int d = HexDigit(c);
        if (d < 0) return false;
        value = value << 4 | static_cast<std::uint32_t>(d);
    }
    return true;
}

}  // namespace

bool DeviceModel::Respond(char command, const char* arg, std::size_t argLen) {
    // Every command the device answers. Only those that set something take an argument.
    struct Row {
        char command;
        bool takesArgument;
        bool (DeviceModel::*reply)(char command, std::string_view arg);
    };
    static const Row kCommands[] = {
        {'A', true, &DeviceModel::ReplySetting},    {'B', true, &DeviceModel::ReplySetting},
        {'K', true, &DeviceModel::ReplyFrontPanel}, {'E', true, &DeviceModel::ReplyFrontPanel},
        {'l', true, &DeviceModel::ReplyFrontPanel}, {'L', false, &DeviceModel::ReplyFrontPanel},
        {'I', false, &DeviceModel::ReplyReading},   {'H', false, &DeviceModel::ReplyReading},
        {'G', false, &DeviceModel::ReplyReading},   {'S', false, &DeviceModel::ReplyReading},
        {'W', false, &DeviceModel::ReplyIdentity},  {'V', false, &DeviceModel::ReplyIdentity},
        {'D', false, &DeviceModel::ReplyIdentity},  {'P', false, &DeviceModel::ReplyIdentity},
        {'N', false, &DeviceModel::ReplyIdentity},  {'U', false, &DeviceModel::ReplyIdentity},
        {'z', false, &DeviceModel::ReplyBuffer},    {'Z', false, &DeviceModel::ReplyBuffer},
    };
    for (const Row& row : kCommands) {
        if (row.command != command) continue;
        if (argLen != 0 && !row.takesArgument) return false;
        reply_[replyLen_++] = command;
        return (this->*row.reply)(command, std::string_view(arg, argLen));
    }
    return false;
}

// A, B: the amplitude in 0.1 V and the RF enable; with an argument set, then read back.
bool DeviceModel::ReplySetting(char command, std::string_view arg) {
    if (command == 'A') {
        std::uint32_t value = 0;
        if (!arg.empty()) {
            if (!ParseHex(arg, 4, value)) return false;
            // Hosts send negative amplitudes in 16-bit two's complement.
            const int requested =
                value >= 0x8000 ? static_cast<int>(value) - 0x10000 : static_cast<int>(value);
            panel_.amplitudeTenths =
                std::clamp(requested, config_.minAmplitudeTenths, config_.maxAmplitudeTenths);
            DriveRf();
        }
        return Appendf("%04X", static_cast<unsigned>(panel_.amplitudeTenths) & 0xFFFFu);
    }
    if (arg.size() == 1 && (arg[0] == 'Y' || arg[0] == 'N')) {
        panel_.rfOn = arg[0] == 'Y';
        DriveRf();
    } else if (!arg.empty()) {
        return false;
    }
    return Append(panel_.rfOn ? "Y" : "N", 1);
}

// K: a key; E: the encoder's button alone, or one step; l: one display row (its digit,
// then 128 bytes as hex pairs); L: the whole display.
bool DeviceModel::ReplyFrontPanel(char command, std::string_view arg) {
    std::uint32_t value = 0;
    switch (command) {
        case 'K':
            if (!ParseHex(arg, 2, value)) return false;
            frontPanel_.Key(static_cast<std::uint8_t>(value), panel_);
            DriveRf();
            return Appendf("%02X", static_cast<unsigned>(value));
        case 'E':
            if (arg.empty()) {
                frontPanel_.EncoderButton(panel_);
                DriveRf();
                return true;
            }
            if (!ParseHex(arg, 1, value)) return false;
            frontPanel_.EncoderStep(static_cast<std::uint8_t>(value), panel_);
            DriveRf();
            return Appendf("%X", static_cast<unsigned>(value));
        case 'l':
            if (!ParseHex(arg, 1, value) || value >= kDisplayRows) return false;
            return Appendf("%X", static_cast<unsigned>(value)) &&
                   AppendDisplay(value * kDisplayRowBytes, kDisplayRowBytes);
        case 'L':
            return AppendDisplay(0, kDisplayBytes);
        default:
            return false;
    }
}

bool DeviceModel::AppendDisplay(std::size_t firstByte, std::size_t count) {
    std::uint8_t memory[kDisplayBytes];
    ReadDisplay(memory);
    for (std::size_t i = firstByte; i < firstByte + count; ++i) {
        if (!Appendf("%02X", memory[i])) return false;
    }
    return true;
}

// I: the interlock; H: housekeeping; G: the RF generator; S: the power supply.
bool DeviceModel::ReplyReading(char command, std::string_view) {
    switch (command) {
        case 'I':
            return Append(interlockClosed_ ? "Y" : "N", 1);
        case 'H': {
            const Housekeeping h = physics_.ReadHousekeeping(nowNs_);
            return Appendf("%04X%04X%04X%04X", h.rail12Mv, h.rail5Mv, h.rail3Mv, h.cpuCentiK);
        }
        case 'G': {
            const RfGenerator g = physics_.ReadRfGenerator(nowNs_);
            return Appendf("%06X%06X%05X%08X%04X%04X", static_cast<unsigned>(g.amplitude1Mv),
                           static_cast<unsigned>(g.amplitude2Mv), static_cast<unsigned>(g.drainMv),
                           static_cast<unsigned>(g.frequencyHz), g.heatsinkCentiK, g.coilCentiK);
        }
        case 'S': {
            const PowerSupply s = physics_.ReadPowerSupply(nowNs_);
            return Appendf("%05X%04X%04X", static_cast<unsigned>(s.voltageMv) & 0xFFFFFu,
                           static_cast<unsigned>(s.currentMa) & 0xFFFFu, s.heatsinkCentiK);
        }
        default:
            return false;
    }
}

// W: capability; V, D: firmware version and date; P, N: product identification and
// number; U: uptime in seconds and 1/256 s.
bool DeviceModel::ReplyIdentity(char command, std::string_view) {
    switch (command) {
        case 'W':
            return Appendf("%04X%04X%05X",
                           static_cast<unsigned>(config_.minAmplitudeTenths) & 0xFFFFu,
                           static_cast<unsigned>(config_.maxAmplitudeTenths) & 0xFFFFu,
                           static_cast<unsigned>(config_.maxSupplyMv) & 0xFFFFFu);
        case 'V':
            return Appendf("%04X", config_.firmwareVersion);
        case 'D':
            return Append(config_.firmwareDate.data(), config_.firmwareDate.size());
        case 'P':
            return Append(config_.productId.data(), config_.productId.size());
        case 'N':
            return Appendf("%08X", static_cast<unsigned>(config_.productNumber));
        case 'U': {
            const std::uint64_t us = nowNs_ / 1000;
            const std::uint64_t seconds = us / 1000000;
            const unsigned fraction = static_cast<unsigned>(us % 1000000 * 256 / 1000000);
            return Appendf("%08X%02X", static_cast<unsigned>(seconds & 0xFFFFFFFFu), fraction);
        }
        default:
            return false;
    }
}

// z: the device purge, which forgets everything not yet sent, then confirms; Z: whether
// the reply buffer is empty.
bool DeviceModel::ReplyBuffer(char command, std::string_view) {
    if (command == 'z') {
        DiscardOutput(nowNs_ / 1000);
        return Append("Y", 1);
    }
    return Append(outCount_ == 0 ? "Y" : "N", 1);
}

}  // namespace quenta_sim
