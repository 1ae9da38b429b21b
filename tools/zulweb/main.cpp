// zulweb: a web console of one port of a running zul.
#include "auth.h"
#include "console.h"
#include "webserver.h"

#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

const char* const kUsage =
    "usage: zulweb CONFIG.toml\n"
    "       zulweb passwd NAME [--role viewer|operator] [--users FILE]\n"
    "       zulweb --help | --version\n"
    "\n"
    "Serves a web console of the zul port whose data folder is CONFIG's `dir`:\n"
    "live values of the [[tag]] tables (or of every register of the project),\n"
    "trends, writes and the port's health, on `listen` (127.0.0.1:8080 by\n"
    "default), with a JSON API under /api/. Beyond loopback it needs a users\n"
    "file (`users`), whose entries `zulweb passwd` adds. The README's zulweb\n"
    "section describes every key.\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "passwd") == 0) return zulweb::PasswdCommand(argc, argv);
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("zulweb %s\n", PANEL_VERSION);
        return 0;
    }
    if (argc != 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // Each thread (poll, HTTP loop, work threads) would get a malloc arena of
    // its own and keep what it freed: a panel has little memory, so all share
    // two (one gained no more than 0.1 MiB in the benchmark).
    mallopt(M_ARENA_MAX, 2);
    // The events' texts (a few hundred KiB each, made ten times a second) go
    // back to the system when freed, rather than staying in an arena.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024);
    std::string error;
    auto config = zulweb::LoadWebConfig(argv[1], error);
    if (!config) {
        std::fprintf(stderr, "zulweb: %s\n", error.c_str());
        return 1;
    }
    std::vector<zulweb::User> users;
    if (!config->users.empty()) {
        auto loaded = zulweb::LoadUsers(config->users, error);
        if (!loaded) {
            std::fprintf(stderr, "zulweb: %s\n", error.c_str());
            return 1;
        }
        if (loaded->empty()) std::fprintf(stderr, "zulweb: %s has no users: nobody can log in\n", config->users.c_str());
        users = std::move(*loaded);
    }
    // Signals are taken by this thread alone, in sigwait below.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    zulweb::Console console(std::move(*config));
    zulweb::WebServer server(console, std::move(users));
    console.Start();
    if (!server.Start(error)) {
        std::fprintf(stderr, "zulweb: %s\n", error.c_str());
        console.Stop();
        return 1;
    }
    std::printf("zulweb: serving %s on %s\n", console.config().dir.c_str(), server.Url().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&sigs, &sig);
    std::printf("zulweb: stopping (signal %d)\n", sig);
    console.Stop();   // wakes the event streams
    server.Stop();
    return 0;
}
