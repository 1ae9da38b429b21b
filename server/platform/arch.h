// Thin platform layer of the data server: time arithmetic, sleeps, whole-file
// record locks, forcing files to storage, the serial mode switch and the two
// flag files. Also the panel's fixed paths, resolved under ZUL_ROOT.
#pragma once

#include "zul_state.h"

#include <zul/filelock.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace zul {

// Fixed absolute paths of the panel, resolved under Paths::root.
inline constexpr std::string_view kKelpaDir = "/home/kelpa";
inline constexpr std::string_view kKelpaPortIndex = "/home/kelpa/PortIndex";
inline constexpr std::string_view kSrwSettingsFile = "/disk/hmi/rcp/srw.dat";
inline constexpr std::string_view kChangeFlagFile = "/tmp/srb0.dat";
inline constexpr std::string_view kDownloadBase = "/home/Bin/map";
inline constexpr std::string_view kZkmiscDevice = "/dev/zkmisc";

// Root prefix from the environment (ZUL_ROOT; unset or empty: "/").
std::string RootFromEnv();
// `absolute` (a fixed panel path) under `root`.
std::string UnderRoot(const std::string& root, std::string_view absolute);
inline std::string RootPath(const Zul& z, std::string_view absolute) { return UnderRoot(z.paths.root, absolute); }

// Elapsed milliseconds from `then` to `now`; each microsecond part is reduced
// to whole milliseconds before subtracting (wraps like the 32-bit original).
int32_t ElapsedMs(TimeVal then, TimeVal now);

int GetCurrentTime(const Zul& z, TimeVal& out);
int32_t GetTimePassed(const Zul& z, TimeVal then);
int32_t GetMsFormStart(const Zul& z);
// Logs the "wrong" line when the stamp lies in the future; returns the value unchanged.
int32_t NodeTimePassed(const Zul& z, uint32_t sec, uint32_t usec);

void TaskSleep(int32_t ms);

// The ioctl request that switches serial `port` to `mode`; 0 when none applies.
unsigned long ComModeRequest(int port, int mode);
void COM_SetMode(const Zul& z, int port, int mode);

// Whole-file record locks and FileCloser: <zul/filelock.h>.
void FsSync(std::FILE* f);

int SetTimeout(const Zul& z);
int SetComError(const Zul& z);
int ClrTimeout(const Zul& z);
int ClrComError(const Zul& z);
int CheckIfTimeout(const Zul& z);
int CheckIfComError(const Zul& z);

bool FileExists(const std::string& path);

// Diagnostics: one formatted line to standard output, flushed at once so that
// lines of several threads and of a crashed process are not lost.
void ZulLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// perror() equivalent on standard output, as the panel's tools expect.
void ZulPerror(const char* what);

}  // namespace zul
