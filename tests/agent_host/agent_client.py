#!/usr/bin/python3
"""An agent tool as the tests need one: sends one frame to the agent-host endpoint named in
the environment and prints the response body, or "<none>" when the endpoint closed without one.

  agent_client.py TYPE [--request-id ID] [--route-id ID] [--expires-in MS] [--payload JSON]
                  [--nonce TEXT] [--instance TEXT] [--session TEXT] [--body TEXT]
                  [--go FILE --then close|byte]

--go waits (at most 30 s) for FILE to exist after the frame is sent, then closes the
connection or writes one more byte, as --then says. The socket is never half-closed.
"""
import argparse
import json
import os
import socket
import struct
import sys
import time


def read_exact(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            return None
        out += chunk
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("type")
    ap.add_argument("--request-id")
    ap.add_argument("--route-id")
    ap.add_argument("--expires-in", type=int)
    ap.add_argument("--payload", default="{}")
    ap.add_argument("--nonce")
    ap.add_argument("--instance")
    ap.add_argument("--session")
    ap.add_argument("--body")
    ap.add_argument("--go")
    ap.add_argument("--then", choices=["close", "byte"])
    a = ap.parse_args()
    env = os.environ
    if a.body is not None:
        body = a.body.encode()
    else:
        frame = {
            "version": 1,
            "nonce": a.nonce if a.nonce is not None else env.get("TOLVARIN_AGENT_HOST_NONCE", ""),
            "providerId": "test-agent",
            "instanceId": a.instance if a.instance is not None
            else env.get("TOLVARIN_AGENT_HOST_INSTANCE_ID", ""),
            "sessionId": a.session if a.session is not None
            else env.get("TOLVARIN_AGENT_HOST_SESSION_ID", ""),
            "type": a.type,
            "payload": json.loads(a.payload),
        }
        if a.request_id:
            frame["requestId"] = a.request_id
        if a.route_id:
            frame["routeId"] = a.route_id
        if a.expires_in is not None:
            frame["expiresAt"] = int(time.time() * 1000) + a.expires_in
        body = json.dumps(frame).encode()
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(env["TOLVARIN_AGENT_HOST_ENDPOINT"])
    try:
        s.sendall(struct.pack(">I", len(body)) + body)
    except (BrokenPipeError, ConnectionResetError):  # closed before we spoke
        print("<none>", flush=True)
        return 0
    if a.go:
        deadline = time.time() + 30
        while not os.path.exists(a.go) and time.time() < deadline:
            time.sleep(0.01)
        if a.then == "close":
            s.close()
            print("<closed>", flush=True)
            return 0
        s.sendall(b"x")
    try:
        header = read_exact(s, 4)
    except ConnectionResetError:  # closed with our frame unread
        header = None
    if header is None:
        print("<none>", flush=True)
        return 0
    (n,) = struct.unpack(">I", header)
    reply = read_exact(s, n)
    print(reply.decode() if reply is not None else "<cut>", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
