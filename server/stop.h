// Orderly end of zul on SIGTERM, SIGINT or SIGHUP: the one place where the
// process stops on purpose (a unit restart, Ctrl-C, a closed terminal).
//
// The first signal only sets a flag; the main loop looks at it between cycles,
// so the record being written is finished and every file stays whole. A second
// signal ends the process at once by that signal's default action.
#pragma once

#include "zul.h"

namespace zul {

// Installs the handlers and blocks the three signals in the calling thread;
// threads started afterwards inherit the block, so only the thread that calls
// AcceptStopSignals (the main loop's) ever runs the handler.
void InstallStopSignals();
void AcceptStopSignals();

// The signal that asked zul to stop, 0 while none came.
int StopSignal();

// Ends the server after the main loop's last cycle: asks the service threads
// and the watchdog to end and joins them (each first finishes the message or
// record it is on, puts a fresh FIFO in its FIFO's place, then takes the
// messages in the old one until no client has it open: log-ons and log-offs
// are carried out, one-shot requests answered with kResStopping),
// answers every one-shot request still queued with kResStopping, stores the
// log-ons, then destroys the driver instance with the list files' mutex held,
// so that no list write can begin any more. The FIFOs and every file stay for
// the next start. Returns the process's exit status (0).
int StopServer(Zul& z, ServiceThreads& threads);

}  // namespace zul
