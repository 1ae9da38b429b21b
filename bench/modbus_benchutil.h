// What the Modbus benchmarks share: a real zul started on a project of their
// own.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace mbbench {

// Starts `argv` with its output appended to `log`; its pid.
inline pid_t Run(const std::vector<std::string>& argv, const std::filesystem::path& log) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) dup2(fd, 1), dup2(fd, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// Where zul and zulproj are taken from: this build's, or another build's
// named by ZUL_BENCH_BIN_DIR (a "before" figure).
inline std::string BinDir() {
    const char* other = std::getenv("ZUL_BENCH_BIN_DIR");
    return other && *other ? other : ZUL_BIN_DIR;
}

// Builds the project described in `root`/p.toml and starts zul on it, with
// its driver folder, volatile and retentive folders and root under `root`
// (drv, v, w, root); zul's pid.
inline pid_t StartZul(const std::filesystem::path& root) {
    const std::filesystem::path log = root / "zul.log";
    int status = 0;
    setenv("ZUL_DRIVER_DESCRIPTIONS", ZUL_DRIVER_DESC_BUILD_DIR, 1);
    waitpid(Run({BinDir() + "/zulproj", "build", (root / "p.toml").string(), (root / "vavov.bin").string()}, log),
            &status, 0);
    setenv("ZUL_ROOT", (root / "root").c_str(), 1);
    return Run({BinDir() + "/zul", (root / "vavov.bin").string(), "0", (root / "drv").string(),
                (root / "v").string(), (root / "w").string()},
               log);
}

}  // namespace mbbench
