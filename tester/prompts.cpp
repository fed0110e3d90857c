#include "prompts.h"

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "console.h"
#include "conversions.h"
#include "cycling.h"
#include "operations.h"
#include "protocol.h"
#include "safe_stop.h"

namespace ombrel {
namespace {

// The file name holds 259 characters, as a Windows path does.
constexpr std::size_t kFileNameLength = 259;

// Reads the reply to a prompt. False, with the reason printed, at end of input; false
// without a word when a safe stop ends the prompt.
bool PromptLine(const char* prompt, char* line, std::size_t size, bool& truncated) {
    std::printf("%s", prompt);
    if (console::ReadLine(line, size, truncated) && !Stopping()) return true;
    std::printf(Stopping() ? "\n" : "\nInvalid input: end of input\n");
    return false;
}

// A reply longer than the line was cut, and its start would read as another number.
bool RefuseCutReply(bool truncated) {
    if (truncated) std::printf("Invalid input: too long\n");
    return truncated;
}

// A number as the command line converts it: ConvertFloat or ConvertInteger.
template <typename Number>
bool PromptNumber(const char* prompt, Number& value, bool (*convert)(const char*, Number&)) {
    char line[256];
    bool truncated = false;
    if (!PromptLine(prompt, line, sizeof line, truncated) || RefuseCutReply(truncated)) {
        return false;
    }
    if (convert(line, value)) return true;
    std::printf("Invalid input: not a number\n");
    return false;
}

bool PromptFloat(const char* prompt, double& value) {
    return PromptNumber(prompt, value, ConvertFloat);
}

// One word, as "%s" reads it; the rest of the line is dropped.
bool PromptFileName(const char* prompt, char (&fileName)[kFileNameLength + 1]) {
    char line[1024];
    bool truncated = false;
    if (!PromptLine(prompt, line, sizeof line, truncated)) return false;
    const char* word = line;
    while (std::isspace(static_cast<unsigned char>(*word))) ++word;
    std::size_t length = 0;
    while (word[length] != '\0' && !std::isspace(static_cast<unsigned char>(word[length]))) {
        ++length;
    }
    if (length == 0) {
        std::printf("Invalid input: no file name\n");
        return false;
    }
    const bool cutOff = truncated && word[length] == '\0';
    if (length > kFileNameLength || cutOff) {
        std::printf("Invalid input: file name longer than %u characters\n",
                    static_cast<unsigned>(kFileNameLength));
        return false;
    }
    std::memcpy(fileName, word, length);
    fileName[length] = '\0';
    return true;
}

}  // namespace

void PromptAmplitude() {
    double amplitude = 0;
    if (PromptFloat("Enter the new RF amplitude in V: ", amplitude)) SetAmplitude(amplitude);
}

void PromptRFState() {
    int state = 0;
    if (!PromptNumber("Enter the new RF state (0 for off, 1 for on): ", state, ConvertInteger)) {
        return;
    }
    // Any other number does nothing, without a word.
    if (state == 0 || state == 1) SetRFState(state);
}

void PromptCycle() {
    double minimum = 0;
    double maximum = 0;
    double period = 0;
    if (PromptFloat("Enter the minimum RF amplitude in V: ", minimum) &&
        PromptFloat("Enter the maximum RF amplitude in V: ", maximum) &&
        PromptFloat("Enter the period in s: ", period)) {
        CycleAmplitude(minimum, maximum, period);
    }
}

void PromptProtocol(bool pauseAfterStep) {
    char fileName[kFileNameLength + 1];
    double minimum = 0;
    double maximum = 0;
    double step = 0;
    double duration = 0;
    if (PromptFileName("Enter the filename for the test protocol: ", fileName) &&
        PromptFloat("Enter the minimum RF amplitude in V: ", minimum) &&
        PromptFloat("Enter the maximum RF amplitude in V: ", maximum) &&
        PromptFloat("Enter the RF amplitude step in V: ", step) &&
        PromptFloat("Enter the step duration in s: ", duration)) {
        CreateTestProtocol(fileName, minimum, maximum, step, duration, pauseAfterStep);
    }
}

}  // namespace ombrel
