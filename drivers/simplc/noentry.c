/* A shared library that lacks the "PlcDrvCmd" entry point: tests use it to
 * show that zul then runs without a device. */
int SimPlcNoEntryPoint(void) { return 0; }
