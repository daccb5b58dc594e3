"""Reads a command result document with xml.etree and prints one line per
element in document order: its path, '=' and its text ('' for none)."""
import sys
import xml.etree.ElementTree as ET


def walk(element, path):
    here = path + "/" + element.tag if path else element.tag
    print(here + "=" + (element.text or "").strip("\n\t") if len(element) == 0 else here + "=")
    for child in element:
        walk(child, here)


with open(sys.argv[1], "rb") as f:
    walk(ET.fromstring(f.read()), "")
