#!/usr/bin/python3
"""Writes a registry of N stubs of UserManager/QueryUserInfo, each matching
its own uid ("user-000000" ...), for bench/stubs.

    bench/stub_registry.py N FILE
"""
import json
import sys

METHOD = "cloud.zozurid.apis.common.UserManager/QueryUserInfo"


def uid(i):
    return "user-%06d" % i


def write(n, path):
    with open(path, "w") as f:
        f.write('{"users": [], "stubs": [\n')
        for i in range(n):
            stub = {"method": METHOD, "match": {"uid": uid(i)},
                    "reply": {"uid": uid(i), "nickname": "User %d" % i}}
            f.write(json.dumps(stub) + (",\n" if i + 1 < n else "\n"))
        f.write("]}\n")


if __name__ == "__main__":
    write(int(sys.argv[1]), sys.argv[2])
