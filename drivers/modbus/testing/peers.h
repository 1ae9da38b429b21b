// Real peers for the Modbus plug-in's tests: processes the test starts and
// stops itself (pymodbus server, socat pty pair, mbpoll, zul), free ports on
// 127.0.0.1, and a scratch folder tree for a zul of its own.
#pragma once

#include <zul/portfiles.h>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace mbtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A TCP port on 127.0.0.1 that nothing listens on just now.
int FreeTcpPort();
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s);
std::string ReadText(const fs::path& p);

// A temporary folder in `base`, removed with everything in it.
class TempDir {
public:
    explicit TempDir(const fs::path& base = "/tmp");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A child process; killed (SIGTERM, then SIGKILL) by Stop() and the destructor.
class Process {
public:
    Process() = default;
    ~Process() { Stop(); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    // Output (both streams) is appended to `log`.
    bool Start(const std::vector<std::string>& argv, const fs::path& log,
               const std::vector<std::pair<std::string, std::string>>& env = {});
    void Stop();
    bool Alive();
    // Waits for the end; the exit status, or -1 when it had to be killed at `limit`.
    int Wait(std::chrono::milliseconds limit);
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// pymodbus (testing/mbserver.py) on TCP 127.0.0.1 or on a serial device.
class ModbusServer {
public:
    explicit ModbusServer(fs::path logDir) : log_(std::move(logDir) / "mbserver.log") {}
    bool StartTcp(int port, const std::string& units = "1", const std::string& slow = {});
    bool StartRtu(const std::string& device, const std::string& units = "1");
    void Stop() { proc_.Stop(); }
    std::string Log() const { return ReadText(log_); }

private:
    bool Start(std::vector<std::string> args);
    fs::path log_;
    Process proc_;
};

// testing/hostile.py: a device that answers unit 1 well and unit 2 with the
// misbehaviour `mode` (see the script), on TCP 127.0.0.1 or a serial device.
class HostileDevice {
public:
    explicit HostileDevice(fs::path logDir) : log_(std::move(logDir) / "hostile.log") {}
    bool StartTcp(int port, const std::string& mode, int dripMs = 300);
    bool StartRtu(const std::string& device, const std::string& mode, int dripMs = 150);
    std::string Log() const { return ReadText(log_); }

private:
    bool Start(std::vector<std::string> args);
    fs::path log_;
    Process proc_;
};

// Two linked pseudo-terminals made by socat: `a` and `b` in `dir`.
class PtyPair {
public:
    explicit PtyPair(const fs::path& dir) : a(dir / "pty_a"), b(dir / "pty_b"), log_(dir / "socat.log") {}
    bool Start();
    void Stop() { proc_.Stop(); }
    fs::path a, b;

private:
    fs::path log_;
    Process proc_;
};

// Runs a program to its end (at most `limit`); its exit status and output.
int RunTool(const std::vector<std::string>& argv, std::string& output, std::chrono::milliseconds limit = 10s);

// A zul of its own on one port, with a plug-in of build/lib (the Modbus
// plug-in unless named) as the port's driver, its folders in `base`.
class ZulRun {
public:
    explicit ZulRun(std::string plugin = "libzulmodbus.so", const fs::path& base = "/tmp");
    // `description`: a zulproj description with one [[port]] (segment 0).
    // `slave` and `tcp` pick the driver sub-folder; `env` is added to zul's.
    bool Start(const std::string& description, int portNo, bool tcp, bool slave, std::string& error,
               const std::vector<std::pair<std::string, std::string>>& env = {});
    void Stop() { proc_.Stop(); }
    bool Alive() { return proc_.Alive(); }
    fs::path dataDir() const {
        return dir_.path() / "v" / zul::PortFolderName(tcp_ ? 2 : 0, port_);
    }
    fs::path volatileDir() const { return dir_.path() / "v"; }
    fs::path root() const { return dir_.path(); }
    std::string LogTail(std::size_t bytes = 3000) const;
    bool HasReader(const char* fifo) const;

private:
    std::string plugin_;
    TempDir dir_;
    Process proc_;
    int port_ = 0;
    bool tcp_ = false;
};

}  // namespace mbtest
