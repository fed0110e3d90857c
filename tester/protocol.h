// Test protocols: identity, housekeeping statistics and an amplitude sweep, written
// to a text file and followed live on the console.
#pragma once

#include <cstdio>

namespace ombrel {

// How a run ended, for the line that ends an incomplete protocol file.
struct ProtocolEnd {
    enum Kind { Completed, Failed, Interrupted } kind = Completed;
    // Failed: the error report's label and texts, as they were right after the call.
    char label[64] = {};
    char status[160] = {};
    char io[160] = {};
    // Interrupted: the stop's name ("SIGINT", "CTRL_C_EVENT").
    char stop[32] = {};
};

void CreateTestProtocol(const char* fileName, double startAmplitude, double endAmplitude,
                        double amplitudeStep, double stepDuration, bool pauseAfterStep);
// True when the run came to its end. A failed run switches RF off once if it may be on;
// an interrupted one switches RF off and sets back the amplitude it read.
bool RunTestProtocol(std::FILE* file, double startAmplitude, double endAmplitude,
                     double amplitudeStep, double stepDuration, bool pauseAfterStep,
                     ProtocolEnd* end = nullptr);

}  // namespace ombrel
