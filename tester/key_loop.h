// Ombrel's interactive loop: single keys run the operations of the key table.
#pragma once

namespace ombrel {

// Runs keys until Esc, or until standard input ends (a script's input, a closed
// terminal), which closes the program the same way; returns early on a safe stop.
void InteractiveLoop();

}  // namespace ombrel
