// zulmqtt's bridge: keeps the tags' registers logged on at a running zul,
// publishes their values on change, and turns `set` messages into one-shot
// writes. One poll thread reads the data file; libmosquitto's thread talks to
// the broker; one writer thread carries out the writes in arrival order.
#pragma once

#include "config.h"

#include <atomic>
#include <memory>
#include <string>

namespace zulmqtt {

class Bridge {
public:
    explicit Bridge(BridgeConfig config);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Sets up the broker connection (it is made, and remade, in the background).
    bool Start(std::string& error);
    // Polls until `stop` is set, then publishes "offline", carries out the
    // writes already received, disconnects and logs every register off.
    void Run(const std::atomic<bool>& stop);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zulmqtt
