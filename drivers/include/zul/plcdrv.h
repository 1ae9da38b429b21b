/*
 * zul PLC driver plug-in interface.
 *
 * A PLC driver is a shared library that exports one C function, "PlcDrvCmd"
 * (type PlcDrvCmdFn below). The data server zul loads it once per port and
 * sends it every command through that entry point. All records are raw,
 * little-endian and without padding; their sizes are fixed and checked.
 *
 * (The command reference is completed below the record definitions.)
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
    uint32_t baudRate;         /* 16: baud rate; for Ethernet the PLC's IPv4 address */
    uint8_t  stopBits;         /* 20: 1 or 2 */
    uint8_t  masterSlaveMode;  /* 21: 1 slave (service) mode, anything else master */
    uint8_t  reserved2[14];    /* 22 */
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

/* The single entry point every driver exports as "PlcDrvCmd". */
typedef int32_t (*PlcDrvCmdFn)(const char *cmd, void *arg, void **argv);

#ifdef __cplusplus
}
#endif

#endif /* ZUL_PLCDRV_H */
