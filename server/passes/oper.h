// The three polling passes of the main loop and the watchdog.
//
// Real-time pass: the one-shot writes, read-change-writes and reads queued by
// the clients. Fast pass: the logged-on registers, round robin, one packed
// read per call. Organisation pass: every node once after start-up, one packed
// read per call, until it has swept to the end of the list.
#pragma once

#include "zul_state.h"

#include <cstdint>
#include <span>

namespace zul {

void OperRtList(Zul& z);
void OperFastList(Zul& z);
void OperOrgList(Zul& z);

// Stores a packed read into every node it covers, walking from the anchor
// node: status = low byte of `result`, values (only when result is 1) and a
// time stamp (`stamp`, or a fresh time per node when null). `data` holds what
// the device delivered for `packed`. The writes are held back with those of
// the walks that follow within kRefreshWriteSpacing (keptfile.h).
void RefreshPackedNodes(Zul& z, uint32_t anchorOffset, const RegRequest& packed, int result,
                        std::span<const uint8_t> data, const TimeVal* stamp);

// True when `offset` can be the position of an organisation node.
bool IsNodeOffset(int64_t offset);

// Counts in the SRW register file every 10 s, as long as the process runs
// (or until RequestServiceStop).
void watchdog_thread(Zul& z);
// Has the watchdog thread write the refresh walks' held writes within a few
// milliseconds unless the main loop does so first (a walk left some held).
void WakeHeldRefreshWriter(Zul& z);
// One tick of the watchdog: writes `counter` at word GlobeWatchDogAddr.
bool WriteWatchdog(Zul& z, const std::string& srwFile, uint32_t counter);

// Ends the service and watchdog threads (tests).
void RequestServiceStop(Zul& z);

}  // namespace zul
