// Result codes towards clients: the `result` byte of a reply (RtEntry) and
// the `nodeStatus` of an organisation node. The device results 1-3 are zul's
// own; any other nonzero value is a plug-in's result passed on unchanged.
#pragma once

#include <cstdint>

namespace zul {

inline constexpr int kResPending = 0;   // not served yet (a node: not read yet)
inline constexpr int kResDone = 1;
inline constexpr int kResTimeout = 2;   // the device did not answer in time
inline constexpr int kResDevFail = 3;   // device failure, or a request zul refused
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

}  // namespace zul
