// What one thread of a parallel test saw go wrong; read only after the thread has ended,
// so the threads share nothing while they run.
#pragma once

#include <string>
#include <vector>

struct Findings {
    std::vector<std::string> wrong;
    int calls = 0;

    void Check(bool right, const std::string& what) {
        ++calls;
        if (!right && wrong.size() < 20) wrong.push_back(what);
    }
    void Call(int status, const char* what, unsigned short slot) {
        Check(status == 0, std::string(what) + " on slot " + std::to_string(slot) + " returned " +
                               std::to_string(status));
    }
};
