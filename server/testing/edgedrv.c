/*
 * A small driver of the current plug-in interface, written in C against the
 * public header alone, for the driver host's tests. Built as libedgedrv.so
 * and, with EDGEDRV_VERSION set to a version this zul does not know yet, as
 * libedgedrv_future.so. Everything it does is steered by the port's named
 * settings (PlcDrvHost.settings):
 *
 *   result=N     "RdOne" and "WrOne" answer N instead of working
 *   slave=1      declares slave mode (PLCDRV_CAP_SLAVE)
 *   pollfd=1     declares PLCDRV_CAP_POLLFD; "PollFd" names a pipe that is
 *                readable from "Init" on
 *   maxRead=N    default read limit in bytes (area 7: 4 bytes read, 2 write)
 *   name=TEXT    its name in "Caps" (default "edgedrv")
 *
 * "RdOne" fills byte i with (addr + i) & 0xff; every "RdOne"/"WrOne" logs a
 * line through the host and replaces the port folder's file "edgedrv" with
 * "commands=N largest=BYTES settings=N host=VERSION".
 */
#include <zul/plcdrv.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifdef EDGEDRV_VERSION
__attribute__((visibility("default"))) const uint32_t PlcDrvVersion = EDGEDRV_VERSION;
#else
PLCDRV_DECLARE_VERSION;
#endif

static const PlcDrvHost *g_host;
static unsigned g_commands;
static int32_t g_largest;
static int g_pipe[2] = {-1, -1};

static const PlcDrvAreaLimit kAreas[] = {{7, 0, 4, 2}};

static long Setting(const PlcDrvHost *h, const char *name, long otherwise)
{
    const char *v = PlcDrvSettingValue(h, name);
    return v ? strtol(v, 0, 0) : otherwise;
}

static int32_t Caps(void **argv)
{
    PlcDrvCaps *caps = (PlcDrvCaps *)argv[0];
    const PlcDrvHost *h = (const PlcDrvHost *)argv[2];
    const char *name = PlcDrvSettingValue(h, "name");
    if (!caps || caps->size < sizeof(PlcDrvCaps)) return PLCDRV_DEVFAIL;
    caps->flags = (Setting(h, "slave", 0) ? PLCDRV_CAP_SLAVE : 0u) | (Setting(h, "pollfd", 0) ? PLCDRV_CAP_POLLFD : 0u);
    caps->name = name ? name : "edgedrv";
    caps->maxReadBytes = (uint32_t)Setting(h, "maxRead", 0);
    caps->areaCount = 1;
    caps->areas = kAreas;
    return PLCDRV_OK;
}

static int32_t Init(void *arg, void **argv)
{
    static int instance;
    g_host = argv[1];
    g_commands = 0;   /* the counters are the instance's */
    g_largest = 0;
    if (g_host && g_host->size >= sizeof(PlcDrvHost))
        g_host->log(g_host->host, PLCDRV_LOG_INFO, "edgedrv: init with %u settings", (unsigned)g_host->settingCount);
    if (g_host && Setting(g_host, "pollfd", 0) && g_pipe[0] < 0 && pipe(g_pipe) == 0)
        (void)!write(g_pipe[1], "x", 1);
    *(ZulThiz *)arg = &instance;
    return PLCDRV_OK;
}

static int32_t ReadWrite(void **argv, int write)
{
    const DrvRwArgs *a = (const DrvRwArgs *)argv[0];
    char text[128];
    int32_t i;
    ++g_commands;
    if (a->byteCount > g_largest) g_largest = a->byteCount;
    if (g_host) {
        g_host->log(g_host->host, PLCDRV_LOG_WARNING, "edgedrv: %s of %d bytes", write ? "write" : "read",
                    (int)a->byteCount);
        snprintf(text, sizeof text, "commands=%u largest=%d settings=%u host=%u\n", g_commands, (int)g_largest,
                 (unsigned)g_host->settingCount, (unsigned)g_host->version);
        g_host->replaceFile(g_host->host, "edgedrv", text, (uint32_t)strlen(text));
        if (PlcDrvSettingValue(g_host, "result")) return (int32_t)Setting(g_host, "result", 0);
    }
    if (!write)
        for (i = 0; i < a->byteCount; ++i) a->buf[i] = (uint8_t)(a->req->addr + (uint32_t)i);
    return PLCDRV_OK;
}

__attribute__((visibility("default"))) int32_t PlcDrvCmd(const char *cmd, void *arg, void **argv)
{
    if (!cmd) return PLCDRV_UNKNOWN_COMMAND;
    if (strcmp(cmd, "Caps") == 0) return Caps(argv);
    if (strcmp(cmd, "Init") == 0) return Init(arg, argv);
    if (strcmp(cmd, "Destroy") == 0) return PLCDRV_OK;
    if (strcmp(cmd, "RdOne") == 0) return ReadWrite(argv, 0);
    if (strcmp(cmd, "WrOne") == 0) return ReadWrite(argv, 1);
    if (strcmp(cmd, "Loop") == 0) return PLCDRV_OK;
    if (strcmp(cmd, "PollFd") == 0 && g_pipe[0] >= 0) {
        *(int32_t *)argv[0] = g_pipe[0];
        return PLCDRV_OK;
    }
    return PLCDRV_UNKNOWN_COMMAND;
}
