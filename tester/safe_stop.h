// The safe stop of Ombrel and the run's account of itself: whether an operation failed
// (exit status 1) and whether RF is known to be off.
#pragma once

namespace ombrel {

// A safe stop was asked for (Ctrl+C, SIGTERM, SIGHUP, a console event): the operation
// running ends after its library call in flight. (Defined with the waits.)
bool Stopping();

// Notes a device operation (or a protocol file) that reported an error: the run ends
// with exit status 1.
void NoteOperationFailed();
bool OperationFailed();

// What Ombrel last learnt of the RF state: true only while RF is confirmed off.
void NoteRFState(bool knownOff);
bool RFKnownOff();

// One attempt to switch RF off after a protocol or a cycle ended on an error or an
// interruption (why: "error", "interruption"); the console says how it went.
void SwitchRFOffAfter(const char* why);
// One attempt to set the amplitude back that an interrupted run would have restored.
void RestoreAmplitudeAfter(double amplitude, const char* why);

}  // namespace ombrel
