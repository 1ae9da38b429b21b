/*
 * Starts and supervises the helper processes a test needs, and prepares the folders and ports they
 * use. Process owns one forked child, and the server, device, pty and zul wrappers build on it:
 * they assemble a command line, start it with its output in a log file, then poll through
 * Eventually for a sign of readiness. That sign is a word in the log, a file, or a FIFO with a
 * reader.
 */
#include "peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace mbtest {

int FreeTcpPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    // The port field is still zero, so bind lets the kernel pick a free port and getsockname
    // writes the choice back into a. Closing the socket then frees the number for the caller's
    // server.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last check after the deadline, so a limit of zero still tests once and a condition met
    // during the final sleep counts.
    return condition();
}

std::string ReadText(const fs::path& p) {
    // A file that cannot be opened yields an empty string, so a log may be polled before its
    // process has created it.
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TempDir::TempDir(const fs::path& base) {
    // Short names: zul's file names must fit 64 bytes.
    std::string tmpl = (base / "zulmb.XXXXXX").string();
    // mkdtemp replaces the X characters in tmpl itself. On failure path_ stays empty, and the
    // destructor then deletes nothing.
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
}

bool Process::Start(const std::vector<std::string>& argv, const fs::path& log,
                    const std::vector<std::pair<std::string, std::string>>& env) {
    Stop();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setpgid(0, 0);
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            ::dup2(fd, STDOUT_FILENO);
            ::dup2(fd, STDERR_FILENO);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    // True means only that fork worked: a program that cannot be executed shows up later as exit
    // status 127.
    return pid_ > 0;
}

void Process::Stop() {
    // kill with 0 or -1 would signal a whole process group or every process it may reach, so an
    // unset pid_ must end here.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (Wait(2s) == -1) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

bool Process::Alive() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

int Process::Wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    int status = 0;
    const bool ended = Eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) return -1;
    // The child has been reaped and the system may reuse its number, so it must not be signalled
    // again.
    pid_ = -1;
    // Exit code 3 gives 3, while death by SIGKILL (9) gives 128 + 9 = 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool ModbusServer::Start(std::vector<std::string> args) {
    std::error_code ec;
    // Process appends to the log, so a "ready" left from an earlier run would end the wait below
    // too early.
    fs::remove(log_, ec);
    args.insert(args.begin(), {"/usr/bin/python3", std::string(MODBUS_TESTING_DIR) + "/mbserver.py"});
    if (!proc_.Start(args, log_)) return false;
    // A process that dies also ends the wait, which saves the rest of the 15 s; the second Alive
    // tells the two outcomes apart.
    return Eventually([&] { return Log().find("ready") != std::string::npos || !proc_.Alive(); }, 15s) &&
           proc_.Alive();
}

bool ModbusServer::StartTcp(int port, const std::string& units, const std::string& slow) {
    std::vector<std::string> args{"--tcp", std::to_string(port), "--units", units};
    if (!slow.empty()) args.insert(args.end(), {"--slow", slow});
    return Start(args);
}

bool ModbusServer::StartRtu(const std::string& device, const std::string& units) {
    return Start({"--rtu", device, "--units", units});
}

bool HostileDevice::Start(std::vector<std::string> args) {
    std::error_code ec;
    fs::remove(log_, ec);
    args.insert(args.begin(), {"/usr/bin/python3", std::string(MODBUS_TESTING_DIR) + "/hostile.py", "--limit", "60"});
    if (!proc_.Start(args, log_)) return false;
    return Eventually([&] { return Log().find("ready") != std::string::npos || !proc_.Alive(); }, 10s) &&
           proc_.Alive();
}

bool HostileDevice::StartTcp(int port, const std::string& mode, int dripMs) {
    return Start({"--tcp", std::to_string(port), "--mode", mode, "--drip-ms", std::to_string(dripMs)});
}

bool HostileDevice::StartRtu(const std::string& device, const std::string& mode, int dripMs) {
    return Start({"--rtu", device, "--mode", mode, "--drip-ms", std::to_string(dripMs)});
}

bool PtyPair::Start() {
    if (!proc_.Start({"/usr/bin/socat", "pty,raw,echo=0,link=" + a.string(), "pty,raw,echo=0,link=" + b.string()},
                     log_))
        return false;
    return Eventually([&] { return fs::exists(a) && fs::exists(b); }, 5s);
}

int RunTool(const std::vector<std::string>& argv, std::string& output, std::chrono::milliseconds limit) {
    TempDir dir;
    const fs::path log = dir.path() / "out";
    // Declared after dir, so it is destroyed first: a tool still running at the limit is stopped
    // before its folder goes.
    Process p;
    if (!p.Start(argv, log)) return -1;
    const int status = p.Wait(limit);
    output = ReadText(log);
    return status;
}

ZulRun::ZulRun(std::string plugin, const fs::path& base) : plugin_(std::move(plugin)), dir_(base) {}

bool ZulRun::Start(const std::string& description, int portNo, bool tcp, bool slave, std::string& error,
                   const std::vector<std::pair<std::string, std::string>>& env) {
    port_ = portNo;
    tcp_ = tcp;
    const fs::path root = dir_.path();
    // The empty part adds no folder level: a TCP master gets drv/Ethernet, a serial slave
    // drv/Service/Serial.
    const fs::path drvDir = root / "drv" / (slave ? "Service" : "") / (tcp ? "Ethernet" : "Serial");
    std::error_code ec;
    for (const fs::path& d : {drvDir, root / "v", root / "w", root / "root"}) fs::create_directories(d, ec);
    fs::create_symlink(fs::path(ZUL_LIB_DIR) / plugin_, drvDir / ("drv_" + std::to_string(portNo) + ".so"),
                       ec);
    std::ofstream(root / "project.toml") << description;
    std::string out;
    // zulproj and zulctl find the driver's description in the build tree.
    ::setenv("ZUL_DRIVER_DESCRIPTIONS", ZUL_DRIVER_DESC_BUILD_DIR, 1);
    if (RunTool({std::string(ZUL_BIN_DIR) + "/zulproj", "build", (root / "project.toml").string(),
                 (root / "vavov.bin").string()},
                out) != 0) {
        error = "zulproj: " + out;
        return false;
    }
    auto allEnv = env;
    allEnv.emplace_back("ZUL_ROOT", (root / "root").string());
    if (!proc_.Start({std::string(ZUL_BIN_DIR) + "/zul", (root / "vavov.bin").string(), "0", (root / "drv").string(),
                      (root / "v").string(), (root / "w").string()},
                     root / "zul.log", allEnv)) {
        error = "fork failed";
        return false;
    }
    // A master counts as up when both FIFOs have a reader, a slave once its data folder exists. A
    // dead zul also ends the wait, hence the Alive check after it.
    const bool up = Eventually([&] {
        if (!proc_.Alive()) return true;
        return slave ? fs::exists(dataDir()) : HasReader("guififo") && HasReader("lnkfifo");
    });
    if (!up || !proc_.Alive()) {
        error = "zul did not come up: " + LogTail();
        return false;
    }
    return true;
}

bool ZulRun::HasReader(const char* fifo) const {
    // Without O_NONBLOCK this open would hang until a reader came; with it, a FIFO nobody reads
    // fails at once, as does a missing one.
    const int fd = ::open((dataDir() / fifo).c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::string ZulRun::LogTail(std::size_t bytes) const {
    const std::string text = ReadText(dir_.path() / "zul.log");
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

}  // namespace mbtest
