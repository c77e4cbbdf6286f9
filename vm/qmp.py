#!/usr/bin/env python3
"""The host's hand in the hotplug boot: carries out on QEMU's monitor (QMP)
what the guest asks for on its console.

Usage: qmp.py CONSOLE_LOG QMP_SOCKET

The guest writes "cantest-vm: qmp device_del ID" or "cantest-vm: qmp
device_add DRIVER,key=value,..." to its console; this follows the console
file and sends each as a QMP command, printing "qmp: <request>: <reply>" on
its own output. It ends when QEMU closes the monitor.
"""
import json
import re
import socket
import sys
import time

MARK = re.compile(r"cantest-vm: qmp (device_del|device_add) (\S+)")


def command(line):
    m = MARK.search(line)
    if not m:
        return None
    if m.group(1) == "device_del":
        return {"execute": "device_del", "arguments": {"id": m.group(2)}}
    driver, *options = m.group(2).split(",")
    args = {"driver": driver}
    args.update(o.split("=", 1) for o in options)
    return {"execute": "device_add", "arguments": args}


def main(log_path, sock_path):
    sock = None
    for _ in range(200):  # QEMU makes the socket as it starts
        try:
            sock = socket.socket(socket.AF_UNIX)
            sock.connect(sock_path)
            break
        except OSError:
            sock.close()
            sock = None
            time.sleep(0.05)
    if sock is None:
        print(f"qmp: cannot connect to {sock_path}")
        return 1
    buf = b""

    def reply():
        # Events (device deletion and the like) come in between: skipped.
        nonlocal buf
        while True:
            while b"\n" not in buf:
                data = sock.recv(4096)
                if not data:
                    return None
                buf += data
            line, buf = buf.split(b"\n", 1)
            msg = json.loads(line)
            if "return" in msg or "error" in msg:
                return msg

    while b"\n" not in buf:  # the greeting
        data = sock.recv(4096)
        if not data:
            return 1
        buf += data
    buf = buf.split(b"\n", 1)[1]
    sock.sendall(b'{"execute": "qmp_capabilities"}\n')
    reply()
    sock.setblocking(False)
    pos = 0
    while True:
        # Between requests only events come: read and dropped, so that the
        # end of QEMU shows as the end of the stream.
        try:
            data = sock.recv(4096)
            if data == b"":
                return 0
            buf = buf + data
            buf = buf[buf.rfind(b"\n") + 1:]
        except BlockingIOError:
            pass
        except OSError:
            return 0
        try:
            with open(log_path, "rb") as f:
                f.seek(pos)
                data = f.read()
        except OSError:
            data = b""
        # Whole lines only: a marker may be half written.
        cut = data.rfind(b"\n") + 1
        pos += cut
        for line in data[:cut].decode(errors="replace").split("\n"):
            req = command(line)
            if req is None:
                continue
            sock.setblocking(True)
            sock.sendall(json.dumps(req).encode() + b"\n")
            print(f"qmp: {json.dumps(req)}: {json.dumps(reply())}", flush=True)
            sock.setblocking(False)
        time.sleep(0.05)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
