# idle_open: opens COUNT TCP connections to HOST:PORT, says "open COUNT" on
# stdout, then holds them idle until stdin closes or the time limit passes.
import socket
import sys
import time

host, port, count, limit = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
sockets = []
for i in range(count):
    s = socket.create_connection((host, port), timeout=10)
    sockets.append(s)
    if i % 500 == 499:
        time.sleep(0.05)  # lets the relay keep up with its handshakes
print(f"open {len(sockets)}", flush=True)
deadline = time.time() + limit
import select
while time.time() < deadline:
    ready, _, _ = select.select([sys.stdin], [], [], 0.5)
    if ready and not sys.stdin.readline():
        break
for s in sockets:
    s.close()
