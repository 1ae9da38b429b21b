// zul: the data server of one communication port.
//   zul PROJECT SEGMENT DRIVER_DIR VOLATILE_DIR RETENTIVE_DIR
#include "arch.h"
#include "comm.h"
#include "loglimit.h"
#include "oper.h"
#include "priority.h"
#include "service.h"
#include "stop.h"
#include "zul.h"
#include "zulpaths.h"

int main(int argc, char** argv) {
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
    // A stop signal that came during start-up is taken here: no cycle runs.
    zul::AcceptStopSignals();
    for (uint32_t i = 0; zul::StopSignal() == 0;) i = zul::RunCycle(z, i, services);
    return zul::StopServer(z, threads);
}
