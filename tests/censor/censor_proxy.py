#!/usr/bin/env python3
"""The censor's inspection step: a transparent TCP proxy in the router's network
namespace. nftables redirects the flows it inspects here; each is connected on
to its original destination, and both directions pass through unchanged unless
the first bytes of either one show an SSH banner, in which case both sides get
a reset. On standard output: "flow A -> B" as each flow starts, "reset A -> B"
when one is cut for its banner (a side that goes away is closed without a word).

    censor_proxy.py PORT
"""
import socket
import struct
import sys
import threading

SO_ORIGINAL_DST = 80
# How far into each direction the censor looks.
INSPECTED_BYTES = 4096
BANNER = b"SSH-"


def original_destination(conn):
    raw = conn.getsockopt(socket.SOL_IP, SO_ORIGINAL_DST, 16)
    port, packed = struct.unpack_from("!2xH4s", raw)
    return socket.inet_ntoa(packed), port


def reset(sock):
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()
    except OSError:
        pass


class Flow:
    def __init__(self, client, server, name):
        self.client, self.server, self.name = client, server, name
        self.lock = threading.Lock()
        self.ended = False

    def cut(self, banner_seen):
        """Resets both sides; only a cut for a banner is the censor's "reset"."""
        with self.lock:
            if self.ended:
                return
            self.ended = True
        if banner_seen:
            print("reset " + self.name, flush=True)
        reset(self.client)
        reset(self.server)

    def carry(self, source, target):
        seen = b""
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    target.shutdown(socket.SHUT_WR)
                    return
                if len(seen) < INSPECTED_BYTES:
                    seen += data[: INSPECTED_BYTES - len(seen)]
                    if BANNER in seen:
                        self.cut(banner_seen=True)
                        return
                target.sendall(data)
        except OSError:
            # A side that went away (a client killed at the end of a case).
            self.cut(banner_seen=False)


def serve(client):
    try:
        host, port = original_destination(client)
        peer = client.getpeername()
        name = "%s:%d -> %s:%d" % (peer[0], peer[1], host, port)
        server = socket.create_connection((host, port), timeout=10)
        server.settimeout(None)
    except OSError:
        reset(client)
        return
    flow = Flow(client, server, name)
    print("flow " + name, flush=True)
    up = threading.Thread(target=flow.carry, args=(client, server), daemon=True)
    up.start()
    flow.carry(server, client)
    up.join()
    client.close()
    server.close()


def main():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("0.0.0.0", int(sys.argv[1])))
    listener.listen(64)
    print("listening", flush=True)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client,), daemon=True).start()


if __name__ == "__main__":
    main()
