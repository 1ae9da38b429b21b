// A set of registers kept logged on at a running zul, for any client that
// follows live values (zulctl watch, the MQTT bridge, a web console).
//
// Each register gets a request number (FILENO) of its own, leased for the
// Watch's life (FilenoLease), so that every log-off names the number of its
// log-on and no other client takes it meanwhile. A Watch keeps its own write
// end of zul's FIFO open: it tells when zul stops reading (the values turn
// stale) and when another reader opens it (zul restarted: the log-ons are
// renewed). Values and statuses come from the organisation and data files in
// a few large locked reads per round, however many registers there are.
//
// One thread drives a Watch: Poll() once per round, from the same thread
// that calls Add(), reads values and, at the end, Close().
#pragma once

#include "zulclient.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zulctl {

// One watched register as last read.
struct WatchedValue {
    RegRequest reg{};           // the register as added (priority bits included)
    uint16_t fileno = 0;        // its leased request number; 0 until zul's folder was there
    bool loggedOn = false;      // its log-on went to the zul now reading the FIFO
    uint32_t node = 0;          // its organisation node's offset; 0 while unknown
    bool have = false;          // raw, status and stampMs hold a reading
    std::vector<uint8_t> raw;   // the register's bytes as zul stores them (GetRegBuffLen bytes)
    uint8_t status = 0;         // the node's result (<zul/results.h>: ResultName)
    uint64_t stampMs = 0;       // when zul last stored it, in ms since the epoch
    bool stale = false;         // zul went away and has not refreshed the node since
};

class Watch {
public:
    struct Options {
        Client::Fifo fifo = Client::Fifo::gui;   // the FIFO the log-ons go through
        // Where the search for free request numbers starts; 0: spread by process id.
        uint16_t firstFileno = 0;
        // Events worth a line in a log (zul there or gone, renewals, refused log-ons); none when empty.
        std::function<void(const std::string&)> log;
    };
    // Called from Poll() for each register whose value, status or staleness changed.
    using Changed = std::function<void(size_t index, const WatchedValue& value)>;

    // Counts, for tests and diagnostics.
    struct Stats {
        uint64_t polls = 0;         // Poll() rounds
        uint64_t lockedReads = 0;   // locked reads of the organisation and data files
        uint64_t renewals = 0;      // times every log-on was sent again (zul came or came back)
    };

    // dataDir: the port's data folder (as for Client).
    explicit Watch(std::string dataDir);
    Watch(std::string dataDir, Options options);
    // Logs every register off (Close).
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // Adds a register; its index. The same request added again (every field
    // alike) gets the index it already has: it is logged on once.
    // A register added after the first Poll is logged on by the next one.
    size_t Add(const RegRequest& reg);
    // Replaces the change callback.
    void OnChange(Changed callback);

    // One round: (re)connects to zul and logs on what is not logged on,
    // notices a restart and renews, looks up nodes still unknown, reads every
    // known node and value, and calls the change callback. The indexes that
    // changed, in index order.
    std::vector<size_t> Poll();
    // Logs every register off that zul still counts, and gives up the FIFO.
    // Poll() afterwards logs them on again.
    void Close();

    size_t size() const;
    const WatchedValue& at(size_t index) const;
    // True while a zul reads the FIFO and the log-ons were sent to it.
    bool zulUp() const;
    // The last failure (zul not there, no request numbers, a refused log-on); empty when none.
    const std::string& lastError() const;
    const Stats& stats() const;
    // The client it sends through (its port files, its node look-ups).
    const Client& client() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zulctl
