/*
 * Runs a real zul in a throwaway folder so that tests and benchmarks can talk to it. Starting it
 * writes the project text, has zulproj build it into vavov.bin, then forks zul on that file and
 * waits until both of its FIFOs have a reader. The folder outlives a stop, so a stopped zul can be
 * started again on the data it left. The child's process id is the shared state: it is positive
 * only while there is a child still to be reaped, and stopping, signalling and the liveness check
 * all depend on that.
 */
#include "zulharness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace zulctl {

namespace fs = std::filesystem;

// Looks every 5 ms, and once more after the deadline, so even a limit of zero gives the condition
// one chance.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// The extra registers go last because each opens a TOML table of its own; port keys placed after
// them would land in the wrong table.
std::string PortDescription(int comIntervals, const std::string& registers) {
    return "sysByteOder = 0\n"
           "[[port]]\n"
           "linkType = \"com\"\n"
           "portNo = 1\n"
           "baudRate = 9600\n"
           "dataBits = 8\n"
           "stopBits = 1\n"
           "maxWordPack = 32\n"
           "maxBitPack = 64\n"
           "wordPackGap = 4\n"
           "bitPackGap = 8\n"
           "comIntervals = " + std::to_string(comIntervals) + "\n" + registers;
}

namespace {

// A cross build runs under an emulator (qemu-user, no binfmt), and the
// programs started here are target programs too: they go through it.
std::vector<std::string> ThroughEmulator(const std::vector<std::string>& argv) {
    std::vector<std::string> command;
#ifdef PANEL_TEST_EMULATOR
    std::istringstream words(PANEL_TEST_EMULATOR);
    for (std::string w; words >> w;) command.push_back(w);
#endif
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
}

void WriteFile(const fs::path& p, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is with the kernel
    // before a caller starts a program on it or renames it.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Gives the exit code, 127 when the program could not be executed, or -1 when the fork or wait
// failed or a signal ended it.
int RunProgram(const std::vector<std::string>& argv, const fs::path& output) {
    pid_t pid = fork();
    if (pid == 0) {
        int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) { dup2(fd, STDOUT_FILENO); dup2(fd, STDERR_FILENO); }
        const std::vector<std::string> command = ThroughEmulator(argv);
        std::vector<char*> args;
        for (const auto& a : command) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // No PATH search: the first word, the emulator's if there is one, must be a path.
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ZulHarness::ZulHarness(std::string binDir, std::string libDir, const std::string& tempBase)
    : binDir_(std::move(binDir)), libDir_(std::move(libDir)) {
    // Short paths: zul's file names must fit 64 bytes.
    std::string tmpl = tempBase + "/zulrun.XXXXXX";
    // mkdtemp fills in the X's in place; on failure the root stays empty and Start reports it.
    if (mkdtemp(tmpl.data())) root_ = tmpl;
}

ZulHarness::~ZulHarness() {
    Stop();
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
}

bool ZulHarness::Start(const std::string& description, std::string& error) {
    if (root_.empty()) { error = "no temporary folder"; return false; }
    std::error_code ec;
    for (const char* d : {"drv/Serial", "v", "w", "root"}) fs::create_directories(root_ / d, ec);
    // No driver set means the simulated PLC; one set to an empty string means no link at all.
    const std::string driver = driver_.value_or((fs::path(libDir_) / "libsimplc.so").string());
    if (!driver.empty()) fs::create_symlink(driver, root_ / "drv/Serial/drv_1.so", ec);
    WriteFile(root_ / "project.toml", description);
    if (RunProgram({binDir_ + "/zulproj", "build", (root_ / "project.toml").string(), (root_ / "vavov.bin").string()},
                   log()) != 0) {
        error = "zulproj failed: " + LogTail();
        return false;
    }
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // A test process that dies without its destructors (std::terminate, a
        // signal) takes its zul with it, instead of leaving it running on its
        // folders (and a RAM disk mounted under them).
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died between the fork and prctl would never trigger the death signal, so
        // the changed parent is checked for here.
        if (getppid() != parent) _exit(127);
        setenv("ZUL_ROOT", (root_ / "root").c_str(), 1);
        setenv("SIMPLC_CONTROL", (root_ / "control").c_str(), 1);
        setenv("SIMPLC_STATS", (root_ / "stats").c_str(), 1);
        // Comes after the defaults so that SetEnv can override them, or remove one with an empty
        // value.
        for (const auto& [name, value] : env_) {
            if (value.empty()) unsetenv(name.c_str());
            else setenv(name.c_str(), value.c_str(), 1);
        }
        int fd = ::open(log().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) { dup2(fd, STDOUT_FILENO); dup2(fd, STDERR_FILENO); }
        const std::vector<std::string> command = ThroughEmulator(
            {binDir_ + "/zul", (root_ / "vavov.bin").string(), "0", (root_ / "drv").string(), (root_ / "v").string(),
             (root_ / "w").string()});
        std::vector<char*> args;
        for (const auto& a : command) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    if (pid_ < 0) { error = "fork failed"; return false; }
    // Also ends when zul dies, so a crash at startup is reported at once; the second Alive tells
    // the two outcomes apart.
    if (!Eventually([&] { return (HasReader(zul::kGuiFifoFile) && HasReader(zul::kLnkFifoFile)) || !Alive(); }) || !Alive()) {
        error = "zul does not serve its FIFOs: " + LogTail();
        return false;
    }
    return true;
}

void ZulHarness::Stop() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

// Returns the raw wait status. After a timeout the process id is kept, so Stop can still kill the
// child.
std::optional<int> ZulHarness::Signal(int sig, std::chrono::milliseconds limit) {
    if (pid_ <= 0 || kill(pid_, sig) != 0) return std::nullopt;
    int status = 0;
    if (!Eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return std::nullopt;
    pid_ = -1;
    return status;
}

void ZulHarness::SetEnv(const std::string& name, const std::string& value) {
    for (auto& [n, v] : env_)
        if (n == name) { v = value; return; }
    env_.emplace_back(name, value);
}

bool ZulHarness::Alive() {
    if (pid_ <= 0) return false;
    if (waitpid(pid_, nullptr, WNOHANG) == 0) return true;
    pid_ = -1;   // reaped: its number may soon belong to another process
    return false;
}

bool ZulHarness::HasReader(const char* fifo) const {
    // A non-blocking open for writing fails on a FIFO nobody reads, so success proves a reader.
    int fd = ::open((dataDir() / fifo).c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::string ZulHarness::LogTail(size_t bytes) const {
    std::ifstream in(log(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

void ZulHarness::Control(const std::string& words) {
    // The growing number makes each text differ, even when the same words are sent twice: "slow=5
    // #1", then "slow=5 #2".
    static int generation = 0;
    WriteFile(root_ / "control.tmp", words + " #" + std::to_string(++generation) + "\n");
    // The rename swaps the file in whole, so a reader never meets half a line.
    fs::rename(root_ / "control.tmp", root_ / "control");
}

}  // namespace zulctl
