// Arbitrary client bytes through the simulator's server session and the device model
// behind it, in pieces the input itself cuts, on a clock that moves with them. The
// first byte picks pacing and packets. Nothing may crash or break the outbox's bound,
// and whatever the client did, the next client is served cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "device_model.h"
#include "rfc2217_session.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

void Check(quenta_sim::Rfc2217Session& session) {
    if (session.Outbox().size() > quenta_sim::Rfc2217Session::kOutboxLimit + 64) {
        Fail("outbox beyond its bound");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using quenta_sim::Rfc2217Session;
    quenta_sim::DeviceModel model;
    const std::uint8_t mode = size > 0 ? data[0] : 0;
    model.SetPacing((mode & 1) != 0);
    model.SetPacketLatency((mode & 2) != 0 ? 100 : 0);
    Rfc2217Session session(model, nullptr, (mode & 4) != 0);
    session.SetReportDelayUs((mode & 8) != 0 ? 500 : 0);
    std::uint64_t now = 0;
    session.Open(now);
    // Pieces end after a byte 0x0D or at 64 bytes; each moves the clock on.
    std::size_t start = size > 0 ? 1 : 0;
    for (std::size_t i = start; i < size; ++i) {
        if (data[i] != 0x0D && i + 1 - start < 64 && i + 1 < size) continue;
        session.Receive(data + start, i + 1 - start, now);
        now += 37 + data[i] * 3;
        session.Pump(now);
        Check(session);
        if (data[i] & 1) session.Outbox().clear();  // a slow reader
        start = i + 1;
    }
    // Time enough for anything paced or held.
    now += 200000;
    session.Pump(now);
    Check(session);

    // The next client: it agrees, asks for the firmware version, and gets it.
    session.Close(now);
    session.Open(now);
    session.Outbox().clear();
    const std::string hello = "\xFF\xFB\x2C\rV\r";  // IAC WILL COM-PORT-OPTION, then "V"
    session.Receive(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size(), now);
    session.Pump(now + 200000);
    if (session.Outbox().find("V0114\r") == std::string::npos) Fail("the next client not served");
    return 0;
}
