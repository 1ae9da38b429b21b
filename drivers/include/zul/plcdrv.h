/*
 * zul PLC driver plug-in interface.
 *
 * A PLC driver is a shared library that exports one C function, "PlcDrvCmd"
 * (type PlcDrvCmdFn below). The data server zul loads it once per port and
 * sends it every command through that entry point. ComInfo and RegRequest
 * are raw little-endian records without padding, exactly as stored in the
 * panel's files; their sizes are fixed and checked.
 *
 * Where zul looks for the library
 * -------------------------------
 * <driver folder><sub-folder>drv_<portNo>.so, the driver folder being zul's
 * third command-line argument (a '/' at its end is dropped first):
 *
 *   masterSlaveMode  linkType 0 (serial)   linkType 2 (Ethernet)   other
 *   0 (master)       "/Serial/"            "/Ethernet/"            "/"
 *   1 (slave)        "/Service/Serial/"    "/Service/Ethernet/"    "/"
 *   other            "/"                   "/"                     "/"
 *
 * e.g. /drv/Serial/drv_1.so, /drv/Service/Ethernet/drv_0.so, and for a CAN
 * port /drv/drv_1.so: always inside the driver folder, in the driver folder
 * itself when no sub-folder applies. (Earlier versions glued "drv_N.so" onto
 * the folder's name without a separator, /drvdrv_1.so, a file beside the
 * folder; a panel that passed the folder with a '/' at its end loaded
 * /drv/drv_1.so, the name kept here.)
 *
 * The library may be a symlink to an installed plug-in, but zul runs as root
 * and loads it only when nobody but root or zul's user can change it: the
 * driver folder, the folders below it on the way to the library, the file the
 * library resolves to and that file's folder must all belong to root or zul's
 * user and be writable by no one else (a group write bit counts only for
 * root's group). Otherwise zul prints "*ZUL*plug-in PATH refused: WHY". The
 * library is opened with
 * all symbols bound at once and never closed. A library or entry point that
 * is missing, or a refused library, leaves the port without a driver: every
 * read and write answers 3 (device failure), and zul logs why once
 * ("*ZUL*no driver (...)") and writes it into the "comerror" flag file.
 *
 * Versions
 * --------
 * This header describes version PLCDRV_VERSION (2) of the interface. Version
 * 1 is "PlcDrvCmd" with the five commands "Init", "Destroy", "RdOne", "WrOne"
 * and "Loop" below, and nothing else; every version-1 driver keeps working,
 * unchanged and without being rebuilt. A driver of a later version says so
 * by exporting
 *
 *   const uint32_t PlcDrvVersion = PLCDRV_VERSION;    (PLCDRV_DECLARE_VERSION)
 *
 * A library without that symbol is a version-1 driver. zul refuses a driver
 * whose version is newer than its own (or 0), printing
 * "*ZUL*plug-in PATH refused: built for driver interface version N, this zul
 * knows versions 1 to M", and the port has no driver. Only a driver of
 * version 2 or later is sent the host context (argv[1] of "Init") and the
 * commands "Caps" and "PollFd".
 *
 * Unknown commands: a driver answers a command it does not know with
 * PLCDRV_UNKNOWN_COMMAND and touches nothing, so later versions can add
 * commands; zul takes that answer as "not offered" and carries on with its
 * defaults. (Version-1 drivers answered anything; zul never sends them a
 * command they do not know.)
 *
 * Commands
 * --------
 *   int32_t PlcDrvCmd(const char *cmd, void *arg, void **argv);
 *
 *   cmd        arg                       argv
 *   "Init"     ZulThiz *: store the new  [0] ComInfo *, [1] PlcDrvHost * (version 2;
 *              instance handle there         null from a host of version 1)
 *   "Destroy"  ZulThiz *: the handle     [0] ComInfo *
 *              to free (zul clears it
 *              itself afterwards)
 *   "RdOne"    the instance handle       [0] DrvRwArgs *, [1] ComInfo *, [2] UserOper *
 *   "WrOne"    the instance handle       [0] DrvRwArgs *, [1] ComInfo *, [2] UserOper *
 *   "Loop"     the instance handle       [0] ComInfo *, [1] UserOper *
 *   "Caps"     null                      [0] PlcDrvCaps *, [1] ComInfo *, [2] PlcDrvHost *
 *              (version 2)
 *   "PollFd"   the instance handle       [0] int32_t *: store the descriptor there
 *              (version 2)
 *
 * Each argument vector ends with a null pointer after the entries shown.
 *
 * "Init"    creates the driver instance (typically: open the port described
 *           by ComInfo). The result is ignored. If the handle is left null,
 *           the command that follows goes out with a null handle and the
 *           next one tries "Init" again. zul sends "Init" lazily, before the
 *           first "RdOne"/"WrOne"/"Loop", and again after a reload. argv[1]
 *           (version 2) is the host context, PlcDrvHost below: the port
 *           folder, the log, the named settings. A driver may keep the
 *           pointer: it stays valid and unchanged until the process ends.
 * "Destroy" frees the instance. The result is ignored. Sent when the gui
 *           client asks zul to reload the settings (new PLC address), and
 *           "Init" follows at once with the changed ComInfo; and once when
 *           zul stops on a signal (SIGTERM, SIGINT, SIGHUP), as its last
 *           command, so the driver can release the port.
 * "RdOne"   reads args->req->width elements of the request into args->buf,
 *           filling exactly args->byteCount bytes, elements in address order,
 *           each element's bytes as the panel expects them (zul converts the
 *           byte order later, by the register's settings).
 * "WrOne"   writes args->byteCount bytes from args->buf to the registers.
 * "Loop"    slave (service) mode only: zul polls nothing itself and sends
 *           "Loop" once per main-loop cycle; the driver serves its master
 *           and reaches the panel's registers through UserOper. The result
 *           is returned to zul's main loop, which does not act on it.
 * "Caps"    sent once, right after loading, before "Init": the driver fills
 *           the PlcDrvCaps that zul cleared (at most caps->size bytes, see
 *           there) and answers PLCDRV_OK. What it declares replaces zul's
 *           guesses: a slave-mode port whose driver lacks PLCDRV_CAP_SLAVE
 *           has no driver ("*ZUL*plug-in PATH refused: no slave mode");
 *           no device request is larger than the byte limits; in slave
 *           mode zul waits between two "Loop"s on the descriptor that
 *           "PollFd" names instead of sleeping blindly. Any other answer
 *           leaves zul's defaults (no limits, no flags).
 * "PollFd"  slave mode, drivers with PLCDRV_CAP_POLLFD: names a descriptor
 *           (a socket, a tty, an epoll descriptor...) that becomes readable
 *           when the next "Loop" has work; asked after every "Loop". zul
 *           polls it for reading up to comIntervals ms (never reads it). A
 *           result other than PLCDRV_OK, or a descriptor below 0: zul sleeps
 *           comIntervals as for any driver.
 *
 * Results of "RdOne" and "WrOne" (PLCDRV_*): 0 done; 1 or 3 device failure;
 * 2 time-out; PLCDRV_DRIVER_FIRST + n (0x80..0xFF, n = 0..127) a result of
 * the driver's own, such as a protocol exception, passed on to zul's clients
 * unchanged (the driver's description names them, see "Settings and
 * description"). Nothing else: zul's clients see results in one byte and
 * 0x10 is zul's own "pending", so any other value (4..0x7F, 256 and up,
 * negative values) is taken as a device failure (3), and zul logs the first
 * such value once. zul retries failed reads of its real-time requests and
 * failed writes up to three sends, and raises its "timeout" and "comerror"
 * flag files after 3 time-outs / 5 failures in a row.
 *
 * Byte count: (bits per element of the width code / 8) x element count; the
 * bits by width code 0..8 are 8, 8, 16, 24, 32, 40, 48, 56, 64 (code 0 is a
 * bit register carried in one byte per bit, value 0 or 1), codes 9..15 give
 * 0 bytes. zul never sends more elements in one command than maxWordPack
 * (word registers) or maxBitPack (bit registers) of ComInfo, nor (version 2)
 * more bytes than the driver's limits in PlcDrvCaps.
 *
 * Settings and description
 * ------------------------
 * A driver's settings come from two places. The bytes of ComInfo marked
 * reserved (14 of them in reserved2 and 22 more) reach every version, as
 * they always did. Version 2 adds named settings: a project description
 * gives them to a port in its [port.driver] table (zulproj, see its manual),
 *
 *   [[port]]
 *   portNo = 1 ...
 *   [port.driver]
 *   name = "modbus"          # the driver: selects its description
 *   tcpPort = 1502           # a setting kept in ComInfo's reserved bytes
 *   device = "/dev/ttyUSB0"  # a setting by name only
 *
 * and zulproj writes those without a place in ComInfo into a small text file
 * beside the project file, PROJECT + ".driver" (e.g. vavov.bin.driver; a
 * project without it has no named settings, and zul never needs it). zul
 * hands the port's named settings to the driver as PlcDrvHost.settings,
 * strings as written in the description ("2", "true", "10.0.0.7").
 *
 * Each driver describes its settings, its own results and its counters file
 * in a TOML file installed with it as <datadir>/zul/drivers/NAME.toml (e.g.
 * /usr/share/zul/drivers/modbus.toml, from drivers/modbus/settings.toml):
 *
 *   name = "modbus"                   # NAME, as PlcDrvCaps.name says it
 *   counters = "modbus"               # its counters file in the port folder
 *   [[setting]]
 *   name = "tcpPort"                  # letters, digits, '_'
 *   type = "uint"                     # "uint", "int", "bool", "string", "ipv4"
 *   default = 0
 *   min = 0                           # "uint" and "int": the range
 *   max = 65535
 *   bytes = [22, 2]                   # optional: ComInfo offset and size
 *                                     #   (little-endian) instead of by name
 *   help = "TCP port (0 = 502)"
 *   [[result]]
 *   code = 0x82
 *   text = "Modbus exception 2: illegal data address"
 *
 * zulproj checks a port's [port.driver] against it and its dump prints the
 * settings by name; zulctl explains results and shows the counters by it.
 * Neither tool knows any driver by name.
 *
 * Threads, locks and blocking
 * ---------------------------
 * zul holds one process-wide lock (its driver lock, recursive) for the whole
 * of every command, so commands never overlap and a driver needs no locking
 * of its own: "RdOne", "WrOne" and "Loop" come from zul's main thread, while
 * "Destroy" + "Init" of a reload come from the gui client's service thread,
 * after the command in flight has returned. Every command may block (a
 * serial exchange, a TCP time-out), but while it blocks zul's polling and a
 * waiting reload stand still, so a driver should give up after its own
 * time-out and return 2. The request, DrvRwArgs, the buffer, ComInfo and
 * UserOper belong to zul and are valid only during the call; ComInfo may be
 * read in full but not written. A driver must not keep threads that call
 * back into zul outside a command.
 */
