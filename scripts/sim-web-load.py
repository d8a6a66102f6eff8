#!/usr/bin/env python3
"""How the simulator's page server answers a key with many pages open.

Starts its own pandel-sim (virtual clock, a temporary state directory, a
free port), then times key POSTs, each on a new connection and answered
once the server has handled the key: first alone, then with 100 event
streams (pages) and 64 half-sent requests held open. Prints the medians
and their ratio; the ratio is what holds from one machine to another.

    scripts/sim-web-load.py build/plain/sim/pandel-sim
"""
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def post_key(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"POST /api/key?code=83 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
              b"X-Pandel-Client: 1\r\nConnection: close\r\n\r\n" % port)
    answer = b""
    while True:
        part = s.recv(4096)
        if not part:
            break
        answer += part
    s.close()
    if b" 200 OK" not in answer:
        sys.exit("unexpected answer: %r" % answer[:200])


def median_ms(port, count=50):
    times = []
    for _ in range(count):
        start = time.perf_counter()
        post_key(port)
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1000


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with tempfile.TemporaryDirectory() as work:
        sim = subprocess.Popen(
            [sys.argv[1], "--virtual-clock", "--state", os.path.join(work, "state"),
             "--socket", os.path.join(work, "p.0"), "--port", "0"],
            stdout=subprocess.PIPE, text=True)
        try:
            port = None
            for line in sim.stdout:
                m = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
                if m:
                    port = int(m.group(1))
                    break
            if port is None:
                sys.exit("pandel-sim did not start")
            time.sleep(0.5)
            alone = median_ms(port)
            held = []
            for _ in range(100):
                s = socket.create_connection(("127.0.0.1", port))
                s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
                held.append(s)
            for _ in range(64):
                s = socket.create_connection(("127.0.0.1", port))
                s.sendall(b"GET / HT")
                held.append(s)
            time.sleep(0.3)
            loaded = median_ms(port)
            print("key POST, median of 50: %.2f ms alone, %.2f ms with 100 event streams and "
                  "64 half-sent requests open (ratio %.1f)" % (alone, loaded, loaded / alone))
            for s in held:
                s.close()
        finally:
            sim.terminate()
            sim.wait(10)


if __name__ == "__main__":
    main()
