// Shows a QUENTA device's identity, firmware and amplitude through Telvar.
//   telvar_status 3       (the device on COM3; on Linux see TELVAR_COM3)
#include <telvar/telvar.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Any of the eight slots; one device here.
constexpr unsigned short kSlot = 0;

// Closes the slot on every way out.
class Device {
public:
    // Opens the slot on construction and keeps the result, where zero means success.
    explicit Device(unsigned char com) : status_(TELVAR_Open(kSlot, com)) {}
    // Closes only a slot this object opened, so a failed open is never followed by a close.
    ~Device() {
        if (status_ == 0) TELVAR_Close(kSlot);
    }
    // Copying is deleted so that the slot is closed once.
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    bool Opened() const { return status_ == 0; }

private:
    int status_;
};

// Prints both the library status text and the I/O text. The 1 it returns becomes the exit code,
// and Device's destructor then closes the slot.
int Report(const char* what) {
    std::fprintf(stderr, "%s: %s (I/O: %s)\n", what, TELVAR_ErrorMessage(kSlot),
                 TELVAR_IO_ErrorMessage(kSlot));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const int com = argc == 2 ? std::atoi(argv[1]) : 0;
    // The range matches the unsigned char that TELVAR_Open takes.
    if (com < 1 || com > 255) {
        std::fprintf(stderr, "usage: %s COM_NUMBER (1 to 255)\n", argv[0]);
        return 2;
    }
    const unsigned short version = TELVAR_Version();
    std::printf("Telvar %d.%02d\n", version >> 8, version & 0xFF);

    Device device(static_cast<unsigned char>(com));
    if (!device.Opened()) return Report("open");

    // Static so that the 8 KB buffer is not placed on the stack.
    static char identification[8192];
    if (TELVAR_Prod_ID(kSlot, identification) != 0) return Report("identification");
    int number = 0;
    if (TELVAR_Prod_No(kSlot, &number) != 0) return Report("product number");
    char date[12];
    unsigned short firmware = 0;
    if (TELVAR_FW_Ver(kSlot, &firmware) != 0 || TELVAR_FW_Date(kSlot, date) != 0) {
        return Report("firmware");
    }
    double amplitude = 0;
    if (TELVAR_Get_Amplitude(kSlot, &amplitude) != 0) return Report("amplitude");

    std::printf("Device: %s, number %d\n", identification, number);
    // Prints the high byte before the point and the low byte as two digits, so 0x0102 prints as
    // 1.02.
    std::printf("Firmware: %d.%02d of %s\n", firmware >> 8, firmware & 0xFF, date);
    std::printf("Amplitude: %.1f V\n", amplitude);
    return 0;
}
