#!/usr/bin/env python3
"""Reads a tcpdump capture (pcap, Ethernet) and prints what a censor on that
link could read off it: one line "dst ADDRESS" for every destination address of
a TCP packet, and "sni NAME" for the server name of every TLS ClientHello.

    capture_summary.py FILE
"""
import struct
import sys


def server_name(hello):
    """The SNI host name in a TLS record that starts a ClientHello, or None."""
    if len(hello) < 43 or hello[0] != 0x16 or hello[5] != 0x01:
        return None
    at = 9 + 2 + 32  # record and handshake headers, version, random
    at += 1 + hello[at]  # session id
    at += 2 + struct.unpack_from("!H", hello, at)[0]  # cipher suites
    at += 1 + hello[at]  # compression methods
    end = at + 2 + struct.unpack_from("!H", hello, at)[0]
    at += 2
    while at + 4 <= min(end, len(hello)):
        kind, size = struct.unpack_from("!HH", hello, at)
        if kind == 0:
            name_size = struct.unpack_from("!H", hello, at + 7)[0]
            return hello[at + 9 : at + 9 + name_size].decode("ascii", "replace")
        at += 4 + size
    return None


def main(path):
    data = open(path, "rb").read()
    at = 24
    seen = set()
    while at + 16 <= len(data):
        length = struct.unpack_from("<I", data, at + 8)[0]
        frame = data[at + 16 : at + 16 + length]
        at += 16 + length
        if len(frame) < 34 or frame[12:14] != b"\x08\x00":
            continue
        ip = frame[14:]
        header = (ip[0] & 0x0F) * 4
        if ip[9] != 6:
            continue
        seen.add("dst " + ".".join(str(b) for b in ip[16:20]))
        tcp = ip[header:]
        payload = tcp[(tcp[12] >> 4) * 4 :]
        try:
            name = server_name(payload)
        except (IndexError, struct.error):
            name = None
        if name is not None:
            seen.add("sni " + name)
    for line in sorted(seen):
        print(line)


if __name__ == "__main__":
    main(sys.argv[1])
