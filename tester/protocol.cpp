/*
 * Runs a test protocol on the device and writes it to a text file. The run covers identity and
 * uptime, housekeeping averaged over ten readings, and then, when the interlock is closed, an
 * amplitude sweep with RF on, in which each step is sampled every 500 ms and summarised as one row
 * of statistics. CreateTestProtocol checks the sweep's ends, opens the file and hands it to
 * RunTestProtocol, which drives one ProtocolRun: Execute, then Mend if Execute returns false,
 * switching RF off and restoring the amplitude. Every device call goes through Device, which
 * retries once, watches for a safe stop and records a failure for the file's last line.
 */
#include "protocol.h"

#include <telvar/telvar.h>

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "amplitude_range.h"
#include "console.h"
#include "cycling.h"
#include "operations.h"
#include "program.h"
#include "safe_stop.h"
#include "samples_file.h"
#include "screens.h"
#include "statistics.h"

#if defined(__GNUC__)
// Lets GCC and Clang check ToFile's format against its arguments; for a member function the hidden
// this is argument 1, so the format is 2 and the arguments start at 3.
#define OMBREL_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define OMBREL_PRINTF(f, a)
#endif

namespace ombrel {

namespace {

// Samples are 500 ms apart, so a step of 2 s takes samples at 0, 500, 1000, 1500 and 2000 ms.
constexpr std::int32_t kSampleMs = 500;
// Ten readings 500 ms apart, so the housekeeping block takes about 5 s.
constexpr int kHousekeepingReadings = 10;
// The first step's electrical readings count from offset 5000 ms, that is from the 11th sample on;
// later steps count from 3000 ms, the 7th sample.
constexpr std::int64_t kFirstSettlingMs = 5000;
constexpr std::int64_t kLaterSettlingMs = 3000;
// Longer steps than this (about 31 years) are held as long as this.
constexpr double kLongestStepMs = 1e12;

// Ten tab-separated column titles, in the order StepRow writes each row: the confirmed amplitude,
// then the nine records.
const char* const kHeaderLine =
    "Amplitude\tAmplitude 1\tAmplitude 2\tDrain Voltage\tFrequency\tHeatsink "
    "Temperature\tCoil Temperature\tVoltage\tCurrent\tHeatsink Temperature\n";

// The housekeeping block of the file: one field per record, in record order.
enum { k12V, k5V, k3V, kCpu, kRailCount };
// Each format has four conversions and is filled by its rail's FormatField, in the enum's order.
const char* const kRailFields[kRailCount] = {
    "\t12V: %.3lfV \261 %.2lfmV (+%.2lfmV, -%.2lfmV)\n",
    "\t5V:  %.3lfV \261 %.2lfmV (+%.2lfmV, -%.2lfmV)\n",
    "\t3V:  %.3lfV \261 %.2lfmV (+%.2lfmV, -%.2lfmV)\n",
    "\tCPU: %.3lf\260C \261 %.1lfmK (+%.1lfmK, -%.1lfmK)\n",
};

// The step records in the order of the file's columns 2 to 10.
enum {
    kAmplitude1,
    kAmplitude2,
    kDrain,
    kFrequency,
    kRfHeatsink,
    kCoil,
    kPsuVoltage,
    kPsuCurrent,
    kPsuHeatsink,
    kStepCount
};
// Zero padding keeps the columns aligned: %09.4lf of 12.5 gives 0012.5000.
const char* const kStepFields[kStepCount] = {
    "\t%09.4lfV \261 %.2lfmV (+%.1lfmV, -%.1lfmV)",
    "\t%09.4lfV \261 %.2lfmV (+%.1lfmV, -%.1lfmV)",
    "\t%08.4lfV \261 %.2lfmV (+%.1lfmV, -%.1lfmV)",
    "\t%07.5lfMHz \261 %.3lfkHz (+%.2lfkHz, -%.2lfkHz)",
    "\t%.3lf\260C \261 %.1lfmK (+%.1lfmK, -%.1lfmK)",
    "\t%.3lf\260C \261 %.1lfmK (+%.1lfmK, -%.1lfmK)",
    "\t%07.4lfV \261 %.2lfmV (+%.1lfmV, -%.1lfmV)",
    "\t%06.4lfA \261 %.2lfmA (+%.1lfmA, -%.1lfmA)",
    "\t%.3lf\260C \261 %.1lfmK (+%.1lfmK, -%.1lfmK)",
};

const char* OnOff(int state) {
    return state != 0 ? "on " : "off";
}

// "%a, %m/%d/%Y, %H:%M:%S", with English day names whatever the locale.
void TimeStamp(char* text, std::size_t size) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    const std::time_t now = std::time(nullptr);
    const std::tm* local = std::localtime(&now);
    // localtime may fail and return null, and a weekday outside 0 to 6 would index past the table.
    if (local == nullptr || local->tm_wday < 0 || local->tm_wday > 6) {
        std::snprintf(text, size, "unknown time");
        return;
    }
    const int length = std::snprintf(
        text, size, "%s, %02d/%02d/%04d, %02d:%02d:%02d", kDays[local->tm_wday], local->tm_mon + 1,
        local->tm_mday, local->tm_year + 1900, local->tm_hour, local->tm_min, local->tm_sec);
    // Only fields beyond their ranges could overflow the stamp: no half stamp then.
    if (length < 0 || static_cast<std::size_t>(length) >= size) {
        std::snprintf(text, size, "unknown time");
    }
}

// One run of the protocol: construct it, call Execute once, and call Mend when Execute returns
// false. The fields below carry what Mend needs: whether RF may be on, whether a stop came, the
// amplitude to restore, and the call that failed.
class ProtocolRun {
  public:
    ProtocolRun(std::FILE* file, double startAmplitude, double endAmplitude, double amplitudeStep,
                double stepDuration, bool pauseAfterStep)
        : file_(file),
          start_(startAmplitude),
          end_(endAmplitude),
          step_(amplitudeStep),
          duration_(stepDuration),
          pause_(pauseAfterStep) {}

