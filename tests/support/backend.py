#!/usr/bin/python3
"""Scripted fleet backend for tests: HTTP/1.1 (optionally TLS) on loopback.

Records every request as one JSON line and answers from a script file that is read again on
every request, so a test can change the answers while the server runs.

Script (JSON):
  {"routes": {"POST /fleet-devices/event/token": ANSWER or [ANSWER, ...],
              "/any/method": ANSWER},
   "default": ANSWER}
A list is a sequence: the n-th request to that route gets the n-th answer, the last one
repeating. The counters restart whenever the script's content changes.

ANSWER: {"status": 200, "body": "text" | "json": value, "headers": {"Name": "value"},
         "delay": seconds before the status line, "body_delay": seconds between headers and
         body, "truncate": bytes of the body actually sent (the declared length stays),
         "close": true to drop the connection without an answer}
"{port}" in header values and bodies becomes the server's own port.

Record line: {"seq", "time" (arrival, seconds since the epoch), "method", "target", "path",
              "query", "headers": [[name, value]...],
              "body" (text, first 64 KiB), "body_size", "body_sha256", "tls",
              "parts": [{"name", "filename", "content_type", "headers", "size", "sha256",
                         "value" (text, first 64 KiB)}] for multipart/form-data bodies}
The content of every file part (one with a filename) is kept as files/{sha256} beside the
record file.
"""

import argparse
import hashlib
import http.server
import json
import os
import re
import socket
import ssl
import sys
import threading
import time

TEXT_LIMIT = 64 * 1024


def parse_multipart(body, content_type, save_dir):
    m = re.search(r'boundary="?([^";]+)"?', content_type)
    if not m:
        return None
    delim = b"--" + m.group(1).encode("latin-1")
    parts = []
    chunks = body.split(delim)
    for chunk in chunks[1:]:
        if chunk.startswith(b"--"):
            break
        if chunk.startswith(b"\r\n"):
            chunk = chunk[2:]
        if chunk.endswith(b"\r\n"):
            chunk = chunk[:-2]
        head, _, data = chunk.partition(b"\r\n\r\n")
        headers = []
        for line in head.split(b"\r\n"):
            if b":" in line:
                name, _, value = line.partition(b":")
                headers.append([name.decode("latin-1").strip(), value.decode("utf-8", "replace").strip()])
        disposition = next((v for n, v in headers if n.lower() == "content-disposition"), "")
        ctype = next((v for n, v in headers if n.lower() == "content-type"), None)
        name = re.search(r'(?:^|;)\s*name="([^"]*)"', disposition)
        filename = re.search(r'(?:^|;)\s*filename="([^"]*)"', disposition)
        if filename:
            os.makedirs(save_dir, exist_ok=True)
            # Two uploads of one content may arrive at once: a reader never sees a half file.
            kept = os.path.join(save_dir, hashlib.sha256(data).hexdigest())
            part = f"{kept}.{threading.get_ident()}.part"
            with open(part, "wb") as f:
                f.write(data)
            os.replace(part, kept)
        parts.append({
            "name": name.group(1) if name else None,
            "filename": filename.group(1) if filename else None,
            "content_type": ctype,
            "headers": headers,
            "size": len(data),
            "sha256": hashlib.sha256(data).hexdigest(),
            "value": data[:TEXT_LIMIT].decode("utf-8", "replace"),
        })
    return parts


