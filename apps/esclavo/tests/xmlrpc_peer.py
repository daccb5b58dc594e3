#!/usr/bin/python3
"""Calls slave methods the way the controller does, with Python's own XML-RPC
client, and prints each reply as one JSON line.

    xmlrpc_peer.py URL < calls.json

calls.json is a JSON list of [method, [params...]]; a parameter written as
{"bool": x} is sent as an XML-RPC boolean.  Replies: base64 values print as
{"base64": "<text>"}, nil as null, a fault as {"fault": code, "text": ...}.
"""
import json
import sys
import xmlrpc.client


def plain(value):
    if isinstance(value, xmlrpc.client.Binary):
        return {"base64": value.data.decode("latin-1")}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return value


def param(value):
    if isinstance(value, dict) and "bool" in value:
        return bool(value["bool"])
    return value


def main():
    proxy = xmlrpc.client.ServerProxy(sys.argv[1], allow_none=True)
    for method, params in json.load(sys.stdin):
        try:
            reply = plain(getattr(proxy, method)(*[param(p) for p in params]))
        except xmlrpc.client.Fault as fault:
            reply = {"fault": fault.faultCode, "text": fault.faultString}
        print(json.dumps(reply, sort_keys=True), flush=True)


if __name__ == "__main__":
    main()
