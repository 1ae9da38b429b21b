// Test support for the driver host: a real folder tree of one port with a
// data server state pointing into it, and the simulated PLC plug-in installed
// where the host looks for it.
#pragma once

#include "arch.h"
#include "comm.h"
#include "portfolder_testutil.h"
#include "records_testutil.h"
#include "zul_state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace zul::drvtest {

namespace fs = std::filesystem;

using testing::Com;
using testing::ReadBytes;
using testing::ReadText;
using testing::Req;
using testing::WriteText;

// The port tree (see TempPortTree) of serial port 1 with a driver folder drv/
// for the plug-in; the one state that driver callbacks reach while it lives.
class PortTree {
public:
    PortTree() : port_(Settings()) {
        fs::create_directories(Path("drv"));
        port_.z.paths.PlcDrvDir = Path("drv");
        g_zul = &port_.z;
    }
    ~PortTree() {
        PlcDestroy(port_.z);  // the plug-in frees its instance
        g_zul = nullptr;
    }
    PortTree(const PortTree&) = delete;
    PortTree& operator=(const PortTree&) = delete;

    Zul& z() { return port_.z; }
    std::string Path(const std::string& rel) const { return port_.Path(rel); }

    // Links `file` (a path under the tree) to a plug-in of the build.
    void InstallLibrary(const std::string& file, const char* library = "libsimplc.so") {
        fs::create_directories(fs::path(file).parent_path());
        fs::create_symlink(fs::path(ZUL_LIB_DIR) / library, file);
    }

    void WriteEmptyListFiles() const { port_.WriteEmptyListFiles(); }

private:
    static ComInfo Settings() {
        return Com({.linkType = 0,
                    .portNo = 1,
                    .masterSlaveMode = 0,
                    .maxWordPack = 100,
                    .maxBitPack = 32,
                    .comIntervals = 0});
    }

    testing::TempPortTree port_;
};

// Drives the simulated PLC's control file and reads its counters.
class SimPlc {
public:
    explicit SimPlc(const PortTree& tree) : control_(tree.Path("simplc.control")), stats_(tree.Path("simplc.stats")) {
        ::setenv("SIMPLC_CONTROL", control_.c_str(), 1);
        ::setenv("SIMPLC_STATS", stats_.c_str(), 1);
    }
    ~SimPlc() {
        ::unsetenv("SIMPLC_CONTROL");
        ::unsetenv("SIMPLC_STATS");
    }
    SimPlc(const SimPlc&) = delete;
    SimPlc& operator=(const SimPlc&) = delete;

    // Replaces the fault words; a running sequence restarts (the tag differs).
    void Control(const std::string& words) {
        static int generation = 0;  // process-wide: the plug-in's sequence state is too
        WriteText(control_, words + " #" + std::to_string(++generation) + "\n");
    }

    // One counter of the stats line ("sends", "inits", ...); 0 before the first command.
    unsigned long Counter(const std::string& name) const {
        std::istringstream line(ReadText(stats_));
        for (std::string word; line >> word;) {
            auto eq = word.find('=');
            if (word.substr(0, eq) == name) return std::stoul(word.substr(eq + 1));
        }
        return 0;
    }

private:
    std::string control_, stats_;
};

// Captures what the data server prints while alive.
class Output {
public:
    Output() { ::testing::internal::CaptureStdout(); }
    std::string Text() {
        if (!done_) text_ = ::testing::internal::GetCapturedStdout();
        done_ = true;
        return text_;
    }
    ~Output() { Text(); }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

private:
    std::string text_;
    bool done_ = false;
};

}  // namespace zul::drvtest
