/* A shared library that lacks the "PlcDrvCmd" entry point: tests use it to
 * show that zul then runs without a device. Being C, it also shows that the
 * plug-in header serves a C driver. */
#include <zul/plcdrv.h>

int SimPlcNoEntryPoint(void) { return (int)sizeof(ComInfo) + (int)sizeof(RegRequest) + (int)sizeof(DrvRwArgs); }
