#!/usr/bin/python3
"""Test camera: a gst-rtsp-server on loopback serving x264 video from videotestsrc.

Run with /usr/bin/python3 (needs python3-gi and gir1.2-gst-rtsp-server-1.0).
Prints "PORT <n>" on standard output once it listens (useful with --port 0), then serves
until it gets SIGTERM/SIGINT or its standard input closes (with --stdin-watch).

Options:
  --port N             TCP port (0: pick a free one and print it)
  --address A          bind address (default 127.0.0.1)
  --mount PATH         mount path (default /test); may be given several times
  --auth none|basic|digest   require authentication (default none)
  --user U --password P      credentials for --auth
  --session-timeout S  RTSP session timeout in seconds (default 60)
  --profile P          H.264 profile: baseline, main or high (default baseline)
  --width W --height H --fps F   picture size and rate (default 320x240 at 15)
  --key-int N          keyframe interval in frames (default 15)
  --bitrate K          x264 bit rate in kbit/s (default 2048, x264enc's own)
  --pattern P          videotestsrc pattern (default ball)
  --media M            h264 (default), or mjpeg-audio: Motion-JPEG video (pt 26), PCMU audio
                       (pt 0) and stereo L16 audio at 44.1 kHz (pt 10)
  --protocols tcp|udp|all    allowed lower transports (default all)
  --unshared           one pipeline per client instead of one shared media: a client that
                       joins a shared media already playing can get, right after PLAY, a packet
                       older than the RTP-Info seq (a race of gst-rtsp-server 1.22 that makes a
                       TCP session fail as out of order); an unshared one starts at that seq
  --stdin-watch        exit when standard input reaches its end (the test died)
"""
import argparse
import signal
import socket
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402


def free_port(address):
    with socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET) as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--address", default="127.0.0.1")
    p.add_argument("--mount", action="append")
    p.add_argument("--auth", choices=["none", "basic", "digest"], default="none")
    p.add_argument("--user", default="user")
    p.add_argument("--password", default="pass")
    p.add_argument("--session-timeout", type=int, default=60)
    p.add_argument("--profile", choices=["baseline", "main", "high"], default="baseline")
    p.add_argument("--width", type=int, default=320)
    p.add_argument("--height", type=int, default=240)
    p.add_argument("--fps", type=int, default=15)
    p.add_argument("--key-int", type=int, default=15)
    p.add_argument("--bitrate", type=int, default=2048)
    p.add_argument("--pattern", default="ball")
    p.add_argument("--protocols", choices=["tcp", "udp", "all"], default="all")
    p.add_argument("--media", choices=["h264", "mjpeg-audio"], default="h264")
    p.add_argument("--unshared", action="store_true")
    p.add_argument("--stdin-watch", action="store_true")
    args = p.parse_args()

    Gst.init(None)
    port = args.port or free_port(args.address)

    server = GstRtspServer.RTSPServer()
    server.set_address(args.address)
    server.set_service(str(port))

    launch = (
        f"( videotestsrc is-live=true pattern={args.pattern} "
        f"! video/x-raw,width={args.width},height={args.height},framerate={args.fps}/1,format=I420 "
        f"! x264enc tune=zerolatency speed-preset=ultrafast key-int-max={args.key_int} "
        f"bitrate={args.bitrate} "
        f"! video/x-h264,profile={args.profile} "
        f"! rtph264pay name=pay0 pt=96 config-interval=-1 )"
    )
    if args.media == "mjpeg-audio":
        launch = (
            f"( videotestsrc is-live=true pattern={args.pattern} "
            f"! video/x-raw,width={args.width},height={args.height},framerate={args.fps}/1,"
            f"format=I420 ! jpegenc ! rtpjpegpay name=pay0 pt=26 "
            f"audiotestsrc is-live=true ! audio/x-raw,rate=8000,channels=1 ! mulawenc "
            f"! rtppcmupay name=pay1 pt=0 "
            f"audiotestsrc is-live=true wave=ticks ! audioconvert "
            f"! audio/x-raw,format=S16BE,rate=44100,channels=2 ! rtpL16pay name=pay2 pt=10 )"
        )
    mounts = server.get_mount_points()
    for path in args.mount or ["/test"]:
        factory = GstRtspServer.RTSPMediaFactory()
        factory.set_launch(launch)
        factory.set_shared(not args.unshared)
        if args.protocols == "tcp":
            factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP)
        elif args.protocols == "udp":
            factory.set_protocols(GstRtsp.RTSPLowerTrans.UDP)
        if args.auth != "none":
            perms = GstRtspServer.RTSPPermissions()
            perms.add_permission_for_role("user", "media.factory.access", True)
            perms.add_permission_for_role("user", "media.factory.construct", True)
            factory.set_permissions(perms)
        mounts.add_factory(path, factory)

    if args.auth != "none":
        auth = GstRtspServer.RTSPAuth()
        token = make_token("user")
        if args.auth == "basic":
            auth.add_basic(GstRtspServer.RTSPAuth.make_basic(args.user, args.password), token)
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
        else:
            auth.add_digest(args.user, args.password, token)
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
        server.set_auth(auth)

    def on_client(_server, client):
        def on_new_session(_client, session):
            session.set_timeout(args.session_timeout)
        client.connect("new-session", on_new_session)

    server.connect("client-connected", on_client)

    if server.attach(None) == 0:
        print(f"cannot listen on {args.address}:{port}", file=sys.stderr)
        return 1

    loop = GLib.MainLoop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, loop.quit)
    if args.stdin_watch:
        def on_stdin(_fd, _cond):
            loop.quit()
            return False
        GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.PRIORITY_DEFAULT,
                          GLib.IOCondition.IN | GLib.IOCondition.HUP, on_stdin)
    print(f"PORT {port}", flush=True)
    loop.run()
    return 0


def make_token(role):
    # The introspected constructor takes varargs: set the role on an empty token instead.
    token = GstRtspServer.RTSPToken()
    token.set_string(GstRtspServer.RTSP_TOKEN_MEDIA_FACTORY_ROLE, role)
    return token


if __name__ == "__main__":
    sys.exit(main())
