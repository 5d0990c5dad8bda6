#!/usr/bin/python3
"""Scripted MQTT 3.1.1 broker for tests, on loopback: answers each SUBSCRIBE from a script.

A real broker cannot be made to refuse a subscription for a while and then grant it; this one
can. It accepts every CONNECT (any protocol level, any credentials), answers PINGREQ and
UNSUBSCRIBE, acknowledges QoS 1 publishes, and records every packet it reads.

Script (JSON, read once at start):
  {"subscribes": [STEP, ...], "default": STEP}
The n-th SUBSCRIBE of the whole run (counted across connections) gets the n-th step; later ones
get "default" (every filter granted its requested QoS when there is none).

STEP: {"codes": [granted QoS or 128, ...] (one per filter; a shorter list repeats its last
                                           code; absent: each filter's requested QoS),
       "publish": [{"topic", "payload" (text), "qos" (0 or 1)}, ...] sent after the SUBACK,
       "drop_after_publishes": N  close the connection once the client has sent N more
                                  PUBLISH packets on it after this SUBACK,
       "drop": true               close the connection instead of answering}

Record (JSON lines): {"time" (seconds since the epoch), "conn" (1, 2, ... by arrival),
  "event": "connect" with "client_id", "clean", "level", "keep_alive", "username";
           "subscribe" with "filters": [[filter, qos], ...], "codes" (as answered, or null);
           "publish" with "topic", "payload", "qos", "retain";
           "puback", "unsubscribe", "pingreq", "disconnect", "closed" and "dropped"}
"""

import argparse
import json
import os
import socket
import struct
import sys
import threading
import time

# Bound on a packet the client may send: commands here are small.
MAX_PACKET = 1 << 20

CONNECT, CONNACK, PUBLISH, PUBACK = 1, 2, 3, 4
SUBSCRIBE, SUBACK, UNSUBSCRIBE, UNSUBACK = 8, 9, 10, 11
PINGREQ, PINGRESP, DISCONNECT = 12, 13, 14


class Closed(Exception):
    pass


class Broker:
    def __init__(self, script, record_path):
        self.script = script
        self.record_file = open(record_path, "a", encoding="utf-8")
        self.lock = threading.Lock()
        self.subscribes = 0
        self.connections = 0

    def record(self, conn, event, **fields):
        line = {"time": time.time(), "conn": conn, "event": event}
        line.update(fields)
        with self.lock:
            self.record_file.write(json.dumps(line) + "\n")
            self.record_file.flush()

    def next_step(self):
        with self.lock:
            self.subscribes += 1
            steps = self.script.get("subscribes", [])
            if self.subscribes <= len(steps):
                return steps[self.subscribes - 1]
            return self.script.get("default", {})

    def new_connection(self):
        with self.lock:
            self.connections += 1
            return self.connections


def read_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise Closed()
        out += chunk
    return out


def read_packet(sock):
    first = read_exact(sock, 1)[0]
    length, shift = 0, 0
    for _ in range(4):
        b = read_exact(sock, 1)[0]
        length |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            break
    else:
        raise Closed()
    if length > MAX_PACKET:
        raise Closed()
    return first >> 4, first & 0x0F, read_exact(sock, length)