#ifndef ZUL_PLCDRV_H
#define ZUL_PLCDRV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Communication settings of the served port: 60 bytes, exactly as stored in
 * the project file. Bytes marked reserved are not interpreted by zul and
 * reach the driver unchanged; a driver may use them for its own settings. */
typedef struct ComInfo {
    uint8_t  reserved0[4];     /*  0 */
    uint8_t  linkType;         /*  4: 0 serial ("com"), 1 CAN ("can"), 2 Ethernet ("tcp") */
    uint8_t  reserved1[3];     /*  5 */
    uint16_t portNo;           /*  8: port number */
    uint16_t serialMode;       /* 10: serial line mode 0, 1 or 2 */
    uint16_t byteOrder;        /* 12: byte order code of the PLC's multi-byte values */
    uint8_t  dataBits;         /* 14: 7 or 8 */
    uint8_t  parity;           /* 15: 0, 1 or 2 */
    uint32_t baudRate;         /* 16: baud rate; for Ethernet the PLC's IPv4 address,
                                  first octet in byte 16 (192.168.1.10: bytes
                                  16..19 = 192, 168, 1, 10), as the reload
                                  request stores it */
    uint8_t  stopBits;         /* 20: 1 or 2 */
    uint8_t  masterSlaveMode;  /* 21: 1 slave (service) mode, anything else master */
    uint8_t  reserved2[14];    /* 22: driver settings, as the driver's own
                                  description says (see "Settings and
                                  description" above) */
    uint16_t slaveNo;          /* 36: own station number in slave mode */
    uint16_t maxWordPack;      /* 38: most word registers per device request */
    uint16_t maxBitPack;       /* 40: most bit registers per device request */
    uint8_t  wordPackGap;      /* 42: packing gap for word registers, in elements */
    uint8_t  bitPackGap;       /* 43: packing gap for bit registers, in elements */
    uint8_t  comIntervals;     /* 44: pause per polling cycle, milliseconds */
    uint8_t  reserved3[15];    /* 45 */
} ComInfo;

