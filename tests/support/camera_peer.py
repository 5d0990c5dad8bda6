#!/usr/bin/python3
"""A camera on the network for discovery tests: answers WS-Discovery probes, serves ONVIF
GetDeviceInformation over HTTP/1.1 and accepts plain TCP connections. Run it only inside a
network namespace the test created.

  --probe-replies FILE   JSON list of reply texts sent back to the prober for every probe, in
                         order ("{from}" becomes the probe's source address); without it no
                         probe socket is opened
                         "{bomb}" becomes the XML declaration and a DOCTYPE whose entity &e;
                         expands to 7 MiB
  --repeat N             send each reply that holds "{k", "{k_hi}" or "{k_lo}" N times,
                         "{k}" becoming 0..N-1, "{k_hi}" k // 250 and "{k_lo}" k % 250 + 1
                         (default 1); the others once
  --reply-gap-ms MS      pause between two replies (default 0), so a burst of large
                         datagrams is not lost in the prober's receive buffer
  --group-iface ADDR     local address whose interface joins 239.255.255.250 (default any)
  --http ADDR:PORT       an ONVIF endpoint (repeatable); answers by path, see ANSWERS
  --listen ADDR:PORT     a TCP port that only accepts (repeatable)
  --record DIR           probes.jsonl (each probe text) and onvif.jsonl (each ONVIF request)
  --ready-file FILE      written once every socket is open
"""

import argparse
import http.server
import json
import os
import socket
import struct
import sys
import threading
import time

INFO = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
        "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"><env:Body>"
        "<tds:GetDeviceInformationResponse>{fields}</tds:GetDeviceInformationResponse>"
        "</env:Body></env:Envelope>")
FULL = ("<tds:Manufacturer>Acme</tds:Manufacturer><tds:Model>Eye 3</tds:Model>"
        "<tds:FirmwareVersion>1.2.3</tds:FirmwareVersion><tds:SerialNumber>SN42</tds:SerialNumber>"
        "<tds:HardwareId>hw</tds:HardwareId>")
# A few hundred bytes whose DOCTYPE declares entities that expand to 7 MiB of "x".
BOMB = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE r [\n"
        "<!ENTITY a \"" + "x" * 64 + "\">\n<!ENTITY b \"" + "&a;" * 16 + "\">\n"
        "<!ENTITY c \"" + "&b;" * 16 + "\">\n<!ENTITY d \"" + "&c;" * 16 + "\">\n"
        "<!ENTITY e \"" + "&d;" * 28 + "\">\n]>\n")
FAULT = ("<?xml version=\"1.0\"?><env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\">"
         "<env:Body><env:Fault><env:Code><env:Value>env:Sender</env:Value></env:Code>"
         "<env:Reason><env:Text xml:lang=\"en\">Sender not Authorized</env:Text></env:Reason>"
         "</env:Fault></env:Body></env:Envelope>")

# path -> (status, body, delay seconds, extra headers)
ANSWERS = {
    "/onvif/full": (200, INFO.format(fields=FULL), 0, {}),
    "/onvif/device_service": (200, INFO.format(fields=FULL), 0, {}),
    "/onvif/model": (200, INFO.format(fields="<tds:Model>Only Model</tds:Model>"), 0, {}),
    "/onvif/fault": (401, FAULT, 0, {"WWW-Authenticate": "Digest realm=\"cam\", nonce=\"1\""}),
    "/onvif/slow": (200, INFO.format(fields=FULL), 4, {}),
    # The answer comes first, then padding far beyond what a device information answer needs.
    "/onvif/huge": (200, INFO.format(fields=FULL) + "<!--" + "x" * (2 * 1024 * 1024) + "-->", 0, {}),
    "/onvif/redirect": (302, "", 0, {"Location": "/onvif/full"}),
    "/onvif/redirect-file": (302, "", 0, {"Location": "file:///etc/hostname"}),
    "/onvif/entity": (200, BOMB + INFO.format(fields="<tds:Manufacturer>&e;</tds:Manufacturer>"
                                              "<tds:Model>&e;</tds:Model>"), 0, {}),
    # Redirects off the camera: to the agent's loopback, and to another host of its network.
    "/onvif/redirect-local": (302, "", 0, {"Location": "http://127.0.0.1:8081/onvif/full"}),
    "/onvif/redirect-other": (307, "", 0, {"Location": "http://10.99.0.8:8080/onvif/full"}),
}


def append(path, entry, lock):
    if not path:
        return
    with lock:
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


class Onvif(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length > 0 else b""
        append(self.server.record, {
            "host": self.server.server_address[0], "port": self.server.server_address[1],
            "method": self.command, "path": self.path, "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace")}, self.server.lock)
        status, text, delay, headers = ANSWERS.get(self.path, (404, "no such path", 0, {}))
        if delay:
            time.sleep(delay)
        payload = text.encode("utf-8")
        try:
            self.send_response(status)
            for k, v in headers.items():
                self.send_header(k, v)
            self.send_header("Content-Type", "application/soap+xml; charset=utf-8")
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)
        except OSError:
            pass

    do_GET = do_POST


class HttpServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass


def addr_port(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


def serve_probes(sock, replies, repeat, gap, record, lock):
    while True:
        data, sender = sock.recvfrom(65535)
        append(record, {"from": sender[0], "text": data.decode("utf-8", "replace"),
                        "size": len(data)}, lock)
        for r in replies:
            for k in range(repeat if "{k" in r else 1):
                text = (r.replace("{k}", str(k)).replace("{k_hi}", str(k // 250))
                        .replace("{k_lo}", str(k % 250 + 1)))
                text = text.replace("{bomb}", BOMB).replace("{from}", sender[0])
                sock.sendto(text.encode("utf-8"), sender)
                if gap:
                    time.sleep(gap)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--probe-replies")
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--reply-gap-ms", type=float, default=0)
    ap.add_argument("--group-iface", default="0.0.0.0")
    ap.add_argument("--http", action="append", default=[])
    ap.add_argument("--listen", action="append", default=[])
    ap.add_argument("--record", required=True)
    ap.add_argument("--ready-file", required=True)
    args = ap.parse_args()
    lock = threading.Lock()

    if args.probe_replies:
        with open(args.probe_replies, encoding="utf-8") as f:
            replies = json.load(f)
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("0.0.0.0", 3702))
        mreq = socket.inet_aton("239.255.255.250") + socket.inet_aton(args.group_iface)
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
        threading.Thread(target=serve_probes, daemon=True,
                         args=(sock, replies, args.repeat, args.reply_gap_ms / 1000.0,
                               os.path.join(args.record, "probes.jsonl"), lock)).start()

    for where in args.http:
        server = HttpServer(addr_port(where), Onvif)
        server.record = os.path.join(args.record, "onvif.jsonl")
        server.lock = lock
        threading.Thread(target=server.serve_forever, daemon=True).start()

    listeners = []
    for where in args.listen:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(addr_port(where))
        s.listen(64)
        listeners.append(s)

    def accept_all(s):
        while True:
            conn, _ = s.accept()
            conn.close()

    for s in listeners:
        threading.Thread(target=accept_all, args=(s,), daemon=True).start()

    tmp = args.ready_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("ready")
    os.rename(tmp, args.ready_file)
    # Never outlive the test that started us.
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
