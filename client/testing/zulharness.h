// Runs a real zul for end-to-end tests and benchmarks: a temporary folder
// tree (ZUL_ROOT, driver folder with the simulated plug-in, volatile and
// retentive folders), a project built by zulproj from a description, and the
// zul process itself, stopped and cleaned up by the destructor.
#pragma once

#include "zulclient.h"

#include <zul/portfiles.h>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zulctl {

// Polls `condition` until it holds or `limit` has passed; the last answer.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30));

// A description with one serial port 1 (word pack 32 / gap 4, bit pack 64 /
// gap 8, comIntervals as given) and the given [[register]] tables appended.
std::string PortDescription(int comIntervals, const std::string& registers = {});

class ZulHarness {
public:
    // binDir holds zul and zulproj, libDir libsimplc.so; the folder tree is
    // made in tempBase (a benchmark puts it on a RAM disk, as a panel's
    // volatile folder is).
    ZulHarness(std::string binDir, std::string libDir, const std::string& tempBase = "/tmp");
    ~ZulHarness();
    ZulHarness(const ZulHarness&) = delete;
    ZulHarness& operator=(const ZulHarness&) = delete;

    // Builds the project and starts zul on segment 0; true once zul reads
    // both FIFOs. zul's output goes to log().
    bool Start(const std::string& description, std::string& error);
    void Stop();
    // Sends `sig` to zul and waits up to `limit` for it to end: its wait
    // status, or nullopt while it still runs.
    std::optional<int> Signal(int sig, std::chrono::milliseconds limit);
    // An environment variable for the next Start's zul (empty value: none).
    void SetEnv(const std::string& name, const std::string& value);
    // The plug-in Start links as the port's driver (default libsimplc.so in
    // libDir); empty: none.
    void SetDriver(std::string library) { driver_ = std::move(library); }
    bool Alive();
    pid_t pid() const { return pid_; }

    const std::filesystem::path& root() const { return root_; }
    // The data folder of the project's serial port 1.
    std::filesystem::path dataDir() const { return root_ / "v" / zul::PortFolderName(0, 1); }
    std::filesystem::path srwFile() const { return root_ / "v" / zul::kSrwFile; }
    std::filesystem::path log() const { return root_ / "zul.log"; }
    // The last `bytes` of zul's output.
    std::string LogTail(size_t bytes = 4000) const;
    // Fault words for the simulated PLC (see its header comment).
    void Control(const std::string& words);
    bool HasReader(const char* fifo) const;

private:
    std::string binDir_, libDir_;
    std::filesystem::path root_;
    pid_t pid_ = -1;
    std::vector<std::pair<std::string, std::string>> env_;
    std::optional<std::string> driver_;
};

}  // namespace zulctl