/* reqFlags bits */
#define ZUL_REQ_NOREAD   0x00000200u /* never read from the device; reads yield zeros */
#define ZUL_REQ_BCD      0x00008000u /* the value is held in BCD */
#define ZUL_REQ_PRI_SHIFT 16         /* bits 16-23: priority code */

/* One register request: a run of `width` elements of one PLC register area,
 * starting at `addr`. 24 bytes. */
typedef struct RegRequest {
    uint32_t reqFlags;   /*  0: ZUL_REQ_* bits, priority code in bits 16-23 */
    uint16_t carried4;   /*  4: not interpreted by zul */
    uint16_t carried6;   /*  6: not interpreted by zul (0 for project registers) */
    uint16_t portNo;     /*  8: port the register belongs to */
    uint8_t  plcno;      /* 10: PLC station number */
    uint8_t  widthCode;  /* 11: low nibble bytes per element (0 = bit register),
                                high nibble bytes per address unit (0 counts as 1) */
    uint16_t regid;      /* 12: register area, driver-defined code */
    uint16_t width;      /* 14: number of elements */
    uint32_t addr;       /* 16: first address, in address units */
    uint16_t areaNo;     /* 20: further qualifier of the address space */
    uint16_t subNo;      /* 22: further qualifier */
} RegRequest;

