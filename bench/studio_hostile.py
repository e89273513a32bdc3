"""Hostile clients of the Studio, for bench/studio_hostile.sh. Loopback only;
every loop is bounded in count and time.

  studio_hostile.py flood PORT idle|trickle COUNT SECONDS
      holds COUNT connections that send nothing (idle) or a request head one
      byte a second (trickle), reopening those the Studio closes; prints
      "ready" once all are open, ends after SECONDS.
  studio_hostile.py peak PID PORT ORIGIN TOKEN CASE
      sends one crafted request of CASE (ranges, head, refused, nesting,
      framing) while sampling the Studio's memory every 5 ms; prints the
      peak growth of PSS and anonymous memory in KiB over the idle level.
"""
import socket
import sys
import threading
import time


def dial(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(True)
    s.connect(("127.0.0.1", port))
    s.setblocking(False)
    return s


def flood(port, mode, count, seconds):
    head = b"POST /ping HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: 2\r\n\r\n{}" % port
    conns = []
    for _ in range(count):
        conns.append([dial(port), 0])
    print("ready", flush=True)
    end = time.monotonic() + seconds
    reopened = 0
    while time.monotonic() < end:
        for c in conns:
            try:
                if c[0].recv(4096) == b"":
                    raise ConnectionError
            except BlockingIOError:
                pass
            except OSError:
                c[0].close()
                c[0], c[1] = dial(port), 0
                reopened += 1
                continue
            if mode == "trickle" and c[1] < len(head):
                try:
                    c[0].send(head[c[1]:c[1] + 1])
                    c[1] += 1
                except OSError:
                    pass
        time.sleep(1)
    print("reopened %d" % reopened, flush=True)


def memory(pid):
    pss = anon = 0
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Pss:"):
                pss = int(line.split()[1])
            elif line.startswith("Anonymous:"):
                anon = int(line.split()[1])
    return pss, anon


def send_and_read(port, data, timeout=10.0):
    s = dial(port)
    s.setblocking(True)
    s.settimeout(timeout)
    sender = threading.Thread(target=lambda: _send_quietly(s, data))
    sender.start()
    got = b""
    try:
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            got += piece
            if len(got) > 1 << 30:
                break
    except OSError:
        pass
    sender.join()
    s.close()
    return got


def _send_quietly(s, data):
    try:
        s.sendall(data)
    except OSError:
        pass


def peak(pid, port, origin, token, case):
    host = origin[len("http://"):]
    auth = "Origin: %s\r\nX-Mossvale: %s\r\n" % (origin, token)

    def head(method, path, extra="", authorised=True):
        return ("%s %s HTTP/1.1\r\nHost: %s\r\n%s%sConnection: close\r\n\r\n" %
                (method, path, host, auth if authorised else "", extra)).encode()

    if case == "ranges":
        ranges = "bytes=0-" + ",0-1300" * 399
        requests = [head("GET", "/ui/meadow.png", "Range: %s\r\n" % ranges, False)] * 8
    elif case == "head":
        requests = [head("GET", "/", "X-Filler: %s\r\n" % ("a" * (8 << 20)), False)]
    elif case == "refused":
        body = b"x" * (60 << 20)
        requests = [head("POST", "/save", "Content-Length: %d\r\n" % len(body), False) + body] * 8
    elif case == "nesting":
        body = b"[" * (4 << 20)
        requests = [head("POST", "/save", "Content-Length: %d\r\n" % len(body)) + body]
    elif case == "framing":
        te = "Transfer-Encoding: chunked\r\n"
        requests = [
            head("POST", "/ping", "Content-Length: -5\r\n") + b"{}",
            head("POST", "/ping", "Content-Length: 18446744073709551617\r\n") + b"{}",
            head("POST", "/ping", "Content-Length: 2\r\nContent-Length: 3\r\n") + b"{} ",
            head("POST", "/ping", "Transfer-Encoding: gzip, chunked\r\n") + b"0\r\n\r\n",
            head("POST", "/ping", te) + b"-5\r\n{}\r\n0\r\n\r\n",
        ]
    else:
        raise SystemExit("unknown case " + case)

    base = memory(pid)
    top = list(base)
    done = threading.Event()

    def sample():
        while not done.is_set():
            p, a = memory(pid)
            top[0], top[1] = max(top[0], p), max(top[1], a)
            time.sleep(0.005)

    sampler = threading.Thread(target=sample)
    sampler.start()
    started = time.monotonic()
    clients = [threading.Thread(target=send_and_read, args=(port, r)) for r in requests]
    for c in clients:
        c.start()
    for c in clients:
        c.join()
    elapsed = time.monotonic() - started
    time.sleep(0.2)
    done.set()
    sampler.join()
    print("%s: %d request(s) in %.2f s, peak growth pss_kib=%d anon_kib=%d" %
          (case, len(requests), elapsed, top[0] - base[0], top[1] - base[1]), flush=True)


def main():
    if sys.argv[1] == "flood":
        flood(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), float(sys.argv[5]))
    elif sys.argv[1] == "peak":
        peak(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6])


if __name__ == "__main__":
    main()
