# idle_open: opens up to COUNT TCP connections to HOST:PORT in batches, each
# batch only once the relay process RELAY_PID holds its side of the previous
# ones (FDS descriptors per forwarded connection, 2 unless given: zelvane holds
# a server and a local socket, the ssh client only the local one), gives up
# opening more after OPEN_SECONDS, prints "open N" with the number held, then
# holds them idle until stdin closes.
# Usage: python3 idle_open.py HOST PORT COUNT RELAY_PID OPEN_SECONDS [FDS]
import os
import select
import socket
import sys
import time

host, port, count, relay_pid, open_seconds = (sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]),
                                              float(sys.argv[5]))
per_connection = int(sys.argv[6]) if len(sys.argv) > 6 else 2
batch = 200


def relay_fds():
    return len(os.listdir(f"/proc/{relay_pid}/fd"))


base = relay_fds()
sockets = []
deadline = time.time() + open_seconds
while len(sockets) < count and time.time() < deadline:
    for _ in range(min(batch, count - len(sockets))):
        sockets.append(socket.create_connection((host, port), timeout=10))
    while relay_fds() < base + per_connection * len(sockets) and time.time() < deadline:
        time.sleep(0.05)
time.sleep(0.5)
held = min(len(sockets), (relay_fds() - base) // per_connection)
print(f"open {held}", flush=True)
while True:
    ready, _, _ = select.select([sys.stdin], [], [], 1)
    if ready and not sys.stdin.readline():
        break
for s in sockets:
    s.close()
