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
 * root's group). Otherwise zul prints "*ZUL*plug-in PATH refused: WHY" and
 * runs without a device. The library is opened with
 * all symbols bound at once and never closed. A library or entry point that
 * is missing makes zul run without a device: reads deliver nothing, writes
 * are taken as done.
 *
 * Commands
 * --------
 *   int32_t PlcDrvCmd(const char *cmd, void *arg, void **argv);
 *
 *   cmd        arg                       argv
 *   "Init"     ZulThiz *: store the new  [0] ComInfo *
 *              instance handle there
 *   "Destroy"  ZulThiz *: the handle     [0] ComInfo *
 *              to free (zul clears it
 *              itself afterwards)
 *   "RdOne"    the instance handle       [0] DrvRwArgs *, [1] ComInfo *, [2] UserOper *
 *   "WrOne"    the instance handle       [0] DrvRwArgs *, [1] ComInfo *, [2] UserOper *
 *   "Loop"     the instance handle       [0] ComInfo *, [1] UserOper *
 *
 * Each argument vector ends with a null pointer after the entries shown.
 *
 * "Init"    creates the driver instance (typically: open the port described
 *           by ComInfo). The result is ignored. If the handle is left null,
 *           the command that follows goes out with a null handle and the
 *           next one tries "Init" again. zul sends "Init" lazily, before the
 *           first "RdOne"/"WrOne"/"Loop", and again after a reload.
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
 *
 * Results of "RdOne" and "WrOne" (PLCDRV_*): 0 done; 1 or 3 device failure;
 * 2 time-out; any other value is passed on to zul's clients unchanged. zul retries failed reads of its real-time
 * requests and failed writes up to three sends, and raises its "timeout"
 * and "comerror" flag files after 3 time-outs / 5 failures in a row.
 *
 * Byte count: (bits per element of the width code / 8) x element count; the
 * bits by width code 0..8 are 8, 8, 16, 24, 32, 40, 48, 56, 64 (code 0 is a
 * bit register carried in one byte per bit, value 0 or 1), codes 9..15 give
 * 0 bytes. zul never sends more elements in one command than maxWordPack
 * (word registers) or maxBitPack (bit registers) of ComInfo.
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
    uint8_t  reserved2[14];    /* 22: driver settings; the Modbus plug-in's
                                  (drivers/modbus/README.md), little-endian:
                                  0-1 TCP port (0 = 502; slave: to listen on),
                                  2-3 response time-out ms (0 = 500),
                                  4-5 frame gap / byte time-out ms (0 = default),
                                  6 flags (1 FC5/FC6 for one element, 2 RS-485,
                                  4 swap the words of 32/64-bit values),
                                  7 slave mode's wait per Loop ms (0 = 5),
                                  8-11 slave mode's address offset */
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

#ifdef __cplusplus
}

/* C++ code may also name the records within zul's namespace. */
namespace zul {
using ::ComInfo;
using ::DrvRwArgs;
using ::RegRequest;
using ::UserOper;
}  /* namespace zul */
#endif

#endif /* ZUL_PLCDRV_H */
