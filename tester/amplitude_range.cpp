/*
 * Checks that an amplitude rounds to a 0.1 V count of 0 to 65535. When it does not, it reports the
 * refusal on stderr and records a failed operation.
 */
#include "amplitude_range.h"

#include <cmath>
#include <cstdio>

#include "safe_stop.h"

namespace ombrel {

bool AmplitudeFits(double volts) {
    // Adds 0.5 and truncates: 6553.54 V gives 65535.9, then 65535, which fits. 6553.6 V gives
    // 65536, which is refused.
    const double tenths = std::trunc(volts * 10.0 + 0.5);
    return std::isfinite(tenths) && tenths >= 0.0 && tenths <= 65535.0;
}

void ExplainAmplitudeRefusal(const char* what, double volts) {
    std::fflush(stdout);
    std::fprintf(stderr, "ombrel: %s %g V does not fit the range of 0 to 6553.5 V, refused\n", what,
                 volts);
    NoteOperationFailed();
}

bool CheckAmplitude(const char* what, double volts) {
    if (AmplitudeFits(volts)) return true;
    ExplainAmplitudeRefusal(what, volts);
    return false;
}

}  // namespace ombrel