class State:
    def __init__(self, script_path, record_path):
        self.script_path = script_path
        self.record_path = record_path
        self.lock = threading.Lock()
        self.seq = 0
        self.script_text = None
        self.counters = {}

    def load_script(self):
        try:
            with open(self.script_path, "r", encoding="utf-8") as f:
                text = f.read()
        except OSError:
            text = "{}"
        if text != self.script_text:
            self.script_text = text
            self.counters = {}
        try:
            return json.loads(text or "{}")
        except ValueError:
            return {}

    def answer_for(self, method, path, target):
        with self.lock:
            script = self.load_script()
            routes = script.get("routes", {})
            for key in (f"{method} {target}", f"{method} {path}", target, path):
                if key in routes:
                    answer = routes[key]
                    if isinstance(answer, list):
                        n = self.counters.get(key, 0)
                        self.counters[key] = n + 1
                        if not answer:
                            break
                        answer = answer[min(n, len(answer) - 1)]
                    return answer
            return script.get("default", {"status": 404, "body": "no route"})

    def record(self, entry):
        with self.lock:
            self.seq += 1
            entry["seq"] = self.seq
            with open(self.record_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")
                f.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "backend"
    sys_version = ""

    def log_message(self, fmt, *args):
        pass

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            out = bytearray()
            while True:
                size_line = self.rfile.readline()
                size = int(size_line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(out)
                out += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length > 0 else b""

    def handle_any(self):
        arrived = time.time()
        target = self.path
        path, _, query = target.partition("?")
        body = self.read_body()
        entry = {
            "time": arrived,
            "method": self.command,
            "target": target,
            "path": path,
            "query": query,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body[:TEXT_LIMIT].decode("utf-8", "replace"),
            "body_size": len(body),
            "body_sha256": hashlib.sha256(body).hexdigest(),
            "tls": isinstance(self.connection, ssl.SSLSocket),
        }
        ctype = self.headers.get("Content-Type", "")
        if ctype.lower().startswith("multipart/form-data"):
            save_dir = os.path.join(os.path.dirname(self.server.state.record_path), "files")
            entry["parts"] = parse_multipart(body, ctype, save_dir)
        self.server.state.record(entry)
        self.respond(self.server.state.answer_for(self.command, path, target))

    def respond(self, answer):
        port = str(self.server.server_address[1])
        if answer.get("delay"):
            time.sleep(float(answer["delay"]))
        if answer.get("close"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        headers = {k: str(v).replace("{port}", port) for k, v in answer.get("headers", {}).items()}
        if "json" in answer:
            payload = json.dumps(answer["json"]).encode("utf-8")
            headers.setdefault("Content-Type", "application/json")
        else:
            payload = str(answer.get("body", "")).replace("{port}", port).encode("utf-8")
            headers.setdefault("Content-Type", "text/plain; charset=utf-8")
        status = int(answer.get("status", 200))
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        no_body = self.command == "HEAD" or status in (204, 304) or status < 200
        if not no_body:
            self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if no_body:
            return
        if answer.get("body_delay"):
            self.wfile.flush()
            time.sleep(float(answer["body_delay"]))
        if "stall_after" in answer:
            # That much of the body, then nothing more until the client goes away.
            self.wfile.write(payload[: int(answer["stall_after"])])
            self.wfile.flush()
            self.close_connection = True
            try:
                while self.connection.recv(65536):
                    pass
            except OSError:
                pass
            return
        if "truncate" in answer:
            self.wfile.write(payload[: int(answer["truncate"])])
            self.wfile.flush()
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        self.wfile.write(payload)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = handle_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Many clients connect at once in the load tests.
    request_queue_size = 256

    def __init__(self, address, state, tls_context):
        super().__init__(address, Handler)
        self.state = state
        self.tls_context = tls_context

    def finish_request(self, request, client_address):
        # The TLS handshake runs in the connection's own thread, so a client that fails it
        # never holds up the others.
        if self.tls_context is not None:
            try:
                request.settimeout(10)
                request = self.tls_context.wrap_socket(request, server_side=True)
                request.settimeout(None)
            except (ssl.SSLError, OSError):
                try:
                    request.close()
                except OSError:
                    pass
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--script", required=True)
    ap.add_argument("--record", required=True)
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    args = ap.parse_args()

    context = None
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)

    open(args.record, "a").close()
    server = Server((args.host, args.port), State(args.script, args.record), context)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, args.port_file)
    # Never outlive the test that started us, even when it crashed.
    parent = os.getppid()

    def watch_parent():
        while os.getppid() == parent:
            time.sleep(0.2)
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