    bool Execute();
    // After a run that did not complete: RF off and the amplitude back as the way it
    // ended asks; `end` says why it ended.
    void Mend(ProtocolEnd& end);

  private:
    // Every device call of the run: a failure is tried once more at once; a second
    // failure is reported and ends the run. A safe stop ends the run before a call,
    // or after the call in flight.
    template <typename Call>
    bool Device(const char* label, Call call) {
        if (Interrupted()) return false;
        // The second call runs only when the first failed and no stop is pending; if the first
        // returns 0, it is never made.
        const bool ok = call() == 0 || (!Stopping() && call() == 0);
        // A stop seen after the call wins over its result: the run ends as interrupted, without an
        // error report.
        if (Interrupted()) return false;
        if (ok) return true;
        EndLiveLines();
        // The report comes after the live lines are closed, and the failure texts are saved for
        // the file's last line.
        ErrorReport(label);
        NoteFailure(label);
        return false;
    }
    bool Interrupted() {
        // Once set, interrupted_ never clears, so every later check also ends the run.
        if (Stopping()) interrupted_ = true;
        return interrupted_;
    }
    void NoteFailure(const char* label);

    void ToFile(const char* format, ...) OMBREL_PRINTF(2, 3);
    // Rows already measured survive an interrupted run.
    void FlushFile() {
        if (file_ != nullptr) std::fflush(file_);
    }
    void Progress(const char* line) {
        if (modes.debug) std::printf("%s", line);
    }
    // Moves below the live lines so that an error line does not land inside them.
    void EndLiveLines();

    bool Identity();
    bool Uptime();
    bool Housekeeping();
    // The sweep: the interlock, the amplitude to restore, RF on, then one step per amplitude.
    bool Interlock(bool& closed);
    bool SaveAmplitude();
    // 1 switches RF on, 0 off; the safe-stop state follows.
    bool SwitchRF(int on);
    void AnnounceSweep();
    bool Sweep();
    bool RestoreAmplitude();

