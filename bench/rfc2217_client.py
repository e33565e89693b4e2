#!/usr/bin/python3
"""pyserial's RFC 2217 client moving COUNT bytes of the 0..255 stream through URL and back:
written on a thread, read and compared on the main one. Prints MBPS=... on standard error;
exits 0 when every byte came back right, 1 when not, 2 when the port did not open.

usage: rfc2217_client.py URL COUNT
"""
import sys
import threading
import time

import serial

BLOCK = 4096
STALL = 10  # seconds without a byte before the transfer counts as lost


def main():
    url, count = sys.argv[1], int(sys.argv[2])
    try:
        port = serial.serial_for_url(url, baudrate=115200, timeout=STALL)
    except Exception as error:  # pyserial raises several kinds; every one means no port
        print("open failed: %s: %s" % (type(error).__name__, error), file=sys.stderr)
        return 2
    pattern = bytes(range(256)) * (BLOCK // 256 + 1)
    expected = bytes(range(256)) * (max(65536, BLOCK) // 256 + 1)
    failed = []

    def send():
        sent = 0
        try:
            while sent < count:
                n = min(BLOCK, count - sent)
                port.write(pattern[:n])
                sent += n
        except Exception as error:
            failed.append("write: %s" % error)

    start = time.monotonic()
    writer = threading.Thread(target=send, daemon=True)
    writer.start()
    got = 0
    while got < count and not failed:
        data = port.read(min(65536, count - got))
        if not data:
            failed.append("nothing for %d s after %d bytes" % (STALL, got))
            break
        phase = got % 256
        if data != expected[phase:phase + len(data)]:
            failed.append("wrong data within bytes %d..%d" % (got, got + len(data)))
            break
        got += len(data)
    seconds = time.monotonic() - start
    writer.join(STALL)
    port.close()
    if failed:
        print(failed[0], file=sys.stderr)
        return 1
    print("MBPS=%.4f" % (count / seconds / 1e6), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
