#!/usr/bin/env python3
"""A write helper for tests. It listens on the ticket's socket, accepts one connection and speaks
the helper's side of the channel, keeping the image in memory instead of writing a card: "ready"
for a token that matches the ticket's hash, "progress" for each poll, the segment digests of what
it received, and the digests of the files it was asked to place.

FAKE_HELPER_RECORD=FILE: its arguments are written to FILE as a JSON list first.
FAKE_HELPER_FAIL_WITH=CODE: the read-back request is answered with a failing "result" of CODE.
FAKE_HELPER_LISTEN_AFTER=SECONDS: it waits this long before it listens, like a slow approval.
FAKE_HELPER_STALL_ONCE=FILE: the first helper to find no FILE makes it and, at the first progress
poll, stops answering: it only takes what arrives until the program hangs up.
FAKE_HELPER_RECEIVED=FILE: once the connection ends, the number of bytes that came over it is
written to FILE.
"""
import hashlib
import json
import os
import socket
import struct
import sys
import time


received = 0


def read_exact(conn, n):
    global received
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        received += len(chunk)
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(conn):
    header = read_exact(conn, 5)
    if header is None:
        return None, None
    payload = read_exact(conn, struct.unpack("<I", header[1:])[0])
    return header[:1], payload


def send_control(conn, message):
    payload = json.dumps(message, separators=(",", ":"), ensure_ascii=False).encode()
    conn.sendall(b"C" + struct.pack("<I", len(payload)) + payload)


def failure(code, detail):
    return {"msg": "result", "status": "error", "code": code, "detail": detail}


def claim_stall():
    marker = os.environ.get("FAKE_HELPER_STALL_ONCE")
    if not marker:
        return False
    try:
        os.close(os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY))
        return True
    except FileExistsError:
        return False


def drain(conn):
    global received
    while True:
        chunk = conn.recv(1 << 20)
        if not chunk:
            return
        received += len(chunk)


def serve(conn, ticket):
    stall = claim_stall()
    image = bytearray()
    while True:
        kind, payload = read_frame(conn)
        if kind is None:
            return
        if kind == b"D":
            image += payload
            continue
        message = json.loads(payload)
        name = message["msg"]
        if name == "hello":
            if hashlib.sha256(message["token"].encode()).hexdigest() == ticket["token_hash"]:
                send_control(conn, {"msg": "ready"})
            else:
                send_control(conn, failure("EF-HELPER-DENIED", "bad token"))
                return
        elif name == "poll_progress":
            if stall:
                drain(conn)
                return
            send_control(conn, {"msg": "progress", "written": len(image)})
        elif name == "segments":
            if os.environ.get("FAKE_HELPER_FAIL_WITH"):
                send_control(conn, failure(os.environ["FAKE_HELPER_FAIL_WITH"], "read-back failed"))
                return
            step = message["segment_len"]
            send_control(conn, {"msg": "verify_progress", "read": len(image)})
            hashes = [hashlib.sha256(image[i:i + step]).hexdigest() for i in range(0, len(image), step)]
            send_control(conn, {"msg": "segment_hashes", "hashes": hashes})
        elif name == "inject":
            files = [{"name": f["name"], "sha256": hashlib.sha256(f["text"].encode()).hexdigest()}
                     for f in message["files"]]
            send_control(conn, {"msg": "inject_done", "files": files})
            return
        elif name in ("complete", "cancel"):
            return


def main():
    record = os.environ.get("FAKE_HELPER_RECORD")
    if record:
        with open(record + ".tmp", "w") as out:
            json.dump(sys.argv[1:], out)
        os.rename(record + ".tmp", record)
    with open(sys.argv[1]) as f:
        ticket = json.load(f)
    time.sleep(float(os.environ.get("FAKE_HELPER_LISTEN_AFTER", "0")))
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(ticket["pipe_name"])
    server.listen(1)
    server.settimeout(30)
    conn, _ = server.accept()
    conn.settimeout(30)
    serve(conn, ticket)
    conn.close()
    record_received = os.environ.get("FAKE_HELPER_RECEIVED")
    if record_received:
        with open(record_received + ".tmp", "w") as out:
            out.write(str(received))
        os.rename(record_received + ".tmp", record_received)


if __name__ == "__main__":
    main()
