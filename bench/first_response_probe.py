#!/usr/bin/env python3
"""Times a SOCKS5 proxy command from its start to its first proxied answer.

usage: first_response_probe.py --socks-port P --origin-port O [--log FILE]
                               [--timeout S] -- COMMAND ARGS...

Starts COMMAND (its output to --log) and, every millisecond, tries one request
through 127.0.0.1:P: a SOCKS5 CONNECT to 127.0.0.1:O, then "GET /small.bin".
Prints one line and leaves COMMAND running:
  pid=<COMMAND's pid> ready_ms=<ms until the first HTTP 200, or NA>
then closes its standard output and stays until COMMAND ends, so that COMMAND
keeps its parent (a helper that loses its parent takes its client for gone).
Exits 1 when COMMAND ends or the time-out passes first. Talks to 127.0.0.1 only.
"""
import argparse
import os
import socket
import struct
import subprocess
import sys
import time


def read_exactly(connection, count):
    data = b""
    while len(data) < count:
        chunk = connection.recv(count - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def proxied_get_succeeds(socks_port, origin_port):
    with socket.create_connection(("127.0.0.1", socks_port), timeout=2) as connection:
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        connection.sendall(b"\x05\x01\x00")
        if read_exactly(connection, 2) != b"\x05\x00":
            return False
        connection.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", origin_port))
        reply = read_exactly(connection, 10)
        if reply[1] != 0:
            return False
        connection.sendall(b"GET /small.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        status = b""
        while b"\r\n" not in status:
            chunk = connection.recv(1024)
            if not chunk:
                break
            status += chunk
        return status.split(b" ")[1:2] == [b"200"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--socks-port", type=int, required=True)
    parser.add_argument("--origin-port", type=int, required=True)
    parser.add_argument("--log", default="/dev/null")
    parser.add_argument("--timeout", type=float, default=30.0)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    options = parser.parse_args()
    command = options.command[1:] if options.command[:1] == ["--"] else options.command
    if not command:
        parser.error("no command")
    with open(options.log, "ab") as log:
        started = time.perf_counter()
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    deadline = started + options.timeout
    while time.perf_counter() < deadline:
        if process.poll() is not None:
            print(f"pid={process.pid} ready_ms=NA ended={process.returncode}")
            return 1
        try:
            if proxied_get_succeeds(options.socks_port, options.origin_port):
                print(f"pid={process.pid} ready_ms={(time.perf_counter() - started) * 1000:.1f}", flush=True)
                os.close(sys.stdout.fileno())
                process.wait()
                return 0
        except (OSError, ConnectionError):
            pass
        time.sleep(0.001)
    print(f"pid={process.pid} ready_ms=NA timed_out=1")
    return 1


if __name__ == "__main__":
    sys.exit(main())
