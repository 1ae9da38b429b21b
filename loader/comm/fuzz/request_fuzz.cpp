// Request frames as the simulated panel parses them: a list of frames, each a
// 2-byte little-endian length (modulo 600) and its bytes. Every frame is sent
// and its reply (if any) read back.
#include <cstddef>
#include <cstdint>

#include "commusb.h"
#include "simpanel.h"

using namespace qmtools;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    SimOptions options;
    options.realTime = false;
    options.keepContentUpTo = 4096;
    CSimulatedPanel panel(options);
    auto transport = panel.Connect();
    transport->OpenPipe(UsbPipe::Out);
    transport->OpenPipe(UsbPipe::In);
    std::size_t pos = 0;
    std::uint8_t reply[512];
    while (pos + 2 <= size) {
        std::size_t length = (data[pos] | (data[pos + 1] << 8)) % 600;
        pos += 2;
        if (length > size - pos)
            length = size - pos;
        transport->Send(data + pos, static_cast<int>(length), 2000);
        int received = 0;
        transport->Receive(reply, sizeof reply, received, 2000);
        pos += length;
    }
    (void)panel.Files();
    return 0;
}
