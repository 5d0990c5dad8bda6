#!/usr/bin/python3
"""A replay RTSP server for benchmarks: one H.264 stream, sent flat out over TCP.

At start it encodes a short clip with libx264 (ffmpeg's testsrc2 with noise, so that frames
have a camera's size), packetizes it once into interleaved RTP frames (single NAL units and
FU-A, 1400-byte payloads, the mark bit on each access unit's last packet) and then serves any
number of clients, one thread each: OPTIONS, DESCRIBE, SETUP (TCP interleaved only), PLAY,
GET_PARAMETER/SET_PARAMETER and TEARDOWN. After PLAY the clip is sent in a loop, with rising
sequence numbers and timestamps, as fast as the socket takes it, until a byte budget is spent;
then the connection is closed. Requests that arrive meanwhile are answered between chunks.

It prints one JSON line when listening ({"port": p}) and one per finished connection
({"peer": ..., "user_agent": ..., "media_bytes": n, "wire_bytes": n, "seconds": s}).

Usage: bench/rtsp_replay_server.py [--bytes N] [--clip-seconds S] [--bitrate B] [--port P]
"""
import argparse
import base64
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

MTU = 1400
CLOCK = 90000
FPS = 30
SSRC = 0x5EED5EED
CHUNK = 256 * 1024


def encode_clip(seconds, bitrate):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "clip.h264")
        subprocess.run(
            ["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
             f"testsrc2=size=1280x720:rate={FPS}", "-t", str(seconds), "-vf",
             "noise=alls=10:allf=t", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset",
             "veryfast", "-b:v", bitrate, "-maxrate", bitrate, "-bufsize", bitrate, "-g",
             str(2 * FPS), "-bf", "0", "-x264-params", "aud=1:repeat-headers=1", "-f", "h264",
             "-y", path],
            check=True)
        with open(path, "rb") as f:
            return f.read()


def split_nals(data):
    """NAL units of an Annex B stream."""
    nals = []
    i = data.find(b"\x00\x00\x01")
    while i >= 0:
        start = i + 3
        j = data.find(b"\x00\x00\x01", start)
        end = len(data) if j < 0 else j
        nal = data[start:end]
        if j >= 0 and nal.endswith(b"\x00"):
            nal = nal[:-1]  # the leading zero of a 4-byte start code
        nals.append(nal)
        i = j
    return nals


def access_units(nals):
    """NAL units grouped by access unit (each begins with a delimiter, which is dropped)."""
    aus = []
    for nal in nals:
        if nal[0] & 0x1F == 9:
            aus.append([])
        elif aus:
            aus[-1].append(nal)
    return [au for au in aus if au]


def payloads(nal):
    if len(nal) <= MTU:
        return [nal]
    indicator = (nal[0] & 0xE0) | 28
    kind = nal[0] & 0x1F
    body = nal[1:]
    step = MTU - 2
    out = []
    for off in range(0, len(body), step):
        start = 0x80 if off == 0 else 0
        end = 0x40 if off + step >= len(body) else 0
        out.append(bytes([indicator, start | end | kind]) + body[off:off + step])
    return out


class Clip:
    """One loop of the stream as interleaved frames, with where to patch seq and timestamp."""

    def __init__(self, annexb):
        aus = access_units(split_nals(annexb))
        self.sps = next(n for au in aus for n in au if n[0] & 0x1F == 7)
        self.pps = next(n for au in aus for n in au if n[0] & 0x1F == 8)
        self.frames = len(aus)
        buf = bytearray()
        self.patches = []  # (offset of the RTP header, access unit index)
        self.chunks = []  # (start, end), cut at frame boundaries
        chunk_start = 0
        for a, au in enumerate(aus):
            pieces = [p for nal in au for p in payloads(nal)]
            for k, p in enumerate(pieces):
                mark = 0x80 if k == len(pieces) - 1 else 0
                rtp = struct.pack(">BBHII", 0x80, mark | 96, 0, 0, SSRC) + p
                buf += b"$\x00" + struct.pack(">H", len(rtp))
                self.patches.append((len(buf), a))
                buf += rtp
                if len(buf) - chunk_start >= CHUNK:
                    self.chunks.append((chunk_start, len(buf)))
                    chunk_start = len(buf)
        if chunk_start < len(buf):
            self.chunks.append((chunk_start, len(buf)))
        self.data = buf
        self.packets = len(self.patches)

    def sdp(self, host):
        sprop = ",".join(base64.b64encode(n).decode() for n in (self.sps, self.pps))
        pli = self.sps[1:4].hex().upper()
        return ("v=0\r\no=- 1 1 IN IP4 {h}\r\ns=replay\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
                "a=tool:qelvor replay server\r\na=control:*\r\na=range:npt=0-\r\n"
                "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                "a=fmtp:96 packetization-mode=1;profile-level-id={p};sprop-parameter-sets={s}\r\n"
                "a=control:track1\r\n").format(h=host, p=pli, s=sprop)


