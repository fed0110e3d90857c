#include "samples_file.h"

namespace ombrel {

namespace {

// Ombrel is single-threaded; a nested protocol would restore the outer file.
SamplesFile* g_current = nullptr;

}  // namespace

const char SamplesFile::kHeader[] =
    "time_ms,step,target_V,amplitude_V,counted,amplitude1_V,amplitude2_V,drain_V,"
    "frequency_Hz,rf_heatsink_degC,coil_degC,supply_V,supply_A,supply_heatsink_degC\n";

std::string SamplesFile::NameFor(const char* protocolFileName) {
    return std::string(protocolFileName != nullptr ? protocolFileName : "") + ".samples.csv";
}

SamplesFile::SamplesFile(const char* protocolFileName)
    : name_(NameFor(protocolFileName)), previous_(g_current) {
    g_current = this;
    // Binary: the same bytes on every platform.
    file_ = std::fopen(name_.c_str(), "wb");
    if (file_ == nullptr) {
        Fail("cannot create");
        return;
    }
    if (std::fputs(kHeader, file_) < 0 || std::fflush(file_) != 0) Fail("cannot write");
}

SamplesFile::~SamplesFile() {
    if (file_ != nullptr && std::fclose(file_) != 0) {
        file_ = nullptr;
        Fail("cannot close");
    }
    g_current = previous_;
}

void SamplesFile::Record(const Sample& sample) {
    if (g_current != nullptr) g_current->Write(sample);
}

void SamplesFile::Write(const Sample& sample) {
    if (sample.offsetMs == 0) ++step_;
    if (file_ == nullptr) return;
    // Each value at the resolution the device reports it.
    const int written = std::fprintf(
        file_, "%ld,%d,%.4f,%.1f,%d,%.3f,%.3f,%.3f,%d,%.2f,%.2f,%.3f,%.3f,%.2f\n",
        static_cast<long>(sample.timeMs), step_, sample.targetV, sample.confirmedV,
        sample.counted ? 1 : 0, sample.amplitude1V, sample.amplitude2V, sample.drainV,
        sample.frequencyHz, sample.rfHeatsinkC, sample.coilC, sample.supplyV, sample.supplyA,
        sample.supplyHeatsinkC);
    // Flushed at once: an interrupted run keeps every sample taken.
    if (written < 0 || std::fflush(file_) != 0) Fail("cannot write");
}

void SamplesFile::Fail(const char* what) {
    std::fprintf(stderr, "ombrel: %s the samples file %s; the protocol goes on without it\n", what,
                 name_.c_str());
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
}

}  // namespace ombrel
