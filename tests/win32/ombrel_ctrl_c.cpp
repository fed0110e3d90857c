// Ombrel's safe stop on Windows: a CTRL_C_EVENT generated for the console while a test
// protocol runs on the fake serial backend, with the simulated device behind it. The
// console handler only raises the flag; the run ends after its call in flight, RF goes
// off and the file ends with the line naming the event. Writes "ok"/"FAIL" lines to the
// report file named by its argument (Wine's console output is hard to read back); exit 0
// when all hold. Run in a pseudo-terminal, where Wine gives it a console.
#define WIN32_LEAN_AND_MEAN
#include <telvar/telvar.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "console.h"
#include "fake_serial.h"
#include "library_reset.h"
#include "program.h"
#include "protocol.h"
#include "sim_peer.h"

namespace {

int failures = 0;
std::FILE* report = nullptr;

void Check(bool condition, const std::string& what) {
    if (report != nullptr) {
        std::fprintf(report, "%s %s\n", condition ? "ok  " : "FAIL", what.c_str());
        std::fflush(report);
    }
    if (!condition) ++failures;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) report = std::fopen(argv[1], "w");
    // A console to send the event to, also when Wine started us without one.
    if (GetConsoleWindow() == nullptr) AllocConsole();
    console::Init();
    fake_serial::Reset();
    telvar::ResetLibraryState();
    SimPeer device;
    fake_serial::Attach(3, &device);
    if (TELVAR_Open(ombrel::kSlot, 3) != 0) {
        Check(false, "the fake port opens");
        return 1;
    }
    int on = 1;
    TELVAR_Set_Enable(ombrel::kSlot, &on);

    // The housekeeping readings take 5 s of the console's clock: the event comes
    // during their waits.
    std::thread sender([] {
        ::Sleep(600);
        if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
            Check(false, "GenerateConsoleCtrlEvent: error " + std::to_string(GetLastError()));
            ExitProcess(2);
        }
    });
    char path[MAX_PATH];
    GetTempPathA(sizeof path, path);
    std::strncat(path, "ombrel_ctrl_c.txt", sizeof path - std::strlen(path) - 1);
    const DWORD start = GetTickCount();
    ombrel::CreateTestProtocol(path, 10, 30, 10, 1, false);
    const DWORD took = GetTickCount() - start;
    sender.join();

    const char* stop = console::StopRequested();
    Check(stop != nullptr && std::strcmp(stop, "CTRL_C_EVENT") == 0,
          std::string("the stop is named CTRL_C_EVENT (") + (stop ? stop : "none") + ")");
    Check(took < 4000, "the run ended within the housekeeping (" + std::to_string(took) + " ms)");
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    const std::string last = "\nTest protocol interrupted: CTRL_C_EVENT\n";
    Check(text.size() > last.size() &&
              text.compare(text.size() - last.size(), last.size(), last) == 0,
          "the file ends with the interrupted line");
    Check(text.find("Device uptime: ") != std::string::npos, "the lines before it are kept");
    int state = 1;
    Check(TELVAR_Get_Enable(ombrel::kSlot, &state) == 0 && state == 0, "RF is off");
    DeleteFileA(path);
    TELVAR_Close(ombrel::kSlot);
    return failures == 0 ? 0 : 1;
}
