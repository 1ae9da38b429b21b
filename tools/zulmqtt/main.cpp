// zulmqtt: an MQTT bridge for one port of a running zul.
#include "bridge.h"

#include <mosquitto.h>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

const char* const kUsage =
    "usage: zulmqtt CONFIG.toml\n"
    "\n"
    "Keeps the registers of CONFIG's [[tag]] tables logged on at the zul serving\n"
    "the data folder `dir`, publishes each tag's value as a retained JSON message on\n"
    "PREFIX/NAME whenever it changes, and carries out a JSON number (or array)\n"
    "published on PREFIX/NAME/set of a writable tag as one write, answered on\n"
    "PREFIX/NAME/result. PREFIX/status is \"online\" while the bridge runs.\n"
    "The README's zulmqtt section describes every key.\n";

std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }

// libmosquitto's process-wide state, for the life of main.
struct MosquittoLib {
    MosquittoLib() { mosquitto_lib_init(); }
    ~MosquittoLib() { mosquitto_lib_cleanup(); }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc != 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::string error;
    auto config = zulmqtt::LoadConfig(argv[1], error);
    if (!config) {
        std::fprintf(stderr, "zulmqtt: %s\n", error.c_str());
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    MosquittoLib lib;
    zulmqtt::Bridge bridge(std::move(*config));
    if (!bridge.Start(error)) {
        std::fprintf(stderr, "zulmqtt: %s\n", error.c_str());
        return 1;
    }
    bridge.Run(g_stop);
    return 0;
}
