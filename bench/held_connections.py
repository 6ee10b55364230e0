#!/usr/bin/env python3
"""Opens many proxied connections at once and holds them.

usage: held_connections.py --socks-port P --origin-port O [--count N]
                           [--hold S] [--timeout S]

Opens COUNT connections through the SOCKS5 proxy on 127.0.0.1:P to the origin
on 127.0.0.1:O, all at the same time; on each it fetches /small.bin with
keep-alive and keeps the connection open. Once every connection has its answer
(or failed) it prints one line
  held=<connections that got a 200> failed=<the others> open_ms=<time to open>
then holds them for HOLD seconds (the caller measures meanwhile) and closes
them. Exits 1 when any failed. Talks to 127.0.0.1 only.
"""
import argparse
import asyncio
import resource
import socket
import struct
import sys
import time

REQUEST = b"GET /small.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


async def open_one(socks_port, origin_port, timeout):
    """Returns the open connection's writer once /small.bin has come, or None."""
    writer = None
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", socks_port), timeout)
        writer.write(b"\x05\x01\x00")
        if await asyncio.wait_for(reader.readexactly(2), timeout) != b"\x05\x00":
            raise ConnectionError("no SOCKS5 greeting")
        writer.write(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", origin_port))
        if (await asyncio.wait_for(reader.readexactly(10), timeout))[1] != 0:
            raise ConnectionError("SOCKS5 CONNECT refused")
        writer.write(REQUEST)
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout)
        if head.split(b" ")[1:2] != [b"200"]:
            raise ConnectionError("no 200")
        length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n")
                      if line.lower().startswith(b"content-length:"))
        await asyncio.wait_for(reader.readexactly(length), timeout)
        return writer
    except (OSError, ConnectionError, asyncio.TimeoutError, asyncio.IncompleteReadError, StopIteration):
        if writer is not None:
            writer.close()
        return None


async def run(options):
    started = time.perf_counter()
    writers = await asyncio.gather(*(open_one(options.socks_port, options.origin_port, options.timeout)
                                     for _ in range(options.count)))
    held = [writer for writer in writers if writer is not None]
    failed = options.count - len(held)
    print(f"held={len(held)} failed={failed} open_ms={(time.perf_counter() - started) * 1000:.0f}",
          flush=True)
    await asyncio.sleep(options.hold)
    for writer in held:
        writer.close()
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--socks-port", type=int, required=True)
    parser.add_argument("--origin-port", type=int, required=True)
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--hold", type=float, default=3.0)
    parser.add_argument("--timeout", type=float, default=30.0)
    options = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = options.count + 64
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
    return asyncio.run(run(options))


if __name__ == "__main__":
    sys.exit(main())
