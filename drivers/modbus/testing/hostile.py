#!/usr/bin/python3
"""A Modbus device that misbehaves, for the master's tests.

On TCP 127.0.0.1:PORT (--tcp PORT) or a serial line (--rtu DEVICE) it answers
FC3 (read holding registers): register N holds N. Unit 1 is always answered
well; requests for unit 2 get the misbehaviour of --mode:

  drip       the right reply, one byte every --drip-ms
  wrong-unit a reply as unit 7 holding 0x0BAD
  extra      the right reply followed at once by an unasked frame for the
             next transaction, unit 1, holding 0x0BAD
  len0, len65535, longer, proto1
             a reply holding 0x0BAD whose MBAP length is 0, 65535, ten more
             than the frame, or whose protocol id is 1
  reset      half of a reply, then a reset of the connection
  flood      300 frames for other transactions holding 0x0BAD, then the right reply
  chatter    (any unit) besides the right replies, an unasked frame for
             transaction 0xFFFF holding 0x0BAD every 2 ms
  blast      (any unit) nothing but bytes, as fast as the link takes them
  other      (RTU) a reply from unit 3 holding 0x0BAD, nothing from unit 2
  other-then-own
             (RTU) a reply from unit 3 holding 0x0BAD, then the right reply

Prints "ready" once it serves; ends by itself after --limit seconds.
"""
import argparse
import os
import socket
import struct
import sys
import termios
import threading
import time
import tty

BAD = 0x0BAD


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return struct.pack("<H", crc)


def pdu(addr, count, value=None):
    words = [value if value is not None else (addr + i) & 0xFFFF for i in range(count)]
    return bytes([3, 2 * count]) + b"".join(struct.pack(">H", w) for w in words)


def mbap(tid, unit, body, length=None, proto=0):
    return struct.pack(">HHHB", tid, proto, len(body) + 1 if length is None else length, unit) + body


class Tcp:
    def __init__(self, args):
        self.args = args

    def replies(self, tid, unit, addr, count):
        """(bytes, pause after each byte or None) to send, or the string 'reset'."""
        good = mbap(tid, unit, pdu(addr, count))
        if unit != 2:
            return [good]
        mode = self.args.mode
        bad = pdu(addr, count, BAD)
        if mode == "drip":
            return [bytes([b]) for b in good]
        if mode == "wrong-unit":
            return [mbap(tid, 7, bad)]
        if mode == "extra":
            return [good + mbap((tid + 1) & 0xFFFF, 1, bad)]
        if mode == "len0":
            return [mbap(tid, unit, bad, length=0)]
        if mode == "len65535":
            return [mbap(tid, unit, bad, length=65535)]
        if mode == "longer":
            return [mbap(tid, unit, bad, length=len(bad) + 11)]
        if mode == "proto1":
            return [mbap(tid, unit, bad, proto=1)]
        if mode == "flood":
            stray = b"".join(mbap((tid + 1 + i) & 0xFFFF, unit, bad) for i in range(300))
            return [stray + good]
        if mode == "reset":
            return ["reset", good[: len(good) // 2]]
        return [good]

    def chatter(self, conn, lock, stop):
        stray = mbap(0xFFFF, 1, pdu(10, 1, BAD))
        while not stop.is_set():
            with lock:
                conn.sendall(stray)
            time.sleep(0.002)

    def serve(self, conn):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.args.mode == "blast":
            junk = bytes(range(256)) * 64
            while True:
                conn.sendall(junk)
        lock, stop = threading.Lock(), threading.Event()
        if self.args.mode == "chatter":
            threading.Thread(target=self.guarded_chatter, args=(conn, lock, stop), daemon=True).start()
        try:
            self.answer(conn, lock)
        finally:
            stop.set()

    def guarded_chatter(self, conn, lock, stop):
        try:
            self.chatter(conn, lock, stop)
        except OSError:
            pass

    def answer(self, conn, lock):
        buf = b""
        while True:
            data = conn.recv(4096)
            if not data:
                return
            buf += data
            while len(buf) >= 12:
                tid, _, length, unit = struct.unpack(">HHHB", buf[:7])
                frame, buf = buf[: 6 + length], buf[6 + length:]
                _, addr, count = struct.unpack(">BHH", frame[7:12])
                parts = self.replies(tid, unit, addr, count)
                if parts[0] == "reset":
                    conn.sendall(parts[1])
                    time.sleep(0.05)
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    conn.close()
                    return
                for i, part in enumerate(parts):
                    if i:
                        time.sleep(self.args.drip_ms / 1000.0)
                    with lock:
                        conn.sendall(part)

    def run(self):
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", self.args.tcp))
        listener.listen(16)
        print("ready", flush=True)
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=self.guarded, args=(conn,), daemon=True).start()

    def guarded(self, conn):
        try:
            self.serve(conn)
        except OSError:
            pass
        finally:
            conn.close()


class Rtu:
    def __init__(self, args):
        self.args = args

    def run(self):
        fd = os.open(self.args.rtu, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        termios.tcflush(fd, termios.TCIOFLUSH)
        print("ready", flush=True)
        buf = b""
        while True:
            buf += os.read(fd, 256)
            while len(buf) >= 8:
                frame, buf = buf[:8], buf[8:]
                if crc16(frame[:6]) != frame[6:]:
                    buf = b""  # out of step: start afresh with the next request
                    break
                unit, _, addr, count = struct.unpack(">BBHH", frame[:6])
                self.answer(fd, unit, addr, count)

    def answer(self, fd, unit, addr, count):
        def frame(u, body):
            return bytes([u]) + body + crc16(bytes([u]) + body)

        good = frame(unit, pdu(addr, count))
        if unit != 2:
            os.write(fd, good)
            return
        mode = self.args.mode
        if mode == "drip":
            for b in good:
                os.write(fd, bytes([b]))
                time.sleep(self.args.drip_ms / 1000.0)
        elif mode in ("other", "other-then-own"):
            os.write(fd, frame(3, pdu(addr, count, BAD)))
            if mode == "other-then-own":
                time.sleep(0.01)
                os.write(fd, good)
        else:
            os.write(fd, good)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tcp", type=int)
    parser.add_argument("--rtu")
    parser.add_argument("--mode", default="good")
    parser.add_argument("--drip-ms", type=int, default=300)
    parser.add_argument("--limit", type=float, default=60)
    args = parser.parse_args()
    # Never outlive a test that forgot to stop it.
    threading.Timer(args.limit, lambda: os._exit(0)).start()
    (Rtu(args) if args.rtu else Tcp(args)).run()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
