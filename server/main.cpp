// zul: the data server of one communication port.
//   zul PROJECT SEGMENT DRIVER_DIR VOLATILE_DIR RETENTIVE_DIR
#include "arch.h"
#include "comm.h"
#include "journal.h"
#include "loglimit.h"
#include "notify.h"
#include "oper.h"
#include "priority.h"
#include "service.h"
#include "stop.h"
#include "zul.h"
#include "zulpaths.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* const kHelp =
    "usage: %s\n"
    "\n"
    "The data server of one communication port: polls the port's PLC through its\n"
    "driver plug-in and serves the panel's clients through the FIFOs and files of\n"
    "the port folder VOLATILE_DIR/com_N/ (can_N, tcp_N).\n"
    "\n"
    "  PROJECT        the compiled project file (vavov.bin)\n"
    "  SEGMENT        index of the port's communication segment in it (decimal)\n"
    "  DRIVER_DIR     folder of the plug-ins: DRIVER_DIR/Serial/drv_N.so, Ethernet/...\n"
    "  VOLATILE_DIR   lb.dat, lw.dat, srw0.dat, srb0.dat and the port folder\n"
    "  RETENTIVE_DIR  rw.dat, srw.dat, srb.dat\n"
    "\n"
    "Environment: ZUL_ROOT moves the panel's fixed paths under a folder.\n"
    "Runs until SIGTERM, SIGINT or SIGHUP. Exit status: 0 stopped by a signal,\n"
    "1 an argument or file name too long or a port folder not zul's own,\n"
    "2 no settings for the port, 3 the port folder cannot be made or locked,\n"
    "4 another zul serves the port, 255 not five arguments.\n";

// --help and --version stand alone: the five arguments are positional and
// taken as they are (a segment may be written "-1").
bool AnsweredAlone(int argc, char** argv) {
    if (argc != 2) return false;
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::printf(kHelp, zul::kZulUsage);
        return true;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("zul %s\n", PANEL_VERSION);
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (AnsweredAlone(argc, argv)) return zul::kExitStopped;
    zul::UseJournalFormat(zul::IsJournalStream(std::getenv("JOURNAL_STREAM"), STDOUT_FILENO));
    zul::ServiceNotifier notifier = zul::ServiceNotifier::FromEnvironment();

    // Outlives every thread: a stop joins them before main returns.
    zul::Zul z;
    z.paths.root = zul::RootFromEnv();
    zul::g_zul = &z;
    zul::EnableLogLimit(true);

    zul::Services services;
    // ---- the passes, service threads and watchdog the loop drives ------------
    services.slaveLoop = zul::PlcDrvLoop;
    services.slaveWait = zul::PlcDrvWaitLoop;
    services.initPriorities = zul::InitPriRange;
    services.rtPass = zul::OperRtList;
    services.fastPass = zul::OperFastList;
    services.orgPass = zul::OperOrgList;
    services.guiThread = zul::gui_service_thread;
    services.lnkThread = zul::lnk_service_thread;
    services.watchdogThread = zul::watchdog_thread;
    // --------------------------------------------------------------------------

    zul::ServiceThreads threads;
    zul::InstallStopSignals();
    const zul::StartOutcome start = zul::StartUp(z, argc, argv, services, threads);
    if (!start.run) return start.exitStatus;
    // The port folder, its FIFOs and lists are made: clients may come.
    notifier.Ready(zul::ServiceStatus(z));
    // A stop signal that came during start-up is taken here: no cycle runs.
    zul::AcceptStopSignals();
    for (uint32_t i = 0; zul::StopSignal() == 0;) {
        i = zul::RunCycle(z, i, services);
        notifier.KeepAlive();
    }
    notifier.Stopping("stopping on signal " + std::to_string(zul::StopSignal()));
    return zul::StopServer(z, threads);
}
