// Driver host: loads the port's PLC driver plug-in, sends it its commands one
// at a time, offers it the panel's local registers through callbacks, and
// cuts register requests into device requests (PlcOper) with retries and the
// time-out / com-error flag files. It only talks to the plug-in and returns
// the results: the passes that issue the commands update the lists with them
// (the organisation data after a write through PlcOper's WrittenChunkFn).
//
// Every plug-in command is sent with Driver::callMutex held, so the gui
// thread's reload (destroy + re-create) never overlaps a command of the main
// thread and every command sees a whole instance.
#pragma once

#include "zul_state.h"

#include <zul/results.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace zul {

// Bits per element by width code (low nibble of widthCode).
inline constexpr std::array<int, 16> RegBits = {8, 8, 16, 24, 32, 40, 48, 56, 64, 0, 0, 0, 0, 0, 0, 0};

// Bytes the plug-in is told for `count` elements of `req`'s width code.
inline int32_t DrvByteCount(const RegRequest& req, uint32_t count) {
    return int32_t(RegBits[req.widthCode & 0x0F] / 8 * count);
}

// PlcOper modes.
inline constexpr int kOperRead = 0;         // read once
inline constexpr int kOperWrite = 1;        // write with retries
inline constexpr int kOperReadRetry = 2;    // read with retries

// Results of device operations: kResDone, kResTimeout, kResDevFail of <zul/results.h>.

// Plug-in file name without ".so": driver folder, sub-folder by master/slave
// mode and link type ("/" when none applies), "drv_<portNo>".
std::string PlcDrvFileName(const std::string& drvDir, const ComInfo& ci);

// Why the plug-in `library` (a file below `drvDir`) must not be loaded, or
// empty when it may: the driver folder, the folders on the way to the library
// and, through a symlink, the file it resolves to and that file's folder must
// not be writable by anyone but root or zul's user. A missing library is no
// refusal (loading reports it).
std::string PlugInRefusal(const std::string& drvDir, const std::string& library);

// Dynamic loading: library handle (all symbols bound now) or null; symbol
// address or null. Errors are printed with the plug-in's messages.
// The loader's text goes to `error` too when one is given.
void* loadDll(const std::string& nameWithoutSo, std::string* error = nullptr);
void* getDllApi(void* handle, const char* symbol, std::string* error = nullptr);

// Loads the plug-in once (nothing if already loaded); without a plug-in zul
// runs without a device and Driver::noDriverReason says why.
void PlcDrvSet(Zul& z);
// Creates the driver instance if there is none.
void PlcDrvInit(Zul& z);
// Sends "Destroy"; does not clear _thiz (ReloadComInfo does).
void PlcDestroy(Zul& z);

// One register command for the whole request: 1 done, 3 device failure, or
// another plug-in code (2 time-out). Without a plug-in both answer
// kResNoDriver: reads leave the buffer alone, nothing is taken as written.
int PlcDrvRead(Zul& z, RegRequest req, uint8_t* buf);
int PlcDrvWrite(Zul& z, RegRequest req, uint8_t* buf);
// Slave mode: one "Loop" command; the plug-in's result, 0 without a plug-in.
int PlcDrvLoop(Zul& z);
// Slave mode, between two "Loop"s: waits up to `ms` on the descriptor the
// driver names ("PollFd") and returns true; false when it names none (the
// caller then sleeps).
bool PlcDrvWaitLoop(Zul& z, int32_t ms);

// Told of each chunk of a kOperWrite that is done: the chunk's request, the
// bytes the plug-in was told and the chunk's part of the buffer.
using WrittenChunkFn = std::function<void(const RegRequest& chunk, int32_t byteCount, const uint8_t* data)>;

// The polling passes' door to the device: chunks of at most maxWordPack /
// maxBitPack elements, mode kOperRead / kOperWrite / kOperReadRetry. Returns
// 1, 2, 3 or another plug-in code, and keeps GlobeTimeout / GlobeComError and
// their flag files. Without a plug-in it answers kResNoDriver at once and
// leaves counters and flag files alone. A request of 0 elements, a chunk size of 0 or an unknown
// mode sends nothing and returns 3 without touching the counters. In mode
// kOperWrite `written` is called for every chunk the device took right after
// it, before the next chunk is sent; a write gives up at its first failed chunk.
int PlcOper(Zul& z, RegRequest req, uint8_t* buf, int mode, const WrittenChunkFn& written = {});

// The gui's "reload cominfo": new PLC address (ComInfo offset 16), then the
// instance is destroyed and re-created, all under callMutex.
void ReloadComInfo(Zul& z, uint32_t ipAddress);

// The callbacks offered to the plug-in (through g_zul). Name "LB", "LW",
// "RW", "SRW" (anything else is "LW"); flags bit 0 marks BCD. 1 done, 3 out of
// range or not possible.
extern "C" int32_t LocalOperRead(const char* name, uint32_t addr, uint32_t count, void* buf, uint32_t flags);
extern "C" int32_t LocalOperWrite(const char* name, uint32_t addr, uint32_t count, void* buf, uint32_t flags);
// The one callback table handed to every "RdOne", "WrOne" and "Loop".
extern const UserOper kUserOper;

// The request the callbacks build for ReadLocal / WriteLocal.
RegRequest LocalOperRequest(const char* name, uint32_t addr, uint32_t count, uint32_t flags);

}  // namespace zul
