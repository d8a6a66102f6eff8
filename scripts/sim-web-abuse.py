#!/usr/bin/env python3
"""The simulator's page server under load and abuse: memory and key times.

Starts its own pandel-sim (virtual clock, a temporary state directory, a
free port) and tries, in turn:

  payload    a client sends 2,000 commands of 9,999 binary bytes each; then
             a whole /api/trace is read page by page, and 20 event streams
             are opened and never read, then closed at once
  pipelined  8 connections each send one 16 KB write of pipelined
             GET /api/trace and read nothing; one more sends 270 pipelined
             GET /frame.png?scale=16
  hostile    6 keep-alive connections asking GET /frame.png?scale=16 in a
             loop as another site's page sends it (Sec-Fetch-Site:
             cross-site), 100 open event streams, and the page's own PNG
             asked for over and over on a seventh

For each it prints the page server's memory (the supervisor's resident set)
over its idle figure, and the key round trip (POST /api/key, answered once
the server has handled the key; median and worst of 30) while the case is
running. The bounds it checks: memory under 64 MiB over idle, keys under
50 ms. Exit status 1 when one is passed.

    scripts/sim-web-abuse.py build/plain/sim/pandel-sim
"""
import multiprocessing
import re
import socket
import statistics
import sys
import tempfile
import threading
import time

from sim_web import key_ms, request, simulator

MEMORY_BOUND_MIB = 64
KEY_BOUND_MS = 50


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


class keep_alive:
    """One connection that asks again and again, as a browser's page does."""

    def __init__(self, port, head):
        self.port, self.head, self.s, self.rest = port, head.encode(), None, b""

    def ask(self):
        if self.s is None:
            self.s = socket.create_connection(("127.0.0.1", self.port))
            self.rest = b""
        self.s.sendall(self.head)
        while b"\r\n\r\n" not in self.rest:
            part = self.s.recv(65536)
            if not part:
                self.s = None
                return
            self.rest += part
        head, self.rest = self.rest.split(b"\r\n\r\n", 1)
        length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
        while len(self.rest) < length:
            part = self.s.recv(65536)
            if not part:
                self.s = None
                return
            self.rest += part
        self.rest = self.rest[length:]


def keys(port, count=30):
    times = [key_ms(port) for _ in range(count)]
    return statistics.median(times), max(times)


def stalled(port, data):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(data)
    return s


class loop(threading.Thread):
    """Runs fn until stopped."""

    def __init__(self, fn):
        super().__init__(daemon=True)
        self.fn = fn
        self.done = threading.Event()
        self.start()

    def run(self):
        while not self.done.is_set():
            try:
                self.fn()
            except OSError:
                time.sleep(0.01)

    def stop(self):
        self.done.set()
        self.join()


class process_loop:
    """Runs fn until stopped, in a process of its own: the load does not
    take the measuring thread's turn."""

    def __init__(self, fn):
        def run():
            while True:
                try:
                    fn()
                except OSError:
                    time.sleep(0.01)
        self.proc = multiprocessing.get_context("fork").Process(target=run, daemon=True)
        self.proc.start()

    def stop(self):
        self.proc.terminate()
        self.proc.join()


def payload_flood(sim):
    client = socket.socket(socket.AF_UNIX)
    client.connect(sim.socket)
    client.settimeout(0.2)

    def read():
        try:
            client.recv(65536)
        except socket.timeout:
            pass
    reader = loop(read)
    body = bytes((i * 7 + 1) % 256 or 1 for i in range(9999))
    for _ in range(2000):
        client.sendall(b"S9999" + body)  # draws nothing: 2,000 command records
    time.sleep(2)
    # The client goes on reading its packets (a key's among them): one that
    # stops holds each key's answer for the server's 2 s settling limit.
    return client, reader