#ifdef __cplusplus
static_assert(sizeof(ComInfo) == 60, "ComInfo is 60 bytes");
static_assert(sizeof(RegRequest) == 24, "RegRequest is 24 bytes");
#else
_Static_assert(sizeof(ComInfo) == 60, "ComInfo is 60 bytes");
_Static_assert(sizeof(RegRequest) == 24, "RegRequest is 24 bytes");
#endif

/* Results of "RdOne" and "WrOne". */
#define PLCDRV_OK       0   /* done */
#define PLCDRV_FAIL     1   /* device failure (treated as PLCDRV_DEVFAIL) */
#define PLCDRV_TIMEOUT  2   /* the device did not answer in time */
#define PLCDRV_DEVFAIL  3   /* device failure: refused, bad answer, bad address */
/* 0x80 + n (n = 0..127): the driver's own results, e.g. protocol exceptions,
 * passed on to zul's clients unchanged; anything else not listed here is a
 * device failure to zul. */
#define PLCDRV_DRIVER_FIRST 0x80
#define PLCDRV_DRIVER_LAST  0xFF
/* The answer to a command the driver does not know (any command). */
#define PLCDRV_UNKNOWN_COMMAND (-1)

/* The instance handle; what it points to is the driver's own business. */
typedef void *ZulThiz;

/* argv[0] of "RdOne" and "WrOne". 64-bit layout: 8 + 4 (+4 padding) + 8;
   32-bit (armhf): 4 + 4 + 4 = 12 bytes. */
typedef struct DrvRwArgs {
    RegRequest *req;    /* the device request: regid, addr, width, widthCode... */
    int32_t byteCount;  /* bytes to fill (RdOne) or to send (WrOne) */
    uint8_t *buf;       /* byteCount bytes */
} DrvRwArgs;

