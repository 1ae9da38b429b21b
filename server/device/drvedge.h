// The driver host's side of the plug-in interface's later versions
// (<zul/plcdrv.h>): the version check, the host context handed to "Init"
// (port folder, log, named settings), the driver's capabilities ("Caps",
// "PollFd") and the folding of results outside the documented range.
#pragma once

#include "zul_state.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace zul {

// Plug-in result of "RdOne" / "WrOne" -> device operation result: 0 done,
// 1 and 3 device failure, 2 time-out, the driver's range 0x80..0xFF passed
// on; anything else is a device failure, logged the first time.
int FoldDriverResult(int32_t r);

// The interface version the library `handle` was built for (1 without a
// PlcDrvVersion symbol) into `version`; why zul must not use it (a version
// it does not know), or empty.
std::string VersionRefusal(void* handle, uint32_t& version);

// Reads the port's named settings (the project's settings file, segment
// segIndex) and fills the host context. Called when the plug-in is loaded;
// a settings file that cannot be read is reported and gives no settings.
void PrepareHostContext(Zul& z);
// The context as "Init" hands it: the port folder's descriptor refreshed.
PlcDrvHost* HostContext(Zul& z);

// Sends "Caps" to a plug-in of version 2 or later and keeps its answer; a
// refusal to serve this port (slave mode it does not offer), or empty.
// Caller holds callMutex.
std::string QueryCaps(Zul& z);

// The most elements of `req`'s area that one device request may carry: `pack`
// (from maxWordPack / maxBitPack), lowered to the driver's byte limit.
uint32_t DriverPackLimit(const Zul& z, const RegRequest& req, bool write, uint32_t pack);

// Slave mode: the descriptor the driver names for its next "Loop" ("PollFd"),
// or -1 when it names none. Caller holds callMutex.
int32_t SlavePollFd(Zul& z);

// Writes the driver's name (from "Caps") into the port folder's "driver"
// file for clients, or removes a stale one. After the port folder is opened.
void PublishDriverName(Zul& z);

// Replaces the port folder's file `name` (one plain name) with `size` bytes,
// so that a reader sees the old or the new contents whole: written under
// "<name>.tmp", made exclusively and never through a symlink, then renamed
// over it. 0 or -errno.
int32_t ReplaceInPortFolder(Zul& z, const std::string& name, const void* data, std::size_t size);

// Whether a driver may use `name` in the port folder: one plain name, none of
// zul's own files.
bool DriverFileNameAllowed(const std::string& name);

}  // namespace zul
