// Test helpers for start-up and settings: a fresh root folder standing in for
// the panel's file system, a clock the test sets, and project files.
#pragma once

#include "emulator_testutil.h"

#include "listfiles_testutil.h"
#include "portfolder_testutil.h"
#include <zul/projectfile.h>
#include "zul_state.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace zul::testing {

class FixedClock : public Clock {
public:
    TimeVal Now() const override { return now; }
    TimeVal now{1000, 0};
};

// The panel's file system in a temporary root for a Zul on a clock the test
// sets: the volatile folder V, the retentive folder W and the project file.
struct PanelRoot {
    PanelRoot() {
        z.paths.root = root.path;
        z.paths.RcpDataDir = W;
        z.clock = &clock;
    }

    TempDir root;
    std::string V = root.Dir("v"), W = root.Dir("w"), project = root.path + "/vavov.bin";
    FixedClock clock;
    Zul z;
};

// A port of the project files these tests write: 9600 baud, 8 data bits, 1 stop bit.
inline ComInfo Port(uint8_t linkType, uint16_t portNo) {
    return Com({.linkType = linkType,
                .portNo = portNo,
                .dataBits = 8,
                .baudRate = 9600,
                .stopBits = 1,
                .maxWordPack = 64,
                .maxBitPack = 256});
}

// A program run as a child process with its standard output and error read
// through a pipe. The environment is this process's, with `env` ("NAME=value")
// replacing or adding entries.
class Program {
public:
    Program(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        std::vector<std::string> envStrings;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            bool replaced = false;
            for (const auto& x : env) replaced = replaced || entry.substr(0, entry.find('=')) == x.substr(0, x.find('='));
            if (!replaced) envStrings.push_back(entry);
        }
        envStrings.insert(envStrings.end(), env.begin(), env.end());
        int fds[2];
        if (::pipe(fds) != 0) return;
        // "JOURNAL_STREAM=@output" stands for the device and inode of the
        // program's output, as systemd names the journal's stream.
        for (auto& e : envStrings) {
            struct stat st{};
            if (e == "JOURNAL_STREAM=@output" && ::fstat(fds[1], &st) == 0)
                e = "JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
        }
        const std::vector<std::string> command = ThroughEmulator(args);
        std::vector<char*> argv, envp;
        for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (auto& e : envStrings) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out_ = fds[0];
        EXPECT_GT(pid_, 0) << "could not start " << args[0];
    }
    ~Program() {
        Stop();
        if (out_ >= 0) ::close(out_);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Reads output until it holds `marker` (true) or the program closes it
    // (false). The deadline only guards against a hung program.
    bool ReadUntil(const std::string& marker) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (output.find(marker) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || !ReadSome()) return false;
        }
        return true;
    }
    // Reads everything and waits for the end; the exit status, or -1.
    int Wait() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (ReadSome()) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "program did not end";
                return Reap(SIGKILL);
            }
        }
        return Reap(0);
    }
    // Ends a program that runs for ever.
    void Stop() {
        if (pid_ > 0) Reap(SIGKILL);
    }
    // Sends `sig` and waits for the end: the exit status, or -1.
    int Signal(int sig) {
        if (pid_ > 0) ::kill(pid_, sig);
        return Wait();
    }
    pid_t pid() const { return pid_; }

    std::string output;

private:
    bool ReadSome() {
        if (out_ < 0) return false;
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, 1000) == 0) return true;
        char buf[4096];
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) return false;
        output.append(buf, std::size_t(n));
        return true;
    }
    int Reap(int sig) {
        if (pid_ <= 0) return -1;
        if (sig) ::kill(pid_, sig);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t pid_ = -1;
    int out_ = -1;
};

}  // namespace zul::testing