def encode_length(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def packet(kind, flags, body):
    return bytes([(kind << 4) | flags]) + encode_length(len(body)) + body


def mqtt_string(data, pos):
    (n,) = struct.unpack_from("!H", data, pos)
    return data[pos + 2:pos + 2 + n].decode("utf-8", "replace"), pos + 2 + n


def encode_string(text):
    raw = text.encode("utf-8")
    return struct.pack("!H", len(raw)) + raw


class Session:
    def __init__(self, broker, sock):
        self.broker = broker
        self.sock = sock
        self.conn = broker.new_connection()
        self.send_lock = threading.Lock()
        self.next_id = 1
        self.drop_after = None  # publishes still to come before the connection is closed

    def send(self, data):
        with self.send_lock:
            self.sock.sendall(data)

    def record(self, event, **fields):
        self.broker.record(self.conn, event, **fields)

    def drop(self):
        self.record("dropped")
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        raise Closed()

    def on_connect(self, body):
        _, pos = mqtt_string(body, 0)
        level, flags = body[pos], body[pos + 1]
        (keep_alive,) = struct.unpack_from("!H", body, pos + 2)
        pos += 4
        client_id, pos = mqtt_string(body, pos)
        if flags & 0x04:
            _, pos = mqtt_string(body, pos)
            (n,) = struct.unpack_from("!H", body, pos)
            pos += 2 + n
        username = None
        if flags & 0x80:
            username, pos = mqtt_string(body, pos)
        self.record("connect", client_id=client_id, clean=bool(flags & 0x02), level=level,
                    keep_alive=keep_alive, username=username)
        self.send(packet(CONNACK, 0, b"\x00\x00"))

    def on_subscribe(self, body):
        (packet_id,) = struct.unpack_from("!H", body, 0)
        pos, filters = 2, []
        while pos < len(body):
            name, pos = mqtt_string(body, pos)
            filters.append([name, body[pos]])
            pos += 1
        step = self.broker.next_step()
        if step.get("drop"):
            self.record("subscribe", filters=filters, codes=None)
            self.drop()
        codes = step.get("codes")
        if codes:
            answered = [codes[min(i, len(codes) - 1)] for i in range(len(filters))]
        else:
            answered = [q for _, q in filters]
        self.record("subscribe", filters=filters, codes=answered)
        self.send(packet(SUBACK, 0, struct.pack("!H", packet_id) + bytes(answered)))
        for p in step.get("publish", []):
            self.publish(p["topic"], p.get("payload", ""), p.get("qos", 0))
        if "drop_after_publishes" in step:
            self.drop_after = step["drop_after_publishes"]
            if self.drop_after <= 0:
                self.drop()

    def publish(self, topic, payload, qos):
        body = encode_string(topic)
        if qos:
            body += struct.pack("!H", self.next_id)
            self.next_id = self.next_id % 0xFFFF + 1
        body += payload.encode("utf-8")
        self.send(packet(PUBLISH, qos << 1, body))

    def on_publish(self, flags, body):
        qos = (flags >> 1) & 0x03
        topic, pos = mqtt_string(body, 0)
        packet_id = None
        if qos:
            (packet_id,) = struct.unpack_from("!H", body, pos)
            pos += 2
        self.record("publish", topic=topic, payload=body[pos:].decode("utf-8", "replace"),
                    qos=qos, retain=bool(flags & 0x01))
        if qos == 1:
            self.send(packet(PUBACK, 0, struct.pack("!H", packet_id)))
        if self.drop_after is not None:
            self.drop_after -= 1
            if self.drop_after <= 0:
                self.drop()

    def run(self):
        try:
            while True:
                kind, flags, body = read_packet(self.sock)
                if kind == CONNECT:
                    self.on_connect(body)
                elif kind == SUBSCRIBE:
                    self.on_subscribe(body)
                elif kind == PUBLISH:
                    self.on_publish(flags, body)
                elif kind == PUBACK:
                    self.record("puback")
                elif kind == UNSUBSCRIBE:
                    self.record("unsubscribe")
                    self.send(packet(UNSUBACK, 0, body[:2]))
                elif kind == PINGREQ:
                    self.record("pingreq")
                    self.send(packet(PINGRESP, 0, b""))
                elif kind == DISCONNECT:
                    self.record("disconnect")
                    break
                else:
                    break
        except (Closed, OSError, IndexError, struct.error):
            pass
        finally:
            self.record("closed")
            self.sock.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--record", required=True)
    args = parser.parse_args()
    with open(args.script, encoding="utf-8") as f:
        script = json.load(f)
    broker = Broker(script, args.record)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(str(server.getsockname()[1]))
    os.replace(tmp, args.port_file)
    while True:
        sock, _ = server.accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=Session(broker, sock).run, daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