    // One amplitude step: samples every 500 ms, then its row on screen and in the file.
    struct Step {
        std::int32_t t0 = 0;
        double target = 0;
        double amplitude = 0;  // as the device confirmed it
        std::int64_t settlingMs = 0;
        bool live = false;  // live lines on rows `row` - 1 and `row`
        int row = 0;
        MeasurementStatistics record[kStepCount];
    };
    bool AmplitudeStep(double& amplitude, bool& firstStep, bool& stop);
    bool Sample(Step& step, std::int64_t offset);
    void StepRow(const Step& step);

    std::FILE* file_;
    double start_;
    double end_;
    double step_;
    double duration_;
    bool pause_;
    // Set before RF is switched on and cleared only by a confirmed off; after a failure, Mend
    // switches RF off only while it is set.
    bool rfMayBeOn_ = false;
    bool interrupted_ = false;
    // True only after the amplitude was read, so Mend never restores a value it never had.
    bool haveSaved_ = false;
    double saved_ = 0;  // the amplitude read before the sweep
    // The failed call's label and texts, which Mend copies into the end report.
    ProtocolEnd failure_;
    int liveEndRow_ = 0;  // last row of live lines on screen, 0 when none
};

void ProtocolRun::NoteFailure(const char* label) {
    // The same texts as the error report, still those of the failed call.
    const char* status = TELVAR_ErrorMessage(kSlot);
    const char* io = TELVAR_IO_ErrorMessage(kSlot);
    // Each text is cut to its field and always terminated.
    std::snprintf(failure_.label, sizeof failure_.label, "%s", label);
    std::snprintf(failure_.status, sizeof failure_.status, "%s", status ? status : "");
    std::snprintf(failure_.io, sizeof failure_.io, "%s", io ? io : "");
}

void ProtocolRun::ToFile(const char* format, ...) {
    // Without a file the run still measures and prints; only the file lines are skipped.
    if (file_ == nullptr) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(file_, format, args);
    va_end(args);
}

void ProtocolRun::EndLiveLines() {
    if (liveEndRow_ == 0) return;
    std::fflush(stdout);
    // The cursor goes to column 1 of the last live row and then a newline, so the next line starts
    // below them.
    console::MoveCursor(1, liveEndRow_);
    console::Write("\n");
    liveEndRow_ = 0;
}

bool ProtocolRun::Identity() {
    Progress("Getting the product number:\n");
    int number = 0;
    if (!Device("TELVAR_Prod_No", [&] { return TELVAR_Prod_No(kSlot, &number); })) return false;
    std::printf("Product number: %d\n", number);
    ToFile("Product number: %d\n", number);

    Progress("Getting product identification:\n");
    // The library delivers up to 8191 characters and a terminator.
    static char identification[8192];
    identification[0] = '\0';
    if (!Device("TELVAR_Prod_ID", [&] { return TELVAR_Prod_ID(kSlot, identification); })) {
        return false;
    }
    // A terminator goes in the last byte, whatever the library wrote.
    identification[sizeof identification - 1] = '\0';
    std::printf("Product identification: %s\n", identification);
    ToFile("Product identification: %s\n", identification);

    Progress("Getting firmware version:\n");
    unsigned short version = 0;
    if (!Device("TELVAR_FW_Ver", [&] { return TELVAR_FW_Ver(kSlot, &version); })) return false;
    std::printf("Firmware version: %d.%02d\n", version >> 8, version & 0xFF);
    ToFile("Firmware version: %d.%02d\n", version >> 8, version & 0xFF);

    Progress("Getting firmware date:\n");
    char date[16] = "";
    if (!Device("TELVAR_FW_Date", [&] { return TELVAR_FW_Date(kSlot, date); })) return false;
    date[sizeof date - 1] = '\0';
    std::printf("Firmware date: %s\n", date);
    ToFile("Firmware date: %s\n", date);

    Progress("Getting hardware capabilities:\n");
    double minimum = 0;
    double maximum = 0;
    double supply = 0;
    if (!Device("TELVAR_GetHardwareCapability",
                [&] { return TELVAR_GetHardwareCapability(kSlot, &minimum, &maximum, &supply); })) {
        return false;
    }
    const char* const capabilities =
        "Hardware capabilities:\n\tMinimum amplitude: %.0lfV\n\tMaximum amplitude: "
        "%.0lfV\n\tMaximum supply voltage: %.1lfV\n";
    std::printf(capabilities, minimum, maximum, supply);
    // The blank line before the capabilities goes to the file only.
    ToFile("\n");
    ToFile(capabilities, minimum, maximum, supply);
    FlushFile();
    return true;
}

bool ProtocolRun::Uptime() {
    Progress("Getting device uptime:\n");
    unsigned int seconds = 0;
    unsigned short milliseconds = 0;
    if (!Device("TELVAR_GetUptime",
                [&] { return TELVAR_GetUptime(kSlot, &seconds, &milliseconds); })) {
        return false;
    }
    // 3725 s and 480 ms give 1:02:05.48: 3725 / 3600 = 1 h, 125 / 60 = 2 min, 3725 % 60 = 5 s, 480
    // / 10 = 48 hundredths.
    const unsigned hours = seconds / 3600;
    const unsigned minutes = seconds % 3600 / 60;
    const unsigned secs = seconds % 60;
    const unsigned hundredths = milliseconds / 10u;
    std::printf("Device uptime: %u:%02u:%02u.%02u sec.\n", hours, minutes, secs, hundredths);
    ToFile("\nDevice uptime: %u:%02u:%02u.%02u sec.\n", hours, minutes, secs, hundredths);
    FlushFile();
    return true;
}

bool ProtocolRun::Housekeeping() {
    Progress("Getting the housekeeping & the HV supply data:\n");
    MeasurementStatistics rails[kRailCount];
    int row = 0;
    // Without a usable cursor row the readings are only averaged, not shown one by one.
    const bool live = CurrentRow(row);
    std::int32_t t = ProgramClock();
    for (int i = 0; i < kHousekeepingReadings; ++i) {
        double value[kRailCount] = {};
        if (!Device("TELVAR_Get_HousekeepingData", [&] {
                return TELVAR_Get_HousekeepingData(kSlot, &value[k12V], &value[k5V], &value[k3V],
                                                   &value[kCpu]);
            })) {
            return false;
        }
        if (live) {
            char line[160];
            std::snprintf(line, sizeof line,
                          "Housekeeping data: 12V: %.3lfV, 5V: %.3lfV, 3V: %.3lfV, CPU: %.2lfdegC",
                          value[k12V], value[k5V], value[k3V], value[kCpu]);
            // Each reading overwrites the same row; liveEndRow_ lets an error line move below it.
            ShowOnRow(row, line);
            liveEndRow_ = row;
        }
        // Every reading counts toward the rails' statistics; none is skipped for settling.
        for (int r = 0; r < kRailCount; ++r) rails[r].Add(value[r]);
        // A fixed schedule: the readings lie 500 ms apart whatever each call took.
        t = ClockAdd(t, kSampleMs);
        WaitUntil(t, false);
        if (Interrupted()) return false;
    }
    // The live row is cleared and the averaged line is printed in its place.
    if (live) {
        std::fflush(stdout);
        console::MoveCursor(1, row);
        console::ClearToEndOfLine();
        liveEndRow_ = 0;
    }
    std::printf("Housekeeping data:\t12V: %.3lfV\t5V: %.3lfV\t3V: %.3lfV\tCPU: %.2lfdegC\n",
                rails[k12V].Mean(), rails[k5V].Mean(), rails[k3V].Mean(), rails[kCpu].Mean());
    // The file gets the full statistics of each rail, the screen only the means.
    ToFile("\nHousekeeping data:\n");
    for (int r = 0; r < kRailCount; ++r) {
        char field[160];
        rails[r].FormatField(field, sizeof field, kRailFields[r]);
        ToFile("%s", field);
    }
    FlushFile();
    return true;
}

bool ProtocolRun::AmplitudeStep(double& amplitude, bool& firstStep, bool& stop) {
    // This prints the target as asked; on success the device's confirmation replaces amplitude,
    // and Sweep steps from that value.
    std::printf("Setting RF amplitude: %+06.1lfV\n", amplitude);
    const double target = amplitude;
    if (!Device("TELVAR_Set_Amplitude", [&] { return TELVAR_Set_Amplitude(kSlot, &amplitude); })) {
        return false;
    }
    Step step;
    step.t0 = ProgramClock();
    step.target = target;
    step.amplitude = amplitude;
    // The first step of a sweep waits 5 s for settling, later ones 3 s.
    step.settlingMs = firstStep ? kFirstSettlingMs : kLaterSettlingMs;
    firstStep = false;
    // Sample times are kept as offsets from t0, so no step length overflows the clock.
    double lengthMs = std::floor(duration_ * 1000.0 + 0.5);
    if (lengthMs > kLongestStepMs) lengthMs = kLongestStepMs;

    std::printf(modes.debug ? "Getting the RFG & PSU data:\n\n" : "\n");
    // Live lines also use the row above the cursor, so row 1 cannot hold them.
    step.live = CurrentRow(step.row) && step.row > 1;
    // With pause or a zero step, SPACE ends a step's wait early.
    const bool spaceAborts = pause_ || step_ == 0;

    // A negative (or not a number) duration takes no sample at all.
    for (std::int64_t offset = 0; lengthMs >= 0;) {
        // For a 1 s step, samples are taken at offsets 0, 500 and 1000 ms; the wait for 1500 ends
        // the step since 1500 > 1000, so the step lasts 1.5 s. A zero duration takes only the
        // sample at 0.
        if (!Sample(step, offset)) return false;
        offset += kSampleMs;
        const std::int32_t t = ClockAdd(step.t0, offset);
        const bool reached = spaceAborts ? WaitUntilOrSpace(t) : WaitUntil(t, false);
        // A step cut short by a stop is not a measurement: no row.
        if (Interrupted()) return false;
        // Not reached means SPACE: with a zero step the whole sweep stops, while with pause only
        // this step ends and the sweep moves on.
        if (!reached) {
            if (step_ == 0) stop = true;
            break;
        }
        if (offset > lengthMs) break;
    }
    // Further SPACE presses are dropped, so they do not end the next step at once.
    if (pause_ || stop) DiscardPendingKeys();
    // The row is written even for a step ended by SPACE, from the samples it has.
    StepRow(step);
    return true;
}

bool ProtocolRun::Sample(Step& step, std::int64_t offset) {
    double amplitude1 = 0;
    double amplitude2 = 0;
    double drain = 0;
    int frequencyHz = 0;
    double rfHeatsink = 0;
    double coil = 0;
    if (!Device("TELVAR_Get_RFGData", [&] {
            return TELVAR_Get_RFGData(kSlot, &amplitude1, &amplitude2, &drain, &frequencyHz,
                                      &rfHeatsink, &coil);
        })) {
        return false;
    }
    // Hertz to megahertz: 2500000 gives 2.5.
    const double frequency = frequencyHz * 0.000001;
    char line[200];
    if (step.live) {
        std::snprintf(line, sizeof line,
                      "RFG data: Ampl: %07.3lfV, %07.3lfV, Drain: %06.3lfV, Freq: "
                      "%06.4lfMHz, Heatsink: %+05.2lfdegC, Coil: %+05.2lfdegC",
                      amplitude1, amplitude2, drain, frequency, rfHeatsink, coil);
        // RFG readings go on the row above the cursor, PSU readings on the cursor row.
        ShowOnRow(step.row - 1, line);
        liveEndRow_ = step.row;
    }
    double voltage = 0;
    double current = 0;
    double psuHeatsink = 0;
    if (!Device("TELVAR_Get_PowerData",
                [&] { return TELVAR_Get_PowerData(kSlot, &voltage, &current, &psuHeatsink); })) {
        return false;
    }
    if (step.live) {
        std::snprintf(line, sizeof line,
                      "PSU data: Voltage: %06.3lfV, Current: %05.3lfA, Heatsink: %+05.2lfdegC",
                      voltage, current, psuHeatsink);
        ShowOnRow(step.row, line);
    }
    // The electrical readings count once the amplitude has settled; the
    // temperatures change slowly and count from the first reading.
    const bool settled = offset >= step.settlingMs;
    MeasurementStatistics* record = step.record;
    if (settled) {
        record[kAmplitude1].Add(amplitude1);
        record[kAmplitude2].Add(amplitude2);
        record[kDrain].Add(drain);
        record[kFrequency].Add(frequency);
        record[kPsuVoltage].Add(voltage);
        record[kPsuCurrent].Add(current);
    }
    record[kRfHeatsink].Add(rfHeatsink);
    record[kCoil].Add(coil);
    record[kPsuHeatsink].Add(psuHeatsink);
    // Every raw sample goes to the samples file with its clock time, offset, target, confirmed
    // amplitude and settled flag, whether or not it counts in the statistics.
    SamplesFile::Record({ClockAdd(step.t0, offset), offset, step.target, step.amplitude, settled,
                         amplitude1, amplitude2, drain, frequencyHz, rfHeatsink, coil, voltage,
                         current, psuHeatsink});
    return true;
}

void ProtocolRun::StepRow(const Step& step) {
    const MeasurementStatistics* record = step.record;
    if (step.live) {
        std::fflush(stdout);
        // The RFG live row is cleared and the mean line printed there; the PSU live row is then
        // cleared before its mean line replaces it.
        console::MoveCursor(1, step.row - 1);
        console::ClearToEndOfLine();
    }
    liveEndRow_ = 0;
    std::printf(
        "RFG data: Ampl: %07.3lfV, %07.3lfV, Drain: %06.3lfV, Freq: %06.4lfMHz, Heatsink: "
        "%+05.2lfdegC, Coil: %+05.2lfdegC\n",
        record[kAmplitude1].Mean(), record[kAmplitude2].Mean(), record[kDrain].Mean(),
        record[kFrequency].Mean(), record[kRfHeatsink].Mean(), record[kCoil].Mean());
    if (step.live) {
        std::fflush(stdout);
        console::ClearToEndOfLine();
    }
    std::printf("PSU data: Voltage: %06.3lfV, Current: %05.3lfA, Heatsink: %+05.2lfdegC\n",
                record[kPsuVoltage].Mean(), record[kPsuCurrent].Mean(),
                record[kPsuHeatsink].Mean());

    // The row starts with the confirmed amplitude: 5 prints as 0005.0, -5 as -005.0.
    ToFile("%06.1lfV", step.amplitude);
    for (int c = 0; c < kStepCount; ++c) {
        char field[160];
        record[c].FormatField(field, sizeof field, kStepFields[c]);
        ToFile("%s", field);
    }
    ToFile("\n");
    FlushFile();
}

bool ProtocolRun::Execute() {
    // A normal stamp is 25 characters, well inside 30.
    char stamp[30];
    TimeStamp(stamp, sizeof stamp);
    std::printf("Test protocol created at %s\n", stamp);
    ToFile("Test protocol created at %s\n\n", stamp);

    // Identity, uptime and housekeeping come first; a failure in any of them ends the run before
    // RF is touched.
    if (!Identity() || !Uptime() || !Housekeeping()) return false;

    bool closed = false;
    if (!Interlock(closed)) return false;
    // An open interlock ends the run as complete: RF is never switched on, and the file gets no
    // sweep table.
    if (!closed) return true;

    // The amplitude is saved before RF goes on, so an interruption from here on can restore it.
    if (!SaveAmplitude() || !SwitchRF(1)) return false;
    AnnounceSweep();
    if (!Sweep()) return false;

    std::printf("Testing finished\n");
    ToFile("Testing finished\n");
    FlushFile();

    std::printf("Resetting the RF state:\n");
    // RF goes off before the amplitude is restored, and a second uptime closes the protocol.
    if (!SwitchRF(0)) return false;
    return RestoreAmplitude() && Uptime();
}

bool ProtocolRun::RestoreAmplitude() {
    std::printf("Restoring the amplitude:\n");
    // The device's confirmation stays apart from the value a safe stop restores.
    double amplitude = saved_;
    if (!Device("TELVAR_Set_Amplitude", [&] { return TELVAR_Set_Amplitude(kSlot, &amplitude); })) {
        return false;
    }
    std::printf("RF amplitude set to %.1lfV\n", amplitude);
    return true;
}

bool ProtocolRun::Interlock(bool& closed) {
    Progress("Getting the interlock state:\n");
    int state = 0;
    if (!Device("TELVAR_Get_InterlockState",
                [&] { return TELVAR_Get_InterlockState(kSlot, &state); })) {
        return false;
    }
    // Any non-zero state means closed.
    closed = state != 0;
    std::printf("Interlock is %s\n", closed ? "closed" : "open");
    ToFile("\nInterlock is %s\n", closed ? "closed" : "open");
    if (!closed) {
        std::printf("Interlock is open, voltage test skipped!\n");
        ToFile("\nInterlock is open, amplitude test skipped!\n");
        FlushFile();
    }
    return true;
}

bool ProtocolRun::SaveAmplitude() {
    std::printf("Getting the set value of the RF amplitude:\n");
    double saved = 0;
    if (!Device("TELVAR_Get_Amplitude", [&] { return TELVAR_Get_Amplitude(kSlot, &saved); })) {
        return false;
    }
    haveSaved_ = true;
    saved_ = saved;
    std::printf("RF amplitude: %.1lfV\n", saved);
    ToFile("\nSet RF amplitude: %.1lfV\n", saved);
    FlushFile();
    return true;
}

bool ProtocolRun::SwitchRF(int on) {
    int state = on;
    if (on != 0) {
        Progress("Setting the RF state:\n");
        // From the first attempt on, RF may be on.
        rfMayBeOn_ = true;
        NoteRFState(false);
    }
    if (!Device("TELVAR_Set_Enable", [&] { return TELVAR_Set_Enable(kSlot, &state); })) {
        return false;
    }
    // Only a confirmed off clears rfMayBeOn_; a device that confirms 1 leaves it set, so Mend
    // tries again if the run later fails.
    if (on == 0) {
        rfMayBeOn_ = state != 0;
        NoteRFState(state == 0);
    }
    std::printf("RF state set to %s\n", OnOff(state));
    return true;
}

void ProtocolRun::AnnounceSweep() {
    std::printf("Testing RF amplitude:\n");
    ToFile("\nTesting RF amplitude:\n");
    ToFile("%s", kHeaderLine);
    FlushFile();
    if (step_ == 0) {
        std::printf("Zero step specified, press SPACE to stop the infinite loop...\n");
    } else if (pause_) {
        std::printf("Press SPACE to proceed to the next value...\n");
    }
    // Keys pressed before the sweep are dropped, so an earlier SPACE does not end the first step.
    DiscardPendingKeys();
}

bool ProtocolRun::Sweep() {
    bool firstStep = true;
    bool stop = false;
    double amplitude = start_;
    bool havePrevious = false;
    double previous = 0;
    // A negative step runs down to end_, any other step runs up to it: start 10, end 20 and step 5
    // give 10, 15 and 20. A zero step repeats until stopped. A start already past the end gives no
    // step at all.
    while (!stop && (step_ < 0 ? amplitude >= end_ : amplitude <= end_)) {
        if (!AmplitudeStep(amplitude, firstStep, stop)) return false;
        if (step_ != 0) {
            // A device that cannot move (a clamped target, a step below its
            // resolution) would confirm the same amplitude for ever.
            if (havePrevious && amplitude == previous) {
                std::printf("RF amplitude no longer changes (%.1lfV), sweep ended\n", amplitude);
                break;
            }
            havePrevious = true;
            previous = amplitude;
        } else if (console::InputEnded()) {
            // No SPACE can come any more.
            stop = true;
        }
        // The next target is the confirmed amplitude plus the step: a device confirming 10.1 for
        // 10 makes the next target 15.1 with step 5.
        amplitude += step_;
    }
    return true;
}

void ProtocolRun::Mend(ProtocolEnd& end) {
    EndLiveLines();
    // A stop outranks a failure.
    if (interrupted_) {
        // Stopping safely: RF off whatever the run had done, the amplitude as the
        // run would have left it.
        end.kind = ProtocolEnd::Interrupted;
        const char* stop = console::StopRequested();
        std::snprintf(end.stop, sizeof end.stop, "%s", stop != nullptr ? stop : "");
        // RF is switched off on a stop even when this run never switched it on.
        SwitchRFOffAfter("interruption");
        if (haveSaved_) RestoreAmplitudeAfter(saved_, "interruption");
        return;
    }
    end = failure_;
    end.kind = ProtocolEnd::Failed;
    // After a failure the amplitude is left as it is, and RF is switched off only while it may be
    // on.
    if (rfMayBeOn_) SwitchRFOffAfter("error");
}

}  // namespace