/* Results of the UserOper callbacks (note: 1, not 0, means done). */
#define ZUL_LOCAL_DONE  1
#define ZUL_LOCAL_RANGE 3   /* address range beyond the register file's limit,
                               count over 65535, or the file cannot be used */

/*
 * Reads or writes `count` of the panel's own registers from `addr`.
 * name: "LB" bits (one byte per bit), "LW" 16-bit words, "RW" retentive
 *       16-bit words, "SRW" system words; any other name means "LW".
 * buf:  count bytes for "LB", 2 x count bytes for the word kinds, in host
 *       order (words are stored as they come, without conversion).
 * flags: bit 0 marks the values as BCD (carried, not converted here).
 * Address limits: "RW" addr + count <= 799999, the others < 2097152.
 * Callable only from within a command, on the thread that sent it (zul's
 * driver lock is held then); they block on the register files' record
 * locks at most, briefly. Returns ZUL_LOCAL_DONE or ZUL_LOCAL_RANGE.
 */
typedef int32_t (*ZulLocalOperFn)(const char *name, uint32_t addr, uint32_t count, void *buf, uint32_t flags);

/* The callback table (argv[2] of "RdOne"/"WrOne", argv[1] of "Loop"):
 * two entries and a null entry that ends it, like an array of pointers. */
typedef struct UserOper {
    ZulLocalOperFn LocalOperRead;
    ZulLocalOperFn LocalOperWrite;
    void *end;                      /* always null */
} UserOper;

/* The single entry point every driver exports as "PlcDrvCmd". */
typedef int32_t (*PlcDrvCmdFn)(const char *cmd, void *arg, void **argv);

#ifdef __cplusplus
static_assert(sizeof(UserOper) == 3 * sizeof(void *), "UserOper is a table of three pointers");
#else
_Static_assert(sizeof(UserOper) == 3 * sizeof(void *), "UserOper is a table of three pointers");
#endif

/* ---- version 2 ---------------------------------------------------------- */

/* The interface version of this header. */
#define PLCDRV_VERSION 2u

/* Exported by a driver of version 2 or later (see "Versions" above): write
 * "PLCDRV_DECLARE_VERSION;" once, at file scope, in one of its sources. */
#ifdef __cplusplus
#define PLCDRV_DECLARE_VERSION \
    extern "C" __attribute__((visibility("default"))) const uint32_t PlcDrvVersion = PLCDRV_VERSION
#else
#define PLCDRV_DECLARE_VERSION \
    __attribute__((visibility("default"))) const uint32_t PlcDrvVersion = PLCDRV_VERSION
#endif

/* Log levels of PlcDrvHost.log, as syslog numbers them. */
#define PLCDRV_LOG_ERROR   3
#define PLCDRV_LOG_WARNING 4
#define PLCDRV_LOG_NOTICE  5
#define PLCDRV_LOG_INFO    6
#define PLCDRV_LOG_DEBUG   7   /* dropped unless zul runs with ZUL_DRIVER_DEBUG=1 */

/* How PlcDrvHost.openFile opens a file of the port folder. */
#define PLCDRV_OPEN_READ   0u  /* an existing file, read only */
#define PLCDRV_OPEN_WRITE  1u  /* an existing file, read and write */
#define PLCDRV_OPEN_CREATE 2u  /* read and write; made if missing (exclusively,
                                  mode 0660, the clients' group) */

/* One named setting of the port ([port.driver] of the project description). */
typedef struct PlcDrvSetting {
    const char *name;
    const char *value;   /* as written: "2", "true", "10.0.0.7", "text" */
} PlcDrvSetting;

/*
 * The host context: argv[1] of "Init" (and argv[2] of "Caps"). Read `size`
 * before any later field: a field lies beyond `size` when the host is older
 * than the header the driver was built with. Everything here belongs to zul
 * and lives until the process ends.
 */
