// Result codes towards clients: the `result` byte of a reply (RtEntry) and
// the `nodeStatus` of an organisation node. The device results 1-3 are zul's
// own; any other nonzero value is a plug-in's result passed on unchanged.
#pragma once

#include <cstdint>
#include <string>

namespace zul {

inline constexpr int kResPending = 0;   // not served yet (a node: not read yet)
inline constexpr int kResDone = 1;
inline constexpr int kResTimeout = 2;   // the device did not answer in time
inline constexpr int kResDevFail = 3;   // device failure, or a request zul refused
// A read-change-write's set or pulse still in progress: pending too.
inline constexpr int kResInProgress = 0x10;
// zul is stopping and did not serve the request: the time-out's code, so that
// every client, old ones too, takes it as "not done, ask again later".
inline constexpr int kResStopping = kResTimeout;
// A driver's own results (0x80 + n, such as protocol exceptions), passed on
// unchanged; its description names them. zul takes other values as kResDevFail.
inline constexpr int kResDriverFirst = 0x80;
inline constexpr int kResDriverLast = 0xFF;
// No plug-in serves the port (missing, not loadable or refused): nothing was
// read or written. Clients see a failure they already know; the "comerror"
// flag file then holds the reason as text.
inline constexpr int kResNoDriver = kResDevFail;

// True while a request is not finished. A read-change-write's result carries
// flags above its low byte, which alone tells.
constexpr bool IsPending(int result) {
    const int low = result & 0xFF;
    return low == kResPending || low == kResInProgress;
}

// A result's name for people ("done", "time-out", ...); "code N" for one
// that is not zul's own (a driver's description may name it).
std::string ResultName(int result);

}  // namespace zul
