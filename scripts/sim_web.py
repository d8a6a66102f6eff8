"""What the page server's measuring scripts share: a pandel-sim of their
own (virtual clock, a temporary state directory, a free port), an HTTP
exchange on a new connection, and a timed key press."""
import os
import re
import socket
import subprocess
import sys
import threading
import time


def request(port, head, timeout=30):
    """Sends head on a new connection and reads until the server closes."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(head.encode())
    answer = b""
    while True:
        part = s.recv(65536)
        if not part:
            break
        answer += part
    s.close()
    return answer


def key_ms(port):
    """One key POST, answered once the server has handled the key: its
    round trip in milliseconds."""
    start = time.perf_counter()
    answer = request(port, "POST /api/key?code=83 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                           "X-Pandel-Client: 1\r\nConnection: close\r\n\r\n" % port)
    took = (time.perf_counter() - start) * 1000
    if b" 200 OK" not in answer:
        sys.exit("unexpected key answer: %r" % answer[:200])
    return took


class simulator:
    """pandel-sim on work/state and the socket work/p.0, started and its
    page's port read from what it prints."""

    def __init__(self, binary, work):
        self.work = work
        self.socket = os.path.join(work, "p.0")
        self.proc = subprocess.Popen(
            [binary, "--virtual-clock", "--state", os.path.join(work, "state"),
             "--socket", self.socket, "--port", "0"],
            stdout=subprocess.PIPE, text=True)
        self.port = None
        for line in self.proc.stdout:
            m = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
            if m:
                self.port = int(m.group(1))
                break
        if self.port is None:
            sys.exit("pandel-sim did not start")
        threading.Thread(target=self.proc.stdout.read, daemon=True).start()
        time.sleep(0.5)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