typedef struct PlcDrvHost {
    uint32_t size;       /* sizeof(PlcDrvHost) of the host */
    uint32_t version;    /* the host's PLCDRV_VERSION */
    /* The port folder (V/com_N/, V/tcp_N/...), shared with zul's clients.
     * portDirFd is a descriptor of the folder (-1 before zul opened it, in
     * "Caps"), never to be closed; portDir its path, for messages. */
    int32_t portDirFd;
    const char *portDir;
    /* Opens the file `name` of the port folder: one name, no '/', not
     * starting with '.', none of zul's own files (org, data, index, the FIFOs,
     * the flag files, "driver"); never through a symlink at the name; only a
     * regular file of zul's user (or root). `how`: PLCDRV_OPEN_*. Returns a
     * descriptor (close-on-exec; the driver closes it) or -errno: -ELOOP a
     * symlink, -EINVAL a refused name or another kind of file, -EPERM a file
     * of another user. */
    int32_t (*openFile)(void *host, const char *name, uint32_t how);
    /* Replaces the file `name` (the same rules) with `size` bytes at once: a
     * reader sees the old or the new contents whole (written beside it,
     * renamed over it). 0 or -errno. For counters files. */
    int32_t (*replaceFile)(void *host, const char *name, const void *data, uint32_t size);
    /* One line of the driver to zul's log (standard output, the journal),
     * printed as "*ZUL*drv LEVEL: TEXT" through zul's rate limit: a format
     * that repeats is printed a few times per 10 s, then counted. `format` is
     * printf's; pass a literal (the limit counts per format). */
    void (*log)(void *host, int32_t level, const char *format, ...) __attribute__((format(printf, 3, 4)));
    /* The port's named settings, settingCount of them. */
    uint32_t settingCount;
    const PlcDrvSetting *settings;
    void *host;          /* the first argument of the functions above */
} PlcDrvHost;

/* The value of the named setting `name`, or null. */
static inline const char *PlcDrvSettingValue(const PlcDrvHost *h, const char *name)
{
    uint32_t i;
    const char *a, *b;
    if (!h || !name || h->size < sizeof(PlcDrvHost)) return 0;
    for (i = 0; i < h->settingCount; ++i) {
        for (a = h->settings[i].name, b = name; *a && *a == *b; ++a, ++b) {}
        if (*a == *b) return h->settings[i].value;
    }
    return 0;
}

/* Capability flags (PlcDrvCaps.flags). */
#define PLCDRV_CAP_SLAVE  0x1u  /* serves slave (service) mode through "Loop" */
#define PLCDRV_CAP_POLLFD 0x2u  /* answers "PollFd" in slave mode */

/* The largest device request of one register area (RegRequest.regid), in
 * bytes of DrvRwArgs.byteCount; 0: no limit of its own. */
typedef struct PlcDrvAreaLimit {
    uint16_t regid;
    uint16_t unused;
    uint32_t maxReadBytes;
    uint32_t maxWriteBytes;
} PlcDrvAreaLimit;

/* What a driver declares in "Caps". zul clears it and sets `size`; a driver
 * fills no field that ends beyond `size` (a host older than its header). */
typedef struct PlcDrvCaps {
    uint32_t size;             /* set by zul: sizeof(PlcDrvCaps) of the host */
    uint32_t flags;            /* PLCDRV_CAP_* */
    const char *name;          /* the driver's name: its description is
                                  <datadir>/zul/drivers/NAME.toml; null: none.
                                  Static storage. */
    uint32_t maxReadBytes;     /* every area not listed below; 0: no limit */
    uint32_t maxWriteBytes;
    uint32_t areaCount;
    const PlcDrvAreaLimit *areas;   /* areaCount entries, static storage */
} PlcDrvCaps;

#ifdef __cplusplus
}

/* C++ code may also name the records within zul's namespace. */
namespace zul {
using ::ComInfo;
using ::DrvRwArgs;
using ::PlcDrvCaps;
using ::PlcDrvHost;
using ::RegRequest;
using ::UserOper;
}  /* namespace zul */
#endif

#endif /* ZUL_PLCDRV_H */
