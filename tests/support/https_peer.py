#!/usr/bin/python3
"""A loopback HTTPS server for the updater and upload tests.

Serves, from the folder given with --dir:
  GET  /cgi/api?...        the manifest: the body of manifest.json with the status in
                           manifest.status (default 200); each query goes to queries.log
  GET  /files/NAME[?opts]  files/NAME; opts: nolength (no Content-Length, close-delimited),
                           status=N (answer N with no body), stall (send the head and half the
                           body, then wait for the client to give up), close (half, then close)
  PUT  /upload?status=N    decodes a chunked body and appends one JSON line to uploads.log:
                           chunks, max_chunk, total, sha256, chunked, content_length
Every request line goes to requests.log (without the query of uploads).
"""
import argparse
import hashlib
import http.server
import json
import os
import socketserver
import ssl
import threading
import urllib.parse

args = None
lock = threading.Lock()


def append(name, line):
    with lock:
        with open(os.path.join(args.dir, name), "a") as f:
            f.write(line + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *a):
        pass

    def do_GET(self):
        append("requests.log", "GET " + self.path)
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        if url.path == "/cgi/api":
            append("queries.log", json.dumps({k: v[0] for k, v in query.items()}))
            status_file = os.path.join(args.dir, "manifest.status")
            status = 200
            if os.path.exists(status_file):
                status = int(open(status_file).read().strip())
            body = b""
            if status == 200:
                body = open(os.path.join(args.dir, "manifest.json"), "rb").read()
            self.send_response(status)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if url.path.startswith("/files/"):
            name = os.path.basename(url.path)
            if "status" in query:
                self.send_response(int(query["status"][0]))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            path = os.path.join(args.dir, "files", name)
            if not os.path.isfile(path):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            size = os.path.getsize(path)
            self.send_response(200)
            if "nolength" in query:
                self.send_header("Connection", "close")
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(size))
            self.end_headers()
            with open(path, "rb") as f:
                if "stall" in query or "close" in query:
                    self.wfile.write(f.read(size // 2))
                    self.wfile.flush()
                    if "stall" in query:
                        # Wait until the client gives up (a read sees its close).
                        try:
                            self.connection.settimeout(120)
                            self.connection.recv(1)
                        except Exception:
                            pass
                    self.close_connection = True
                    return
                while True:
                    block = f.read(1 << 20)
                    if not block:
                        break
                    self.wfile.write(block)
            return
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_PUT(self):
        url = urllib.parse.urlsplit(self.path)
        append("requests.log", "PUT " + url.path)
        query = urllib.parse.parse_qs(url.query)
        status = int(query.get("status", ["200"])[0])
        digest = hashlib.sha256()
        chunks = 0
        max_chunk = 0
        total = 0
        chunked = self.headers.get("Transfer-Encoding", "").lower() == "chunked"
        length = self.headers.get("Content-Length")
        if chunked:
            # Decoded from a buffer filled in large reads: a per-chunk readline would make the
            # server, not the client, the slow end of a transfer of many small chunks.
            buf = bytearray()
            pos = 0

            def fill():
                nonlocal buf, pos
                if pos > (1 << 20):
                    del buf[:pos]
                    pos = 0
                data = self.rfile.read1(1 << 20)
                if not data:
                    raise ValueError("short chunked body")
                buf += data

            while True:
                end = buf.find(b"\r\n", pos)
                while end < 0:
                    fill()
                    end = buf.find(b"\r\n", pos)
                size = int(bytes(buf[pos:end]).split(b";")[0].strip(), 16)
                pos = end + 2
                if size == 0:
                    # Trailer lines up to the empty one.
                    while True:
                        end = buf.find(b"\r\n", pos)
                        while end < 0:
                            fill()
                            end = buf.find(b"\r\n", pos)
                        line_empty = end == pos
                        pos = end + 2
                        if line_empty:
                            break
                    break
                while len(buf) - pos < size + 2:
                    fill()
                digest.update(buf[pos:pos + size])
                pos += size + 2
                chunks += 1
                max_chunk = max(max_chunk, size)
                total += size
        elif length is not None:
            left = int(length)
            while left:
                block = self.rfile.read(min(left, 1 << 20))
                if not block:
                    break
                digest.update(block)
                left -= len(block)
                total += len(block)
        append("uploads.log", json.dumps({
            "chunks": chunks, "max_chunk": max_chunk, "total": total,
            "sha256": digest.hexdigest(), "chunked": chunked, "content_length": length}))
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global args
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    args = p.parse_args()
    server = Server((args.host, args.port), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
