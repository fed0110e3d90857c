// The number conversions of Ombrel's command line and of its prompts.
#pragma once

namespace ombrel {

// Leading blanks are skipped and the number is read from the start; text after it is
// ignored, so "3x" gives 3 and "12.5V" gives 12.5. False when no number is there (or,
// for an integer, when it does not fit in an int).
bool ConvertInteger(const char* text, int& value);
bool ConvertFloat(const char* text, double& value);

}  // namespace ombrel
