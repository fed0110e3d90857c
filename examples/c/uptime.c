/* Reads a QUENTA device's uptime and housekeeping data through Telvar.
 *
 *   make
 *   ./uptime 3                                  (the device on COM3)
 *
 * On Linux COM3 is /dev/ttyS2 unless TELVAR_COM3 names another port, such as
 * TELVAR_COM3=/dev/ttyUSB0 or TELVAR_COM3=rfc2217://127.0.0.1:7003 (quenta-sim).
 */
#include <stdio.h>
#include <stdlib.h>

#include <telvar/telvar.h>

/* Any of the eight slots; one device here. */
#define SLOT 0

static int Fail(const char* what) {
    fprintf(stderr, "%s: %s (I/O: %s)\n", what, TELVAR_ErrorMessage(SLOT),
            TELVAR_IO_ErrorMessage(SLOT));
    TELVAR_Close(SLOT);
    return 1;
}

int main(int argc, char** argv) {
    int com;
    unsigned short version;
    unsigned int seconds;
    unsigned short milliseconds;
    double rail12, rail5, rail3, cpu;

    com = argc == 2 ? atoi(argv[1]) : 0;
    if (com < 1 || com > 255) {
        fprintf(stderr, "usage: %s COM_NUMBER (1 to 255)\n", argv[0]);
        return 2;
    }

    version = TELVAR_Version();
    printf("Telvar %d.%02d\n", version >> 8, version & 0xFF);

    if (TELVAR_Open(SLOT, (unsigned char)com) != 0) {
        fprintf(stderr, "COM%d: %s (I/O: %s)\n", com, TELVAR_ErrorMessage(SLOT),
                TELVAR_IO_ErrorMessage(SLOT));
        return 1;
    }
    if (TELVAR_GetUptime(SLOT, &seconds, &milliseconds) != 0) return Fail("uptime");
    printf("Uptime: %u.%03u s\n", seconds, (unsigned int)milliseconds);

    if (TELVAR_Get_HousekeepingData(SLOT, &rail12, &rail5, &rail3, &cpu) != 0) {
        return Fail("housekeeping");
    }
    printf("12 V rail: %.3f V\n5 V rail: %.3f V\n3 V rail: %.3f V\nCPU: %.2f degC\n", rail12,
           rail5, rail3, cpu);

    TELVAR_Close(SLOT);
    return 0;
}