bool RunTestProtocol(std::FILE* file, double startAmplitude, double endAmplitude,
                     double amplitudeStep, double stepDuration, bool pauseAfterStep,
                     ProtocolEnd* end) {
    ProtocolEnd ignored;
    // A null end pointer is allowed; the end report then goes to a local that is dropped.
    ProtocolEnd& how = end != nullptr ? *end : ignored;
    // The report is reset, so nothing left from an earlier run carries into this one.
    how = ProtocolEnd();
    ProtocolRun run(file, startAmplitude, endAmplitude, amplitudeStep, stepDuration,
                    pauseAfterStep);
    if (run.Execute()) return true;
    run.Mend(how);
    // Rows already written reach the file before the caller adds its last line.
    if (file != nullptr) std::fflush(file);
    return false;
}

void CreateTestProtocol(const char* fileName, double startAmplitude, double endAmplitude,
                        double amplitudeStep, double stepDuration, bool pauseAfterStep) {
    if (modes.debug) std::printf("Creating test protocol:\n");
    // A null name becomes empty before use.
    if (fileName == nullptr) fileName = "";
    // The sweep's two ends fit, and so every amplitude between them, or nothing is
    // switched on and no file is touched.
    if (!CheckAmplitude("test protocol: start amplitude", startAmplitude) ||
        !CheckAmplitude("test protocol: end amplitude", endAmplitude)) {
        return;
    }
    // The file is opened, and truncated, only after both ends passed the check.
    std::FILE* file = std::fopen(fileName, "w");
    if (file == nullptr) {
        std::printf("Cannot open the data file %s\n", fileName);
        NoteOperationFailed();
        return;
    }
    // A samples file for the same name lives until this function returns, so it spans the whole
    // run.
    SamplesFile samples(fileName);
    ProtocolEnd end;
    if (RunTestProtocol(file, startAmplitude, endAmplitude, amplitudeStep, stepDuration,
                        pauseAfterStep, &end)) {
        std::printf("Test protocol finished\n");
        // The file's last line says how the run ended: finished, interrupted with the stop's text,
        // or stopped at the failed call.
        std::fprintf(file, "\nTest protocol finished\n");
    } else if (end.kind == ProtocolEnd::Interrupted) {
        // After the rows already written, a file that says how it ended.
        std::fprintf(file, "\nTest protocol interrupted: %s\n", end.stop);
    } else {
        std::fprintf(file, "\nTest protocol stopped: Error at %s: %s, I/O Error Message: %s\n",
                     end.label, end.status, end.io);
        // Only the error ending marks the run failed here; an interruption does not.
        NoteOperationFailed();
    }
    // A full disk shows here, not only at the close.
    if (std::fflush(file) != 0 || std::ferror(file) != 0) {
        std::printf("Cannot write the data file %s\n", fileName);
        NoteOperationFailed();
    }
    // A failed close is reported and also marks the run failed.
    if (std::fclose(file) != 0) {
        std::printf("Cannot close the data file %s\n", fileName);
        NoteOperationFailed();
    }
}

}  // namespace ombrel
