# ready_probe: starts a command that publishes a local HTTP port and prints the
# milliseconds from starting it to the first response byte a visitor gets
# through the public port, found with a tight loop of connects (1 ms apart).
# Then stops the command (SIGTERM) and waits for it.
#   python3 ready_probe.py HOST PORT LIMIT_SECONDS -- COMMAND...
# PORT is a number, or "log:FILE" for a tunnel server log that names the port
# as "tunnel open on public port N" (only lines written after the start count).
# Prints "fail" when nothing answered within LIMIT_SECONDS.
import re
import signal
import socket
import subprocess
import sys
import time

host, port_spec, limit = sys.argv[1], sys.argv[2], float(sys.argv[3])
command = sys.argv[sys.argv.index("--") + 1:]
log_path = port_spec[4:] if port_spec.startswith("log:") else None
log_offset = 0
if log_path:
    with open(log_path, "rb") as f:
        log_offset = f.seek(0, 2)


def public_port():
    if not log_path:
        return int(port_spec)
    with open(log_path, "rb") as f:
        f.seek(log_offset)
        found = re.findall(rb"tunnel open on public port (\d+)", f.read())
    return int(found[-1]) if found else None


def first_byte(port):
    try:
        with socket.create_connection((host, port), timeout=1) as s:
            s.sendall(b"GET / HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n")
            return len(s.recv(1)) == 1
    except OSError:
        return False


start = time.monotonic()
proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
result = "fail"
while time.monotonic() - start < limit and proc.poll() is None:
    port = public_port()
    if port and first_byte(port):
        result = f"{(time.monotonic() - start) * 1000:.1f}"
        break
    time.sleep(0.001)
proc.send_signal(signal.SIGTERM)
try:
    proc.wait(5)
except subprocess.TimeoutExpired:
    proc.kill()
    proc.wait()
print(result)
