// The data server's time helpers: they read zul's clock (Zul::Now, which tests
// replace) and its start time; the arithmetic itself is ElapsedMs (arch.h).
#pragma once

#include "zul_state.h"

#include <cstdint>

namespace zul {

int GetCurrentTime(const Zul& z, TimeVal& out);
int32_t GetTimePassed(const Zul& z, TimeVal then);
int32_t GetMsFormStart(const Zul& z);
// Logs the "wrong" line when the stamp lies in the future; returns the value unchanged.
int32_t NodeTimePassed(const Zul& z, uint32_t sec, uint32_t usec);

}  // namespace zul
