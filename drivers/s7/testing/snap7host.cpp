// A test peer: snap7's S7 server (built from node-snap7's sources at test
// time, never shipped) serving fixed areas on 127.0.0.1 at the given port.
// Prints "ready" once it listens and runs until SIGTERM or SIGINT. The
// area contents follow Pattern() below; testing/peers.h knows the same rule.
//
//   snap7host PORT
#include "s7_server.h"
#include "s7_types.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t stop = 0;
void OnSignal(int) { stop = 1; }

// Byte i of an area: the area's seed mixed with the offset.
unsigned char Pattern(int seed, int i) { return (unsigned char)((i * 7 + seed * 13) & 0xFF); }

struct Area {
    int code;
    int index;
    int size;
    int seed;
    unsigned char data[4096];
};

Area areas[] = {
    {srvAreaDB, 1, 2048, 1, {}}, {srvAreaDB, 2, 64, 2, {}}, {srvAreaDB, 10, 256, 10, {}},
    {srvAreaMK, 0, 256, 0x83, {}}, {srvAreaPE, 0, 64, 0x81, {}}, {srvAreaPA, 0, 64, 0x82, {}},
    {srvAreaCT, 0, 128, 0x1C, {}}, {srvAreaTM, 0, 128, 0x1D, {}},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: snap7host PORT\n");
        return 2;
    }
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    TSnap7Server server;
    word port = (word)std::atoi(argv[1]);
    server.SetParam(p_u16_LocalPort, &port);
    for (Area& a : areas) {
        for (int i = 0; i < a.size; ++i) a.data[i] = Pattern(a.seed, i);
        server.RegisterArea(a.code, (word)a.index, a.data, (word)a.size);
    }
    if (server.StartTo("127.0.0.1") != 0) {
        std::fprintf(stderr, "snap7host: cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    while (!stop) ::usleep(20000);
    server.Stop();
    return 0;
}
