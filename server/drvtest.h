// Test support for the driver host: a real folder tree of one port with a
// data server state pointing into it, and the simulated PLC plug-in installed
// where the host looks for it.
#pragma once

#include "arch.h"
#include "comm.h"
#include "zul_state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace zul::drvtest {

namespace fs = std::filesystem;

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::string s = ReadText(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

inline void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A fresh folder tree: drv/ (driver folder), v/ (volatile), w/ (retentive),
// v/com_1/ (the port's data folder); the state's file names point into it.
class PortTree {
public:
    PortTree() {
        std::string tmpl = (fs::temp_directory_path() / "zulport.XXXXXX").string();
        root_ = ::mkdtemp(tmpl.data());
        for (const char* d : {"drv", "v", "w", "v/com_1"}) fs::create_directories(root_ / d);
        z_ = std::make_unique<Zul>();
        Paths& p = z_->paths;
        p.root = root_.string();
        p.PlcDrvDir = Path("drv");
        p.volatileDir = Path("v");
        p.RcpDataDir = Path("w");
        p.DataDir = Path("v/com_1/");
        p.LBName = Path("v/lb.dat");
        p.LWName = Path("v/lw.dat");
        p.SRWName = Path("v/srw0.dat");
        p.SRBName = Path("v/srb0.dat");
        p.RWName = Path("w/rw.dat");
        p.vSRWName = Path("w/srw.dat");
        p.vSRBName = Path("w/srb.dat");
        p.OrgFileName = p.DataDir + "org";
        p.DataFileName = p.DataDir + "data";
        p.IndexFileName = p.DataDir + "index";
        p.TimeoutName = p.DataDir + "timeout";
        p.ComErrorName = p.DataDir + "comerror";
        ComInfo& ci = z_->settings.comInfo;
        ci.linkType = 0;
        ci.portNo = 1;
        ci.masterSlaveMode = 0;
        ci.maxWordPack = 100;
        ci.maxBitPack = 32;
        ci.comIntervals = 0;
        g_zul = z_.get();
    }
    ~PortTree() {
        PlcDestroy(*z_);  // the plug-in frees its instance
        g_zul = nullptr;
        z_.reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    PortTree(const PortTree&) = delete;
    PortTree& operator=(const PortTree&) = delete;

    Zul& z() { return *z_; }
    std::string Path(const std::string& rel) const { return (root_ / rel).string(); }

    // Links `file` (a path under the tree) to a plug-in of the build.
    void InstallLibrary(const std::string& file, const char* library = "libsimplc.so") {
        fs::create_directories(fs::path(file).parent_path());
        fs::create_symlink(fs::path(ZUL_LIB_DIR) / library, file);
    }

private:
    fs::path root_;
    std::unique_ptr<Zul> z_;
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

inline RegRequest Req(uint16_t regid, uint8_t widthCode, uint32_t addr, uint16_t width, uint32_t flags = 0) {
    RegRequest r{};
    r.reqFlags = flags;
    r.portNo = 1;
    r.widthCode = widthCode;
    r.regid = regid;
    r.addr = addr;
    r.width = width;
    return r;
}

}  // namespace zul::drvtest
