#!/usr/bin/python3
"""The demo's upload log: follows the record file of backend.py and, for every camera upload it
records, copies the kept file files/{sha256} to the uploads directory under the name the
agent sent, and prints one line (kind, camera, size, path). Status-only reports and the camera
discovery report get a line too. Ends when its parent (scripts/demo) is gone.

Usage: demo_uploads.py --record REQUESTS.jsonl --uploads DIR
"""

import argparse
import json
import os
import shutil
import sys
import time

KINDS = {
    "/fleet-devices/event/camera/snapshot": "snapshot",
    "/fleet-devices/event/camera/recording": "recording",
}


def field(parts, name):
    for p in parts:
        if p.get("name") == name and p.get("filename") is None:
            return p.get("value")
    return None


def safe_name(name, fallback):
    # The name comes from the uploader: only a plain last component lands in the directory.
    base = os.path.basename(name or "")
    return base if base not in ("", ".", "..") else fallback


def describe(entry, files_dir, uploads_dir):
    path = entry.get("path")
    if entry.get("method") != "POST":
        return None
    if path == "/fleet-devices/event/cameras":
        try:
            cameras = json.loads(entry.get("body") or "{}").get("cameras", [])
        except ValueError:
            cameras = []
        found = ", ".join(f"{c.get('ip')} ports {c.get('open_ports')}" for c in cameras)
        return f"upload: cameras report, {len(cameras)} found" + (f": {found}" if found else "")
    kind = KINDS.get(path)
    if kind is None:
        return None
    parts = entry.get("parts") or []
    camera = field(parts, "camera_uuid") or "(command)"
    status = field(parts, "status")
    media = next((p for p in parts if p.get("name") == "file" and p.get("filename")), None)
    if media is None:
        return f"upload: {kind} camera={camera} status={status} error={field(parts, 'error')}"
    target = os.path.join(uploads_dir, safe_name(media["filename"], media["sha256"]))
    # A copy: the backend keeps one file per content, which two uploads may share.
    try:
        shutil.copyfile(os.path.join(files_dir, media["sha256"]), target + ".part")
        os.replace(target + ".part", target)
    except OSError as e:
        return f"upload: {kind} camera={camera} {media['size']} bytes, not kept: {e}"
    return f"upload: {kind} camera={camera} {media['size']} bytes {target}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--record", required=True)
    ap.add_argument("--uploads", required=True)
    args = ap.parse_args()
    os.makedirs(args.uploads, exist_ok=True)
    files_dir = os.path.join(os.path.dirname(args.record), "files")
    parent = os.getppid()
    offset = 0
    pending = b""
    while os.getppid() == parent:
        try:
            with open(args.record, "rb") as f:
                f.seek(offset)
                data = f.read()
        except OSError:
            data = b""
        offset += len(data)
        pending += data
        *lines, pending = pending.split(b"\n")
        for line in lines:
            try:
                text = describe(json.loads(line), files_dir, args.uploads)
            except ValueError:
                continue
            if text:
                print(text, flush=True)
        time.sleep(0.2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
