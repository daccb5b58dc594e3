#!/usr/bin/python3
"""Reads a file in PHP's serialize() format (arrays, objects, texts,
integers) and prints one line per object of the top array: its property
values but the last (key), joined by "|".  With --names it prints the
property names instead (NUL bytes shown as \\0).  Exits 1 on a malformed
file or one with bytes left over."""

import os
import sys


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def expect(self, text):
        if self.data[self.pos:self.pos + len(text)] != text:
            raise ValueError("expected %r at %d" % (text, self.pos))
        self.pos += len(text)

    def until(self, stop):
        end = self.data.index(stop, self.pos)
        text = self.data[self.pos:end]
        self.pos = end + len(stop)
        return text

    def value(self):
        kind = self.data[self.pos:self.pos + 2]
        self.pos += 2
        if kind == b"i:":
            return int(self.until(b";"))
        if kind == b"s:":
            n = int(self.until(b":"))
            self.expect(b'"')
            text = self.data[self.pos:self.pos + n]
            self.pos += n
            self.expect(b'";')
            return text.decode("utf-8")
        if kind == b"a:":
            n = int(self.until(b":"))
            self.expect(b"{")
            items = []
            for _ in range(n):
                items.append((self.value(), self.value()))
            self.expect(b"}")
            return items
        if kind == b"O:":
            n = int(self.until(b":"))
            self.expect(b'"')
            cls = self.data[self.pos:self.pos + n].decode()
            self.pos += n
            self.expect(b'":')
            count = int(self.until(b":"))
            self.expect(b"{")
            props = [(self.value(), self.value()) for _ in range(count)]
            self.expect(b"}")
            return (cls, props)
        raise ValueError("unknown value %r at %d" % (kind, self.pos - 2))


def main():
    names = "--names" in sys.argv[1:]
    path = [a for a in sys.argv[1:] if a != "--names"][0]
    with open(path, "rb") as f:
        data = f.read()
    r = Reader(data)
    try:
        rows = r.value()
        if r.pos != len(data):
            raise ValueError("bytes left over")
        for key, (cls, props) in rows:
            if names:
                print(cls, " ".join(n.replace("\0", "\\0") for n, _ in props))
            else:
                print("|".join(str(v) for _, v in props[:-1]))
    except (ValueError, IndexError) as e:
        print("malformed: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    try:
        status = main()
        sys.stdout.flush()
    except BrokenPipeError:
        # The reader of our output has all it wanted (head -n 1): nothing is
        # left to say, and the interpreter must not try to flush again.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        status = 0
    sys.exit(status)
