# delay_relay_check: checks the benchmarks' delaying relay before its figures
# are used. Starts RELAY_BIN between a client and a server of its own on ADDR
# and checks that every byte arrives unchanged and in order in both directions,
# that a half-close travels through (the client stops sending and still
# receives everything), and that a round trip takes twice the one-way delay and
# a new connection's first exchange four times (its TCP handshake included).
# Usage: python3 delay_relay_check.py RELAY_BIN ADDR DELAY_MS
import hashlib
import os
import socket
import subprocess
import sys
import threading
import time

relay_bin, addr, delay_ms = sys.argv[1], sys.argv[2], float(sys.argv[3])
slack = 1.5  # times allowed for timers and wake-ups firing late on a busy shared machine

server = socket.create_server((addr, 0))
target_port = server.getsockname()[1]
probe = socket.create_server((addr, 0))
relay_port = probe.getsockname()[1]
probe.close()
relay = subprocess.Popen([relay_bin, addr, str(relay_port), addr, str(target_port), str(delay_ms)])
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def read_all(sock):
    parts = []
    while chunk := sock.recv(1 << 16):
        parts.append(chunk)
    return b"".join(parts)


def serve():
    # First connection: read to the end, answer with the digest and a payload.
    conn, _ = server.accept()
    got = read_all(conn)
    conn.sendall(hashlib.sha256(got).digest() + reply)
    conn.close()
    # Second connection: echo single bytes.
    conn, _ = server.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    while b := conn.recv(1):
        conn.sendall(b)
    conn.close()


upload = os.urandom(4 << 20)
reply = os.urandom(3 << 20)
threading.Thread(target=serve, daemon=True).start()
times = []
try:
    for _ in range(100):  # until the relay listens (its port can no longer be bound)
        try:
            socket.create_server((addr, relay_port)).close()
            time.sleep(0.05)
        except OSError:
            break
    client = socket.create_connection((addr, relay_port))
    offset, size = 0, 1
    while offset < len(upload):  # writes of every size from 1 byte to 64 KiB
        client.sendall(upload[offset:offset + size])
        offset += size
        size = size * 3 % 65521 + 1
    client.shutdown(socket.SHUT_WR)
    back = read_all(client)
    client.close()
    check(back[:32] == hashlib.sha256(upload).digest(), "upload arrived changed or incomplete")
    check(back[32:] == reply, f"reply after the half-close: {len(back) - 32} of {len(reply)} bytes or changed")

    client = socket.create_connection((addr, relay_port))
    client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    for _ in range(3):
        t0 = time.monotonic()
        client.sendall(b"x")
        check(client.recv(1) == b"x", "echo lost")
        times.append((time.monotonic() - t0) * 1000)
    client.close()
    check(4 * delay_ms <= times[0] < 4 * delay_ms * slack + 15, f"first exchange {times[0]:.1f} ms, expected {4 * delay_ms:.0f}")
    for t in times[1:]:
        check(2 * delay_ms <= t < 2 * delay_ms * slack + 15, f"round trip {t:.1f} ms, expected {2 * delay_ms:.0f}")
finally:
    relay.terminate()
    relay.wait()

if failures:
    print("delay_relay check FAILED: " + "; ".join(failures))
    sys.exit(1)
print(f"delay_relay check: ok (delay {delay_ms:g} ms; 4 MiB up, half-close, 3 MiB down unchanged; "
      f"first exchange {times[0]:.1f} ms, round trips {', '.join(f'{t:.1f}' for t in times[1:])} ms)")