def read_request(sock, buf):
    """One request head (and its body, if any) from the socket; None at the end."""
    while b"\r\n\r\n" not in buf:
        try:
            data = sock.recv(65536)
        except OSError:
            return None
        if not data:
            return None
        buf += data
    head, _, rest = bytes(buf).partition(b"\r\n\r\n")
    del buf[:len(head) + 4]
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0") or 0)
    while len(buf) < length:
        data = sock.recv(65536)
        if not data:
            return None
        buf += data
    del buf[:length]
    parts = lines[0].split(" ")
    return parts[0], (parts[1] if len(parts) > 1 else ""), headers


class Connection:
    def __init__(self, sock, peer, clip, budget, report):
        self.sock = sock
        self.peer = peer
        self.clip = clip
        self.budget = budget
        self.report = report
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.wire = 0
        self.media = 0
        self.user_agent = ""
        self.streamer = None
        self.started = None

    def send(self, data):
        with self.lock:
            self.sock.sendall(data)
            self.wire += len(data)

    def reply(self, cseq, extra="", body=""):
        head = "RTSP/1.0 200 OK\r\nCSeq: {}\r\n{}".format(cseq, extra)
        if body:
            head += "Content-Length: {}\r\n".format(len(body))
        self.send((head + "\r\n" + body).encode())

    def stream(self):
        clip = self.clip
        data = bytearray(clip.data)  # patched in place: one copy per connection
        view = memoryview(data)
        seq = 1000
        ts = 0x10000
        loop = 0
        try:
            while not self.stop.is_set() and self.media < self.budget:
                base_ts = ts + loop * clip.frames * (CLOCK // FPS)
                for off, a in clip.patches:
                    struct.pack_into(">HI", data, off + 2, seq & 0xFFFF,
                                     (base_ts + a * (CLOCK // FPS)) & 0xFFFFFFFF)
                    seq += 1
                for start, end in clip.chunks:
                    if self.stop.is_set() or self.media >= self.budget:
                        break
                    with self.lock:
                        self.sock.sendall(view[start:end])
                        self.wire += end - start
                        self.media += end - start
                loop += 1
        except OSError:
            pass
        finally:
            view.release()
            self.finish()

    def finish(self):
        seconds = time.monotonic() - self.started if self.started else 0.0
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        if self.report:
            self.report(dict(peer=self.peer, user_agent=self.user_agent, media_bytes=self.media,
                             wire_bytes=self.wire, seconds=round(seconds, 3)))
            self.report = None

    def serve(self):
        buf = bytearray()
        host = self.sock.getsockname()[0]
        port = self.sock.getsockname()[1]
        base = "rtsp://{}:{}/stream/".format(host, port)
        try:
            while True:
                req = read_request(self.sock, buf)
                if req is None:
                    break
                method, _, h = req
                cseq = h.get("cseq", "0")
                self.user_agent = h.get("user-agent", self.user_agent)
                if method == "OPTIONS":
                    self.reply(cseq, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, "
                               "GET_PARAMETER, SET_PARAMETER\r\n")
                elif method == "DESCRIBE":
                    self.reply(cseq, "Content-Type: application/sdp\r\nContent-Base: {}\r\n"
                               .format(base), self.clip.sdp(host))
                elif method == "SETUP":
                    if "interleaved" not in h.get("transport", ""):
                        self.send("RTSP/1.0 461 Unsupported Transport\r\nCSeq: {}\r\n\r\n"
                                  .format(cseq).encode())
                        continue
                    self.reply(cseq, "Session: 5eed;timeout=60\r\nTransport: "
                               "RTP/AVP/TCP;unicast;interleaved=0-1;ssrc={:08X}\r\n".format(SSRC))
                elif method == "PLAY":
                    self.reply(cseq, "Session: 5eed\r\nRange: npt=0.000-\r\n"
                               "RTP-Info: url={}track1;seq=1000;rtptime={}\r\n"
                               .format(base, 0x10000))
                    if self.streamer is None:
                        self.started = time.monotonic()
                        self.streamer = threading.Thread(target=self.stream, daemon=True)
                        self.streamer.start()
                elif method == "TEARDOWN":
                    self.stop.set()
                    self.reply(cseq, "Session: 5eed\r\n")
                    break
                else:  # keepalives
                    self.reply(cseq, "Session: 5eed\r\n")
        except OSError:
            pass
        self.stop.set()
        if self.streamer:
            self.streamer.join()
        else:
            self.finish()
        self.sock.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bytes", type=float, default=2e9, help="media bytes per connection")
    ap.add_argument("--clip-seconds", type=int, default=10)
    ap.add_argument("--bitrate", default="8M")
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()

    clip = Clip(encode_clip(args.clip_seconds, args.bitrate))
    out_lock = threading.Lock()

    def report(obj):
        with out_lock:
            print(json.dumps(obj), flush=True)

    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", args.port))
    lsock.listen(8)
    report(dict(port=lsock.getsockname()[1], clip_bytes=len(clip.data), frames=clip.frames,
                packets=clip.packets))
    while True:
        sock, peer = lsock.accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        c = Connection(sock, "{}:{}".format(*peer), clip, int(args.bytes), report)
        threading.Thread(target=c.serve, daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
