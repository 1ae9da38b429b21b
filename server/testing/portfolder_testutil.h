// Temporary folders for tests, benchmarks and fuzz targets: a bare folder, and
// one port's folder tree with a data server state whose file names the
// server's own start-up rule derives. Everything is removed when the object
// goes. No test framework here, so fuzz targets and benchmarks can use it;
// failures to set up throw.
#pragma once

#include "fileinit.h"
#include <zul/records.h>
#include "zul_state.h"

#include <sys/mount.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace zul::testing {

// ---- whole files ------------------------------------------------------------

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteBytes(const std::string& path, const void* data, std::size_t len) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(len));
}

inline void WriteText(const std::string& path, const std::string& text) { WriteBytes(path, text.data(), text.size()); }

inline void WriteImage(const std::string& path, const std::vector<uint8_t>& image) {
    WriteBytes(path, image.data(), image.size());
}

inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// ---- folders ------------------------------------------------------------------

// A RAM disk (tmpfs with `options`, e.g. "size=4k") mounted on the folder
// `at` (made here), unmounted at the end; `mounted` is false where this
// process may not mount one (not root).
class RamDisk {
public:
    RamDisk(const std::string& at, const char* options) : path(at) {
        std::filesystem::create_directories(at);
        mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options) == 0;
    }
    ~RamDisk() {
        if (mounted) ::umount2(path.c_str(), MNT_DETACH);
    }
    RamDisk(const RamDisk&) = delete;
    RamDisk& operator=(const RamDisk&) = delete;

    std::string path;
    bool mounted = false;
};

// A fresh folder of its own under the system's temporary folder. The name is
// kept short: the port's file names must fit kNameBytes.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zul-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // `rel` under the folder, with its parent folders made.
    std::string Make(const std::string& rel) const {
        std::filesystem::path p = std::filesystem::path(path) / rel;
        std::filesystem::create_directories(p.parent_path());
        return p.string();
    }

    // Folder `rel` under the folder, made with its parents.
    std::string Dir(const std::string& rel) const {
        std::filesystem::path p = std::filesystem::path(path) / rel;
        std::filesystem::create_directories(p);
        return p.string();
    }

    std::string path;
};

// One port laid out in a temporary root as start-up lays it out: the volatile
// folder v/ holding the port's data folder, the retentive folder w/, and every
// file name of `z` derived from them and the port's settings by
// SetPortFileNames, so tests look for files where the server puts them.
struct TempPortTree {
    explicit TempPortTree(const ComInfo& port) {
        z.paths.root = root.path;
        z.paths.volatileDir = root.Dir("v");
        z.paths.RcpDataDir = root.Dir("w");
        z.settings.comInfo = port;
        if (SetPortFileNames(z) != 0) throw std::runtime_error("port file names do not fit under " + root.path);
        std::filesystem::create_directories(z.paths.DataDir);
        dir = z.paths.DataDir.substr(0, z.paths.DataDir.size() - 1);
    }
    TempPortTree(const TempPortTree&) = delete;
    TempPortTree& operator=(const TempPortTree&) = delete;

    // `rel` under the root.
    std::string Path(const std::string& rel) const { return (std::filesystem::path(root.path) / rel).string(); }

    // The org file with a zero header, and empty data and index files: the
    // port's list files as start-up leaves them before any registration.
    void WriteEmptyListFiles() const {
        const OrgHeader zero{};
        WriteBytes(z.paths.OrgFileName, &zero, sizeof zero);
        WriteText(z.paths.DataFileName, "");
        WriteText(z.paths.IndexFileName, "");
    }

    TempDir root;
    Zul z;
    std::string dir;   // the port's data folder, without the closing '/'
};

// A port (port number 0 of the zeroed settings) with empty list files.
struct TempPortFolder : TempPortTree {
    TempPortFolder() : TempPortTree(ComInfo{}) { WriteEmptyListFiles(); }
};

}  // namespace zul::testing