def whole_trace(port):
    after, size, start = "0", 0, time.perf_counter()
    while after:
        answer = request(port, "GET /api/trace?after=%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                               "Connection: close\r\n\r\n" % (after, port))
        size += len(answer)
        m = re.search(rb"\r\nX-Trace-Next: (\d+)\r\n", answer.split(b"\r\n\r\n")[0] + b"\r\n")
        after = m.group(1).decode() if m else ""
    return size, (time.perf_counter() - start) * 1000


def report(name, sim, idle, alone, worst_rss=None):
    rss = worst_rss if worst_rss is not None else rss_mib(sim.proc.pid)
    median, worst = keys(sim.port)
    over = rss - idle
    ok = over < MEMORY_BOUND_MIB and worst < KEY_BOUND_MS
    print("%-40s memory +%5.1f MiB over idle; key median %.2f ms (x%.1f alone), worst %.2f ms  %s"
          % (name, over, median, median / alone, worst, "ok" if ok else "OVER"))
    return ok


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    ok = True
    with tempfile.TemporaryDirectory() as work:
        sim = simulator(sys.argv[1], work)
        port = sim.port
        host = "Host: 127.0.0.1:%d\r\n" % port
        try:
            idle = rss_mib(sim.proc.pid)
            alone, _ = keys(port)
            print("idle: %.1f MiB; key median %.2f ms alone" % (idle, alone))

            client, reader = payload_flood(sim)
            ok &= report("payload: 2,000 commands of 9,999 bytes", sim, idle, alone)
            size, ms = whole_trace(port)
            print("  the whole /api/trace: %.1f MB in %.0f ms, page by page" % (size / 1e6, ms))
            tracer = process_loop(lambda: whole_trace(port))
            ok &= report("payload: keys while /api/trace is read", sim, idle, alone)
            tracer.stop()
            streams = [stalled(port, ("GET /api/events HTTP/1.1\r\n%s\r\n" % host).encode())
                       for _ in range(20)]
            time.sleep(2)
            ok &= report("payload: 20 unread event streams", sim, idle, alone)
            start = time.perf_counter()
            for s in streams:
                s.close()
            key = key_ms(port)
            print("  20 streams closed at once: the next key %.2f ms after" % key)
            ok &= key < KEY_BOUND_MS

            one = ("GET /api/trace HTTP/1.1\r\n%s\r\n" % host).encode()
            pipelined = [stalled(port, one * (16384 // len(one))) for _ in range(8)]
            png = ("GET /frame.png?scale=16 HTTP/1.1\r\n%s\r\n" % host).encode()
            pipelined.append(stalled(port, png * 270))
            time.sleep(2)
            ok &= report("pipelined: 8 x 16 KB of /api/trace", sim, idle, alone)
            start = time.perf_counter()
            state = request(port, "GET /api/state HTTP/1.1\r\n%sConnection: close\r\n\r\n" % host)
            print("  /api/state beside them: %.2f ms" % ((time.perf_counter() - start) * 1000))
            ok &= b" 200 OK" in state
            for s in pipelined:
                s.close()

            # A browser keeps up to 6 connections to a host and asks on
            # them again and again.
            cross = ("GET /frame.png?scale=16 HTTP/1.1\r\n%sSec-Fetch-Site: cross-site\r\n"
                     "Sec-Fetch-Mode: no-cors\r\n\r\n" % host)
            own = "GET /frame.png?scale=16 HTTP/1.1\r\n%s\r\n" % host
            hostile = [process_loop(keep_alive(port, cross).ask) for _ in range(6)]
            page = process_loop(keep_alive(port, own).ask)
            held = []
            for _ in range(100):
                s = socket.create_connection(("127.0.0.1", port))
                s.sendall(("GET /api/events HTTP/1.1\r\n%s\r\n" % host).encode())
                held.append(s)
            def read_streams():
                for s in held:
                    try:
                        s.recv(65536, socket.MSG_DONTWAIT)
                    except BlockingIOError:
                        pass
                time.sleep(0.05)
            drain = loop(read_streams)
            time.sleep(1)
            ok &= report("hostile: cross-site PNG loops, 100 streams", sim, idle, alone)
            for t in hostile + [page, drain]:
                t.stop()
            for s in held:
                s.close()
            reader.stop()
            client.close()
        finally:
            sim.stop()
    print("within the bounds" if ok else "a bound was passed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
