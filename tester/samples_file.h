// The raw samples of a test protocol: next to the protocol file FILE, the file
// FILE.samples.csv gets one row per 500 ms sample of the amplitude sweep, written and
// flushed as the run goes, so a plot or a later analysis needs no protocol text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace ombrel {

// One sample of an amplitude step, in SI units (temperatures in degrees Celsius).
struct Sample {
    std::int32_t timeMs;    // program clock when the sample was due
    std::int64_t offsetMs;  // since the step's amplitude was set; 0 starts a new step
    double targetV;         // amplitude asked for
    double confirmedV;      // amplitude the device confirmed
    bool counted;           // counts for the electrical statistics (after settling)
    double amplitude1V;
    double amplitude2V;
    double drainV;
    int frequencyHz;
    double rfHeatsinkC;
    double coilC;
    double supplyV;
    double supplyA;
    double supplyHeatsinkC;
};

// The samples file of the protocol being written. While one exists, Record() goes to
// it; without one (a run with no protocol file) Record() does nothing. A samples file
// that cannot be written costs a warning on standard error, never the protocol.
class SamplesFile {
  public:
    explicit SamplesFile(const char* protocolFileName);
    ~SamplesFile();
    SamplesFile(const SamplesFile&) = delete;
    SamplesFile& operator=(const SamplesFile&) = delete;

    static void Record(const Sample& sample);

    static std::string NameFor(const char* protocolFileName);
    static const char kHeader[];

  private:
    void Write(const Sample& sample);
    void Fail(const char* what);

    std::string name_;
    std::FILE* file_ = nullptr;
    int step_ = 0;
    SamplesFile* previous_;
};

}  // namespace ombrel
