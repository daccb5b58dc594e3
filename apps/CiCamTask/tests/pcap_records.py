#!/usr/bin/python3
"""Reads a CAM capture file (classic pcap, link type DVB-CI) with struct and
prints its header ("header MAGIC MAJOR.MINOR LINKTYPE") and one line per
record: the DVB-CI event and the payload, in hexadecimal.  With --count it
prints the number of records only.  A record whose lengths disagree ends the
reading with status 1."""
import struct
import sys


def main(args):
    count = args[0] == "--count"
    path = args[-1]
    with open(path, "rb") as f:
        data = f.read()
    magic, major, minor, zone, accuracy, snap, link = struct.unpack_from("<IHHiIII", data, 0)
    lines = ["header %08x %d.%d %d" % (magic, major, minor, link)]
    if (zone, accuracy, snap) != (0, 0, 0):
        print("bad header fields", file=sys.stderr)
        return 1
    at, records = 24, 0
    while at < len(data):
        seconds, micros, captured, original = struct.unpack_from("<IIII", data, at)
        version, event, length = struct.unpack_from(">BBH", data, at + 16)
        if captured != original or captured != length + 4 or version != 0 or micros >= 1000000:
            print("bad record at %d" % at, file=sys.stderr)
            return 1
        payload = data[at + 20:at + 20 + length]
        if len(payload) != length:
            print("short record at %d" % at, file=sys.stderr)
            return 1
        lines.append("%02x %s" % (event, payload.hex()))
        records += 1
        at += 20 + length
    print(records if count else "\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
