// zulmqtt: an MQTT bridge for one port of a running zul.
#include "bridge.h"

#include <zultools/options.h>

#include <mosquitto.h>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

const char* const kUsage =
    "usage: zulmqtt [--check] CONFIG.toml\n"
    "\n"
    "Keeps the registers of CONFIG's [[tag]] tables logged on at the zul serving\n"
    "the data folder `dir`, publishes each tag's value as a retained JSON message on\n"
    "PREFIX/NAME whenever it changes, and carries out a JSON number (or array)\n"
    "published on PREFIX/NAME/set of a writable tag as one write, answered on\n"
    "PREFIX/NAME/result. PREFIX/status is \"online\" while the bridge runs.\n"
    "zulmqtt.conf(5) describes every key.\n"
    "\n"
    "  --check        read CONFIG and say what it holds; connect to nothing\n"
    "  -h, --help     this text\n"
    "  -V, --version  the program's version\n";

// The handler does nothing but set this flag, because a signal can interrupt any code. The orderly
// shutdown happens in Bridge::Run, which watches the flag.
std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }

// libmosquitto's process-wide state, for the life of main.
struct MosquittoLib {
    MosquittoLib() { mosquitto_lib_init(); }
    ~MosquittoLib() { mosquitto_lib_cleanup(); }
};

}  // namespace

int main(int argc, char** argv) {
    static const option longopts[] = {{"help", no_argument, nullptr, 'h'},
                                      {"version", no_argument, nullptr, 'V'},
                                      {"check", no_argument, nullptr, 'c'},
                                      {nullptr, 0, nullptr, 0}};
    const zultools::ParsedOptions parsed = zultools::ParseOptions(argc, argv, "hV", longopts);
    bool check = false;
    // Help and version are answered before the operands are counted, so neither needs a CONFIG.
    for (const auto& [code, value] : parsed.options) {
        if (code == 'h') {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (code == 'V') {
            std::printf("zulmqtt %s\n", PANEL_VERSION);
            return 0;
        }
        // The code 'c' is missing from the short option string "hV", so it can only come from
        // --check.
        check = check || code == 'c';
    }
    // Exit status 2 means a wrong command line; 1 means a bad configuration, port folder or start.
    if (!parsed.error.empty() || parsed.operands.size() != 1) {
        if (!parsed.error.empty()) std::fprintf(stderr, "zulmqtt: %s\n", parsed.error.c_str());
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string& path = parsed.operands[0];
    std::string error;
    auto config = zulmqtt::LoadConfig(path, error);
    if (!config) {
        std::fprintf(stderr, "zulmqtt: %s\n", error.c_str());
        return 1;
    }
    // Returns before the port folder is looked at, so a configuration can be checked on a machine
    // where no zul runs.
    if (check) {
        std::printf("%s: %zu tags, port folder %s, broker %s:%d\n", path.c_str(), config->tags.size(),
                    config->dir.c_str(), config->host.c_str(), config->port);
        return 0;
    }
    // Said at once: a bridge to a folder no zul serves would only publish "online" and no tags.
    if (const std::string problem = zulctl::PortFolderProblem(config->dir); !problem.empty()) {
        std::fprintf(stderr, "zulmqtt: dir %s\n", problem.c_str());
        return 1;
    }
    // A write to a closed connection then fails with an error instead of ending the process. The
    // handlers are set before Start, so a signal during it is kept in the flag for Run.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    // Declared before the bridge: destructors run in reverse order, so the bridge is gone before
    // the library is cleaned up.
    MosquittoLib lib;
    // The configuration is moved out here and must not be read afterwards.
    zulmqtt::Bridge bridge(std::move(*config));
    if (!bridge.Start(error)) {
        std::fprintf(stderr, "zulmqtt: %s\n", error.c_str());
        return 1;
    }
    bridge.Run(g_stop);
    return 0;
}
