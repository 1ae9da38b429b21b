// Where the data server's files are: the panel's fixed paths, resolved under
// ZUL_ROOT, and the port's two flag files ("timeout", "comerror") that tell
// the panel the device stopped answering.
#pragma once

#include "zul_state.h"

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

// The port's flag files, reached as the list files are (safefile.h: nothing
// at the name is followed, a file zul writes is its own); a failed write
// counts in the storage failure episode (storage.h).
// Raises the "comerror" flag with Driver::noDriverReason as its text: the
// port has no plug-in, and clients can tell why.
int SetNoDriverFlag(Zul& z);
int SetTimeout(Zul& z);
int SetComError(Zul& z);
int ClrTimeout(const Zul& z);
int ClrComError(const Zul& z);
int CheckIfTimeout(const Zul& z);
int CheckIfComError(const Zul& z);

}  // namespace zul
