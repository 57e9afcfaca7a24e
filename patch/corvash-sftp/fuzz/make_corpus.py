#!/usr/bin/env python3
"""Writes the seed corpus of the frame fuzzer: small streams of frames taken from the codec
tests' fixtures (one file each), so the fuzzer starts from every packet layout."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")


def s(b):
    return struct.pack(">I", len(b)) + b


def frame(t, payload):
    return struct.pack(">IB", len(payload) + 1, t) + payload


def u32(v):
    return struct.pack(">I", v)


def u64(v):
    return struct.pack(">Q", v)


attrs_all = u32(0x0F) + u64(5) + u32(1000) + u32(20) + u32(0o100644) + u32(1) + u32(2)
attrs_ext = u32(0x80000001) + u64(9) + u32(1) + s(b"ext@x") + s(b"v")
seeds = {
    "version": frame(2, u32(3) + s(b"limits@openssh.com") + s(b"1") + s(b"fsync@openssh.com") + s(b"1")),
    "status": frame(101, u32(9) + u32(2) + s(b"gone") + s(b"en")),
    "status_unknown_code": frame(101, u32(1) + u32(77) + s(b"") + s(b"")),
    "handle_non_utf8": frame(102, u32(5) + s(b"\x00\x00\x00\x80")),
    "data": frame(103, u32(6) + s(b"\x01\x02\x03")),
    "name": frame(104, u32(7) + u32(2) + s(b"a") + s(b"-rw-r--r-- 1 u g 5 Jan 1 00:00 a") + attrs_all
                  + s(b"b") + s(b"") + attrs_ext),
    "attrs": frame(105, u32(8) + attrs_all),
    "extended_reply_limits": frame(201, u32(9) + u64(262144) + u64(261120) + u64(261120) + u64(0)),
    "requests": frame(1, u32(3)) + frame(3, u32(2) + s(b"f") + u32(0x1A) + attrs_all)
                + frame(6, u32(4) + s(b"h") + u64(2) + s(b"\xaa\xbb"))
                + frame(200, u32(1) + s(b"limits@openssh.com"))
                + frame(18, u32(5) + s(b"/a") + s(b"/b")),
    "zero_length_then_status": u32(0) + frame(101, u32(1) + u32(0) + s(b"") + s(b"")),
}

os.makedirs(OUT, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(OUT, name + ".bin"), "wb") as f:
        f.write(data)
