#!/usr/bin/env python3
"""A release server for the self-update tests, on 127.0.0.1 only.

Serves the files under --root. Every request's path and user agent are
appended to --log (one line, separated by a tab) before it is answered. Behaviour flags stand for the faults the tests need.
The chosen port is written to --port-file once the socket listens.
"""
import argparse
import http.server
import os
import ssl
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--stall", action="store_true", help="read the request, never answer")
    parser.add_argument("--delay", type=float, default=0.0, help="seconds to wait before each answer")
    parser.add_argument("--truncate", default="", help="paths ending in this get half of their body")
    parser.add_argument("--no-length", default="", help="paths ending in this are sent without Content-Length")
    parser.add_argument("--redirect", default="", help="SUFFIX=URL: answer 302 to URL")
    args = parser.parse_args()

    redirect_suffix, _, redirect_url = args.redirect.partition("=")

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *unused):
            pass

        def do_GET(self):
            with open(args.log, "a", encoding="utf-8") as log:
                log.write(self.path + "\t" + self.headers.get("User-Agent", "") + "\n")
            if args.stall:
                time.sleep(3600)
                return
            if args.delay:
                time.sleep(args.delay)
            if redirect_suffix and self.path.endswith(redirect_suffix):
                self.send_response(302)
                self.send_header("Location", redirect_url)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            path = os.path.join(args.root, self.path.lstrip("/"))
            if ".." in self.path.split("/") or not os.path.isfile(path):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            with open(path, "rb") as f:
                body = f.read()
            self.send_response(200)
            if not (args.no_length and self.path.endswith(args.no_length)):
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if args.truncate and self.path.endswith(args.truncate):
                body = body[: len(body) // 2]
            self.wfile.write(body)
            self.wfile.flush()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    port_file_tmp = args.port_file + ".tmp"
    with open(port_file_tmp, "w", encoding="utf-8") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file_tmp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
