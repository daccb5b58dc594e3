#!/usr/bin/python3
"""The calls of zvknet_bench made by Python's xmlrpc.client, on command.

Usage: python_bench.py URL
Reads one command a line from standard input and answers one line with the
milliseconds of each call, separated by blanks ("fail <why>" on a failure):
  exec N FIRST   N ExecQuery single-row INSERTs into bench, ids from FIRST
  table N ROWS   N GetTable of the first ROWS rows of bench
Every call has a time-out of 10 s.
"""
import sys
import time
import xmlrpc.client


class Transport(xmlrpc.client.Transport):
    def make_connection(self, host):
        conn = super().make_connection(host)
        conn.timeout = 10
        return conn


def main():
    s = xmlrpc.client.ServerProxy(sys.argv[1], transport=Transport(), allow_none=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        times = []
        try:
            if words[0] == "exec":
                n, first = int(words[1]), int(words[2])
                for i in range(first, first + n):
                    t0 = time.perf_counter()
                    code, _ = s.ExecQuery("ConfDB", "bench",
                                          "INSERT INTO bench(name, value) VALUES('py%d', %d)" % (i, i))
                    times.append(time.perf_counter() - t0)
                    if code != 0:
                        raise RuntimeError("ExecQuery code %d" % code)
            elif words[0] == "table":
                n, rows = int(words[1]), int(words[2])
                for _ in range(n):
                    t0 = time.perf_counter()
                    code, got = s.GetTable("ConfDB", "SELECT * FROM bench WHERE id <= %d" % rows)
                    times.append(time.perf_counter() - t0)
                    if code != 0 or len(got) != rows + 1:
                        raise RuntimeError("GetTable code %d, %d rows" % (code, len(got)))
            else:
                raise RuntimeError("unknown command " + words[0])
            print(" ".join("%.4f" % (t * 1000.0) for t in times), flush=True)
        except Exception as e:  # the bench reads the failure and stops
            print("fail %s" % e, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
