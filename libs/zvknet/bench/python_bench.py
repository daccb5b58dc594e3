#!/usr/bin/python3
"""The same calls as zvknet_bench, made by Python's xmlrpc.client.

Usage: python_bench.py URL INSERTS TABLE_READS
Prints one line per kind of call: name, calls/s, p50 ms, p99 ms.
"""
import sys
import time
import xmlrpc.client


def report(name, times):
    times = sorted(times)
    total = sum(times)
    p50 = times[len(times) // 2] * 1000.0
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))] * 1000.0
    print("%-28s %10.1f calls/s  p50 %8.3f ms  p99 %8.3f ms" %
          (name, len(times) / total if total else 0.0, p50, p99))


def main():
    url, inserts, reads = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    s = xmlrpc.client.ServerProxy(url, allow_none=True)
    times = []
    for i in range(inserts):
        t0 = time.perf_counter()
        code, _ = s.ExecQuery("ConfDB", "bench",
                              "INSERT INTO bench(name, value) VALUES('py%d', %d)" % (i, i))
        times.append(time.perf_counter() - t0)
        if code != 0:
            print("ExecQuery failed: %d" % code)
            return 1
    report("python ExecQuery INSERT", times)
    times = []
    for _ in range(reads):
        t0 = time.perf_counter()
        code, rows = s.GetTable("ConfDB", "SELECT * FROM bench WHERE id <= 1000")
        times.append(time.perf_counter() - t0)
        if code != 0 or len(rows) != 1001:
            print("GetTable failed: %d, %d rows" % (code, len(rows)))
            return 1
    report("python GetTable 1000 rows", times)
    return 0


if __name__ == "__main__":
    sys.exit(main())
