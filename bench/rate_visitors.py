# rate_visitors: new visitors at a fixed rate, each its own TCP connection with
# one request (Connection: close), started on a schedule whether or not the
# earlier ones are done. Prints how many were served, at what rate, and the
# time to first byte of the served ones (median, p99), with the failures.
# Usage: python3 rate_visitors.py HOST PORT PER_SECOND SECONDS
import asyncio
import sys
import time

host, port, rate, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
request = b"GET / HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n"


async def visit(results):
    start = time.monotonic()
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port), 5)
        writer.write(request)
        first = await asyncio.wait_for(reader.read(1), 5)
        if not first:
            raise ConnectionError("closed before the first byte")
        ttfb = time.monotonic() - start
        await asyncio.wait_for(reader.read(), 5)
        writer.close()
        results.append(ttfb)
    except (OSError, asyncio.TimeoutError, ConnectionError):
        results.append(None)


async def main():
    results = []
    tasks = []
    begin = time.monotonic()
    total = int(rate * seconds)
    for i in range(total):
        due = begin + i / rate
        delay = due - time.monotonic()
        if delay > 0:
            await asyncio.sleep(delay)
        tasks.append(asyncio.ensure_future(visit(results)))
    offered_for = time.monotonic() - begin
    await asyncio.gather(*tasks)
    took = time.monotonic() - begin
    served = sorted(r for r in results if r is not None)
    failed = len(results) - len(served)
    if served:
        median = served[len(served) // 2] * 1000
        p99 = served[min(len(served) - 1, int(len(served) * 0.99))] * 1000
    else:
        median = p99 = float("nan")
    print(f"offered {total} in {offered_for:.1f} s, served {len(served)} ({len(served) / took:.0f}/s over {took:.1f} s),"
          f" failed {failed}; ttfb median {median:.1f} ms, p99 {p99:.1f} ms")


asyncio.run(main())
