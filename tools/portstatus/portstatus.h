// A running port's status as one JSON object, for monitoring: the flags and
// why, queued requests, zul's own counters (passes, device results, queue
// depths: its stats file), node results overall and per station, the serving
// zul's pid and uptime (from its port lock), the watchdog counter and the
// driver's counters. `zulctl status --json` prints it; `zulmqtt` publishes it
// in its metrics.
#pragma once

#include "drvdesc.h"
#include "zulclient.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <istream>
#include <optional>
#include <string>

namespace zulctl {

// Where the watchdog counter is: the SRW register file and the port's segment.
struct WatchdogAt {
    std::string srwFile;
    uint16_t segment = 0;
};

// The description of the driver that zul published in the port folder, if it
// can be read.
std::optional<zuldrv::DriverDesc> PortDriver(const std::string& dataDir);

// "key=value" words of a driver's counters file (a value may be "quoted");
// numbers stay numbers.
nlohmann::ordered_json CounterWords(std::istream& in);

nlohmann::ordered_json PortStatusJson(const Client& client, const std::optional<zuldrv::DriverDesc>& driver,
                                      const std::optional<WatchdogAt>& watchdog);

}  // namespace zulctl
