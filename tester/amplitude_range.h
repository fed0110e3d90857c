// The amplitudes the library can send: 0 to 6553.5 V, four hex digits of 0.1 V. Anything
// else is refused before it reaches the device, never wrapped to another high voltage.
#pragma once

namespace ombrel {

// As the library rounds it: the amplitude in 0.1 V fits four hex digits.
bool AmplitudeFits(double volts);

// Says on standard error why an amplitude of this operation (what) is refused, and notes
// a failed operation. The library's own refusal (-15) still gives the error report where
// the operation makes the call.
void ExplainAmplitudeRefusal(const char* what, double volts);

// False, with the reason said, when an amplitude does not fit: for operations that refuse
// as a whole before anything is sent (a cycle, a protocol's sweep).
bool CheckAmplitude(const char* what, double volts);

}  // namespace ombrel
