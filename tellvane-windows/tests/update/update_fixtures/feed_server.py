#!/usr/bin/python3
"""Scripted HTTP server for the updater tests, on 127.0.0.1.

Usage: feed_server.py SCRIPT.json
Prints "PORT <n>" once listening, then one line per request:
  REQ <method> <path> <json object of request headers, lower-case names>
The script is re-read on every request; it maps a path to a route:
  status       HTTP status (default 200)
  body         text body, or body_file: path of a file whose bytes are the body
  headers      extra response headers
  length       "auto" (default: exact Content-Length), "none" (no header; the
               connection end delimits the body) or a literal header value
  chunk        bytes per write (default: whole body)
  delay_ms     sleep before each chunk after the first
  stall_before seconds to sleep before the status line
  stall_after  bytes after which to sleep stall_s seconds (default 3600)
Unknown paths get 404.
"""
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SCRIPT = sys.argv[1]


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        headers = {k.lower(): v for k, v in self.headers.items()}
        out("REQ GET %s %s" % (self.path, json.dumps(headers, sort_keys=True)))
        try:
            with open(SCRIPT) as f:
                routes = json.load(f)
        except Exception:
            routes = {}
        r = routes.get(self.path)
        try:
            if r is None:
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.serve(r)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def serve(self, r):
        if "body_file" in r:
            with open(r["body_file"], "rb") as f:
                body = f.read()
        else:
            body = r.get("body", "").encode()
        if r.get("stall_before"):
            time.sleep(r["stall_before"])
        self.send_response(r.get("status", 200))
        length = r.get("length", "auto")
        if length == "auto":
            self.send_header("Content-Length", str(len(body)))
        elif length != "none":
            self.send_header("Content-Length", str(length))
        for k, v in r.get("headers", {}).items():
            self.send_header(k, v)
        self.end_headers()
        chunk = r.get("chunk") or max(len(body), 1)
        stall_after = r.get("stall_after")
        sent = 0
        while sent < len(body):
            if sent and r.get("delay_ms"):
                time.sleep(r["delay_ms"] / 1000.0)
            n = chunk
            if stall_after is not None and sent < stall_after:
                n = min(n, stall_after - sent)
            self.wfile.write(body[sent:sent + n])
            self.wfile.flush()
            sent += n
            if stall_after is not None and sent >= stall_after:
                time.sleep(r.get("stall_s", 3600))
                return
        if stall_after is not None and not body:
            time.sleep(r.get("stall_s", 3600))


class Server(ThreadingHTTPServer):
    daemon_threads = True


srv = Server(("127.0.0.1", 0), Handler)
out("PORT %d" % srv.server_address[1])
srv.serve_forever()
