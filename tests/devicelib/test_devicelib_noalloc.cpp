// After TELVAR_Open the library allocates nothing: not on success, not on failures with
// trace lines, dumps and repairs. Every operator new and malloc of the process is
// counted, so the serial backend answers from fixed storage.
#include <gtest/gtest.h>
#include <telvar/telvar.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "counting_allocator.h"
#include "fixed_reply_serial.h"
#include "library_reset.h"
#include "serial_os.h"

namespace {

TEST(NoAllocation, AfterOpenNotEvenOnFailures) {
    telvar::ResetLibraryState();
    char path[] = "/tmp/telvar-noalloc-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // The trace stream itself is allocated here, before counting starts.
    ASSERT_EQ(TELVAR_OpenDebugFile(0, path), 0);
    ASSERT_EQ(TELVAR_Open(0, 1), 0);

    static double d[4];
    static unsigned seconds;
    static unsigned short milliseconds;
    static char text[8192];
    static unsigned char display[1024];
    static int results[12];
    counting_allocator::Start();
    int n = 0;
    results[n++] = TELVAR_Get_Amplitude(0, d);
    d[0] = 12.34;
    results[n++] = TELVAR_Set_Amplitude(0, d);
    results[n++] = TELVAR_Get_HousekeepingData(0, d, d + 1, d + 2, d + 3);
    results[n++] = TELVAR_GetUptime(0, &seconds, &milliseconds);
    results[n++] = TELVAR_Prod_ID(0, text);
    results[n++] = TELVAR_ReadDisplay(0, display);
    results[n++] = TELVAR_ReadDisplayRow(0, 8, display);  // refused, repaired, refused
    results[n++] = TELVAR_SimulateEncoder(0, 16);         // refused, repaired, refused
    fixed_reply::BreakNextReply();                        // traced with a dump, repaired
    results[n++] = TELVAR_SimulateKeypad(0, 0x31);
    results[n++] = TELVAR_Get_Amplitude(0, nullptr);
    results[n++] = TELVAR_Purge(0);
    results[n++] = TELVAR_Close(0);
    const char* message = TELVAR_ErrorMessage(0);
    const long allocations = counting_allocator::Stop();

    EXPECT_EQ(allocations, 0);
    const int expected[12] = {0, 0, 0, 0, 0, 0, -15, -15, 0, -15, 0, 0};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(results[i], expected[i]) << "call " << i;
    EXPECT_STREQ(message, "No error");
    EXPECT_STREQ(text, "QUENTA");
    EXPECT_EQ(seconds, 3600u);
    EXPECT_EQ(TELVAR_CloseDebugFile(0), 0);
    std::FILE* trace = std::fopen(path, "r");
    ASSERT_NE(trace, nullptr);
    char contents[16384] = {};
    contents[std::fread(contents, 1, sizeof contents - 1, trace)] = '\0';
    std::fclose(trace);
    std::remove(path);
    EXPECT_NE(std::strstr(contents, "Data read: '"), nullptr);
    EXPECT_NE(std::strstr(contents, "Repairing communication"), nullptr);
    telvar::ResetLibraryState();
}

// Listing the machine's ports, probing a port and telling why there is no device use
// fixed storage too: the caller's records, the slot's texts.
TEST(NoAllocation, ListingAndProbing) {
    telvar::ResetLibraryState();
    static TELVAR_PortInfo ports[64];
    static TELVAR_ProbeResult probe;
    static TELVAR_ProbeResult refused;
    static int results[4];
    int count = -1;
    counting_allocator::Start();
    results[0] = TELVAR_ListPorts(ports, 64, &count);
    results[1] = TELVAR_ProbePort(0, "COM1", &probe);
    results[2] = TELVAR_ProbePort(1, "rfc2217://no-such-host", &refused);  // no port given
    const char* lines = TELVAR_HandshakeMessage(0);
    const long allocations = counting_allocator::Stop();

    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(results[0], 0);
    EXPECT_GE(count, 0);
    EXPECT_EQ(results[1], 0);
    EXPECT_EQ(probe.Outcome, TELVAR_PROBE_DEVICE) << probe.Reason;
    EXPECT_EQ(probe.ProductNumber, 334380);
    EXPECT_STREQ(probe.ProductId, "QUENTA");
    EXPECT_EQ(results[2], -15);
    EXPECT_STREQ(lines, "");
    telvar::ResetLibraryState();
}

}  // namespace
