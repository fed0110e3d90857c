// The keys that ask for values before they run: each prompt's reply is read as a line,
// and one that is not a number (or a file name that does not fit) is refused with a
// line of its own and runs nothing.
#pragma once

namespace ombrel {

void PromptAmplitude();
void PromptRFState();
void PromptCycle();
void PromptProtocol(bool pauseAfterStep);

}  // namespace ombrel
