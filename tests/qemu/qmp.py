"""A QMP client for the rig: commands and their replies. A thread of its own reads what
QEMU sends and passes the replies on; the events in between are dropped. Standard
library only."""
import json
import queue
import socket
import threading
import time


class QmpError(RuntimeError):
    pass


class Qmp:
    """One QMP connection, capabilities negotiated."""

    def __init__(self, sock):
        self._sock = sock
        self._file = sock.makefile("rb")
        self._replies = queue.Queue()
        greeting = self._file.readline()
        if not greeting or "QMP" not in json.loads(greeting):
            raise QmpError("no QMP greeting")
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()
        self.command("qmp_capabilities")

    @classmethod
    def connect(cls, path, proc, timeout=30):
        """Connects to QEMU's QMP socket at path once it is there; proc is the QEMU
        process, whose end is reported instead of waiting out the timeout."""
        deadline = time.monotonic() + timeout
        while True:
            if proc.poll() is not None:
                raise QmpError(f"QEMU ended (status {proc.returncode}) before its QMP socket was ready")
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(path)
                return cls(s)
            except (FileNotFoundError, ConnectionRefusedError):
                s.close()
                if time.monotonic() > deadline:
                    raise QmpError(f"no QMP socket at {path} after {timeout} s")
                time.sleep(0.05)

    def _read(self):
        try:
            for line in self._file:
                message = json.loads(line)
                if "event" not in message:
                    self._replies.put(message)
        except (OSError, ValueError):
            pass
        self._replies.put(None)

    def command(self, name, timeout=60, **arguments):
        """Runs a command and returns its "return" value; QMP errors raise QmpError."""
        message = {"execute": name}
        if arguments:
            message["arguments"] = arguments
        self._sock.sendall(json.dumps(message).encode() + b"\n")
        try:
            reply = self._replies.get(timeout=timeout)
        except queue.Empty:
            raise QmpError(f"{name}: no reply in {timeout} s")
        if reply is None:
            raise QmpError(f"{name}: the QMP connection closed")
        if "error" in reply:
            raise QmpError(f"{name}: {reply['error'].get('desc', reply['error'])}")
        return reply.get("return")

    def close(self):
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()
