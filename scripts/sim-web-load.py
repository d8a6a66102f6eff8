#!/usr/bin/env python3
"""How the simulator's page server answers a key with many pages open.

Starts its own pandel-sim (virtual clock, a temporary state directory, a
free port), then times key POSTs, each on a new connection and answered
once the server has handled the key: first alone, then with 100 event
streams (pages) and 64 half-sent requests held open. Prints the medians
and their ratio; the ratio is what holds from one machine to another.

    scripts/sim-web-load.py build/plain/sim/pandel-sim
"""
import socket
import statistics
import sys
import tempfile
import time

from sim_web import key_ms, simulator


def median_ms(port, count=50):
    times = []
    for _ in range(count):
        times.append(key_ms(port))
    return statistics.median(times)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with tempfile.TemporaryDirectory() as work:
        sim = simulator(sys.argv[1], work)
        port = sim.port
        try:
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
            sim.stop()


if __name__ == "__main__":
    main()
