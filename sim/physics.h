// The measured quantities of the simulated generator: supply rails, RF output,
// power supply and temperatures, with slow thermal drift and small seeded noise.
// Time is the model's own, in nanoseconds, and only moves forward.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rng.h"

namespace quenta_sim {

// Raw readings in the device's wire units.
struct Housekeeping {
    std::uint16_t rail12Mv, rail5Mv, rail3Mv, cpuCentiK;
};
struct RfGenerator {
    std::uint32_t amplitude1Mv, amplitude2Mv, drainMv, frequencyHz;
    std::uint16_t heatsinkCentiK, coilCentiK;
};
struct PowerSupply {
    std::int32_t voltageMv, currentMa;
    std::uint16_t heatsinkCentiK;
};

// The measured quantities of the RF generator and the power supply, in the order of the
// columns of Ombrel's samples file.
enum class Quantity : std::uint8_t {
    Amplitude1,
    Amplitude2,
    Drain,
    Frequency,
    RfHeatsink,
    Coil,
    SupplyVoltage,
    SupplyCurrent,
    SupplyHeatsink,
};
constexpr std::size_t kQuantityCount = 9;
// Their names as the samples file's columns: "amplitude1_V", ..., "supply_heatsink_degC".
extern const char* const kQuantityNames[kQuantityCount];
// The quantity of that column name; false when there is none.
bool FindQuantity(std::string_view name, Quantity& quantity);

// Constants added to the readings, each in its column's unit (V, Hz, degC or A): a unit
// that reads high or low, for tests and demonstrations of a bad device.
using QuantityOffsets = std::array<double, kQuantityCount>;

class Physics {
  public:
    Physics(std::uint64_t seed, double maxAmplitudeV);

    // The generator's inputs, held constant between calls.
    void SetOffsets(const QuantityOffsets& offsets) { offsets_ = offsets; }

    void SetDrive(double amplitudeV, bool rfOn, bool interlockClosed, std::uint64_t nowNs);
    void Advance(std::uint64_t nowNs);

    Housekeeping ReadHousekeeping(std::uint64_t nowNs);
    RfGenerator ReadRfGenerator(std::uint64_t nowNs);
    PowerSupply ReadPowerSupply(std::uint64_t nowNs);

    // The RF output level in volts, noise-free.
    double OutputV() const { return outputV_; }

  private:
    double Load() const;  // 0..1: output power relative to full amplitude
    double Ambient() const;
    double Offset(Quantity q) const { return offsets_[static_cast<std::size_t>(q)]; }
    PowerSupply ReadSupplyWithoutOffsets(std::uint64_t nowNs);

    Rng rng_;
    double maxAmplitudeV_;
    double targetV_ = 0.0;
    double outputV_ = 0.0;
    std::uint64_t nowNs_ = 0;
    double phase_;       // of the slow room-temperature wander
    double freqOffset_;  // this unit's oscillator offset, Hz
    double rfHeatsinkK_, coilK_, psuHeatsinkK_, cpuK_;
    QuantityOffsets offsets_{};
};

}  // namespace quenta_sim
