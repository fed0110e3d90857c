/*
 * Reads a decimal int or a double from the start of a text with strtoll and strtod, and leaves the
 * value untouched whenever no number is read or the int would not fit.
 */
#include "conversions.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace ombrel {

bool ConvertInteger(const char* text, int& value) {
    if (text == nullptr) return false;
    char* end = nullptr;
    // Cleared first, so that ERANGE can only come from this strtoll call.
    errno = 0;
    const long long number = std::strtoll(text, &end, 10);
    // An end equal to text means no digits were read; a number such as 3000000000 fits a long long
    // but not an int, so it is refused.
    if (end == text || errno == ERANGE || number < INT_MIN || number > INT_MAX) return false;
    value = static_cast<int>(number);
    return true;
}

bool ConvertFloat(const char* text, double& value) {
    if (text == nullptr) return false;
    char* end = nullptr;
    const double number = std::strtod(text, &end);
    if (end == text) return false;
    value = number;
    return true;
}

}  // namespace ombrel
