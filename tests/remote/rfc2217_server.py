#!/usr/bin/python3
"""An RFC 2217 server for the tests: pyserial's PortManager in front of a pseudo-terminal.

    rfc2217_server.py DEVICE [PORT]

Listens on 127.0.0.1:PORT (0, the default: a free port), prints "PORT <n>" on standard output
once it listens, serves one client at a time and runs until it is killed.
"""
import socket
import sys
import threading
import termios
import time

import serial
import serial.rfc2217


class TPtySerial(serial.Serial):
    """A pseudo-terminal has no modem lines and no break: the ioctls for them fail there, and
    PortManager would die on the first DTR or modem-state poll. Outputs are remembered, inputs
    read as fixed values (CTS and DSR on, RI and CD off)."""

    def _reconfigure_port(self, *args, **kwargs):
        # A pty refuses some settings (CS6 and CS7 here): PortManager catches only ValueError,
        # puts the old value back and answers with it, as a server does for a setting it lacks.
        try:
            super()._reconfigure_port(*args, **kwargs)
        except termios.error as error:
            raise ValueError(str(error)) from error

    def _update_dtr_state(self):
        pass

    def _update_rts_state(self):
        pass

    def _update_break_state(self):
        try:
            super()._update_break_state()
        except (OSError, serial.SerialException):
            pass

    @property
    def cts(self):
        return True

    @property
    def dsr(self):
        return True

    @property
    def ri(self):
        return False

    @property
    def cd(self):
        return False


class TConnection:
    """What PortManager writes through: the client's socket, shared by two threads."""

    def __init__(self, client):
        self.client = client
        self.lock = threading.Lock()

    def write(self, data):
        with self.lock:
            self.client.sendall(data)


def serve(port, client):
    connection = TConnection(client)
    manager = serial.rfc2217.PortManager(port, connection)
    alive = threading.Event()
    alive.set()

    def device_to_client():
        while alive.is_set():
            try:
                data = port.read(port.in_waiting or 1)
                if data:
                    connection.write(b"".join(manager.escape(data)))
            except (OSError, serial.SerialException):
                break
        alive.clear()

    def modem_poller():
        while alive.is_set():
            time.sleep(1)
            try:
                manager.check_modem_lines()
            except OSError:
                break

    threads = [threading.Thread(target=device_to_client, daemon=True),
               threading.Thread(target=modem_poller, daemon=True)]
    for thread in threads:
        thread.start()
    try:
        while alive.is_set():
            data = client.recv(4096)
            if not data:
                break
            port.write(b"".join(manager.filter(data)))
    except (OSError, serial.SerialException):
        pass
    alive.clear()
    for thread in threads:
        thread.join()


def main():
    device = sys.argv[1]
    listen_port = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    port = TPtySerial(device, 115200, timeout=0.1)
    settings = port.get_settings()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", listen_port))
    listener.listen(1)
    print("PORT", listener.getsockname()[1], flush=True)
    while True:
        client, _ = listener.accept()
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            serve(port, client)
        finally:
            client.close()
            # The next client starts from the settings the server started with; with the pty
            # gone there is nothing to set, and the next client sees the device fail.
            try:
                port.apply_settings(settings)
            except (OSError, ValueError, serial.SerialException):
                pass


if __name__ == "__main__":
    main()
