// zul: the data server of one communication port.
//   zul PROJECT SEGMENT DRIVER_DIR VOLATILE_DIR RETENTIVE_DIR
#include "arch.h"
#include "comm.h"
#include "loglimit.h"
#include "oper.h"
#include "priority.h"
#include "service.h"
#include "zul.h"

int main(int argc, char** argv) {
    // Lives until the process ends: the service threads use it to the last.
    zul::Zul z;
    z.paths.root = zul::RootFromEnv();
    zul::g_zul = &z;
    zul::EnableLogLimit(true);

    zul::Services services;
    // ---- the passes, service threads and watchdog the loop drives ------------
    services.slaveLoop = zul::PlcDrvLoop;
    services.initPriorities = zul::InitPriRange;
    services.rtPass = zul::OperRtList;
    services.fastPass = zul::OperFastList;
    services.orgPass = zul::OperOrgList;
    services.guiThread = zul::gui_service_thread;
    services.lnkThread = zul::lnk_service_thread;
    services.watchdogThread = zul::watchdog_thread;
    // --------------------------------------------------------------------------

    zul::ServiceThreads threads;
    const zul::StartOutcome start = zul::StartUp(z, argc, argv, services, threads);
    if (!start.run) return start.exitStatus;
    for (uint32_t i = 0;;) i = zul::RunCycle(z, i, services);
}
