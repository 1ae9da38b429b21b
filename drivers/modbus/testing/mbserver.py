#!/usr/bin/python3
"""A Modbus server standing in for a PLC in the plug-in's tests and demo.

pymodbus on TCP 127.0.0.1:PORT (--tcp PORT) or on a serial line (--rtu DEVICE,
RTU framing). Units given by --units each have their own registers; a request
for any other unit is not answered. Unit 0 is a broadcast. Addresses count from
0 (zero_mode). Every table holds 4000 entries; at the start:

  coils              0
  discrete inputs    1 where the address is a multiple of 3
  input registers    (7 * address + 1) mod 65536
  holding registers  the address

--slow ADDR:MS delays the answer to a read of holding register ADDR by MS
milliseconds (the whole server stands still meanwhile). Prints "ready" once it
serves.
"""
import argparse
import asyncio
import logging
import sys
import time

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusSerialServer, ModbusTcpServer
from pymodbus.transaction import ModbusRtuFramer, ModbusSocketFramer

SIZE = 4000


class SlowBlock(ModbusSequentialDataBlock):
    """Holding registers whose read of one address answers late."""

    def __init__(self, values, slow):
        super().__init__(0, values)
        self.slow = slow

    def getValues(self, address, count=1):
        if self.slow and address <= self.slow[0] < address + count:
            time.sleep(self.slow[1] / 1000.0)
        return super().getValues(address, count)


def unit_context(slow):
    return ModbusSlaveContext(
        co=ModbusSequentialDataBlock(0, [0] * SIZE),
        di=ModbusSequentialDataBlock(0, [1 if a % 3 == 0 else 0 for a in range(SIZE)]),
        ir=ModbusSequentialDataBlock(0, [(7 * a + 1) % 65536 for a in range(SIZE)]),
        hr=SlowBlock(list(range(SIZE)), slow),
        zero_mode=True,
    )


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tcp", type=int)
    parser.add_argument("--rtu")
    parser.add_argument("--baud", type=int, default=9600)
    parser.add_argument("--units", default="1")
    parser.add_argument("--slow")
    args = parser.parse_args()
    slow = tuple(int(x) for x in args.slow.split(":")) if args.slow else None
    units = {int(u): unit_context(slow) for u in args.units.split(",")}
    context = ModbusServerContext(slaves=units, single=False)
    common = dict(ignore_missing_slaves=True, broadcast_enable=True)
    if args.rtu:
        server = ModbusSerialServer(context, ModbusRtuFramer, port=args.rtu, baudrate=args.baud, **common)
        await server.start()
    else:
        server = ModbusTcpServer(context, ModbusSocketFramer, None, ("127.0.0.1", args.tcp),
                                 allow_reuse_address=True, **common)
        asyncio.create_task(server.serve_forever())
        await server.serving
    print("ready", flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    logging.basicConfig(level=logging.CRITICAL)
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
