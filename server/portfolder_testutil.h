// A port's data folder in a fresh temporary directory, as start-up leaves it
// before registration: an org file with a zero header, an empty data file and
// an empty index file. For tests, benchmarks and fuzz targets; removed with
// everything in it when the object goes.
#pragma once

#include "records.h"
#include "zul_state.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace zul::testing {

struct TempPortFolder {
    std::string dir;
    Zul z;

    TempPortFolder() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zul-lists-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
        z.paths.DataDir = dir + "/";
        z.paths.OrgFileName = z.paths.DataDir + "org";
        z.paths.DataFileName = z.paths.DataDir + "data";
        z.paths.IndexFileName = z.paths.DataDir + "index";
        const OrgHeader zero{};
        std::ofstream(z.paths.OrgFileName, std::ios::binary).write(reinterpret_cast<const char*>(&zero), sizeof zero);
        std::ofstream(z.paths.DataFileName, std::ios::binary);
        std::ofstream(z.paths.IndexFileName, std::ios::binary);
    }
    ~TempPortFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    TempPortFolder(const TempPortFolder&) = delete;
    TempPortFolder& operator=(const TempPortFolder&) = delete;
};

}  // namespace zul::testing
