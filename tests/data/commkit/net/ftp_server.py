#!/usr/bin/env python3
"""FTP servers on loopback for the FTP client's tests and benchmark.

    ftp_server.py WORKDIR MODE

WORKDIR/root is served; the chosen port is written to WORKDIR/port once the
server listens ("error ..." when it cannot start); every command line received
is appended to WORKDIR/commands.log (PASS masked). The server ends when
WORKDIR/stop appears, when its parent goes, or after ten minutes, and then
writes WORKDIR/done.

Modes:
  real       pyftpdlib, user "user" password "secret", full rights on root
  idle       the same, but a session idle for one second is closed (421)
  garbage    greets, then answers every command with a line that is no reply
  babble     greets with a multi-line reply that never ends
  stall      accepts connections and never says a word
  mute       greets and logs in, then answers nothing more
  short      logs in; RETR sends 10 bytes of the promised 1000, then 426
"""
import os
import socket
import sys
import threading
import time

workdir, mode = sys.argv[1], sys.argv[2]
root = os.path.join(workdir, "root")
os.makedirs(root, exist_ok=True)
log_lock = threading.Lock()
started = time.time()
parent = os.getppid()


def record(line):
    if line.upper().startswith("PASS "):
        line = "PASS (hidden)"
    with log_lock, open(os.path.join(workdir, "commands.log"), "a", encoding="utf-8", errors="replace") as f:
        f.write(line + "\n")


def publish(text):
    tmp = os.path.join(workdir, "port.tmp")
    with open(tmp, "w") as f:
        f.write(text + "\n")
    os.replace(tmp, os.path.join(workdir, "port"))


def should_stop():
    return (os.path.exists(os.path.join(workdir, "stop")) or time.time() - started > 600
            or os.getppid() != parent)


def run_pyftpdlib(idle):
    try:
        from pyftpdlib.authorizers import DummyAuthorizer
        from pyftpdlib.handlers import FTPHandler
        from pyftpdlib.servers import FTPServer
    except ImportError as e:
        publish("error %s" % e)
        return
    import logging
    logging.basicConfig(filename=os.path.join(workdir, "server.log"), level=logging.INFO)

    class Handler(FTPHandler):
        def pre_process_command(self, line, cmd, arg):
            record(line)
            return super().pre_process_command(line, cmd, arg)

    auth = DummyAuthorizer()
    auth.add_user("user", "secret", root, perm="elradfmwMT")
    Handler.authorizer = auth
    Handler.banner = "tessel test server ready"
    Handler.auth_failed_timeout = 0.1
    if idle:
        Handler.timeout = 1
    server = FTPServer(("127.0.0.1", 0), Handler)
    publish(str(server.address[1]))
    while not should_stop():
        server.serve_forever(timeout=0.2, blocking=False)
    server.close_all()


def read_line(conn):
    data = b""
    while not data.endswith(b"\n"):
        c = conn.recv(1)
        if not c:
            return None
        data += c
    line = data.decode("utf-8", "replace").rstrip("\r\n")
    record(line)
    return line


def fake_session(conn):
    conn.settimeout(30)
    try:
        if mode == "stall":
            while not should_stop():
                time.sleep(0.2)
            return
        if mode == "babble":
            conn.sendall(b"220-welcome\r\n")
            while not should_stop():
                conn.sendall(b"220-and more of the same " + b"x" * 1000 + b"\r\n")
            return
        conn.sendall(b"220 fake server ready\r\n")
        data_listener = None
        while True:
            line = read_line(conn)
            if line is None:
                return
            cmd = line.split(" ")[0].upper()
            if mode == "garbage":
                conn.sendall(b"HELLO THERE, NO CODE HERE\r\n")
            elif cmd == "USER":
                conn.sendall(b"331 password please\r\n")
            elif cmd == "PASS":
                conn.sendall(b"230 logged in\r\n")
            elif cmd == "OPTS":
                conn.sendall(b"200 ok\r\n")
            elif mode == "mute":
                while not should_stop():
                    time.sleep(0.2)
                return
            elif cmd in ("NOOP", "TYPE"):
                conn.sendall(b"200 ok\r\n")
            elif cmd == "SIZE":
                conn.sendall(b"213 1000\r\n")
            elif cmd == "PASV":
                data_listener = socket.socket()
                data_listener.bind(("127.0.0.1", 0))
                data_listener.listen(1)
                p = data_listener.getsockname()[1]
                conn.sendall(("227 Entering Passive Mode (127,0,0,1,%d,%d)\r\n" % (p >> 8, p & 255)).encode())
            elif cmd == "RETR" and data_listener:
                conn.sendall(b"150 here it comes\r\n")
                d, _ = data_listener.accept()
                d.sendall(b"0123456789")
                d.close()
                conn.sendall(b"426 connection lost; transfer aborted\r\n")
            elif cmd == "QUIT":
                conn.sendall(b"221 bye\r\n")
                return
            else:
                conn.sendall(b"502 not here\r\n")
    except OSError:
        pass
    finally:
        conn.close()


def run_fake():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.settimeout(0.2)
    publish(str(listener.getsockname()[1]))
    while not should_stop():
        try:
            conn, _ = listener.accept()
        except socket.timeout:
            continue
        threading.Thread(target=fake_session, args=(conn,), daemon=True).start()
    listener.close()


try:
    if mode in ("real", "idle"):
        run_pyftpdlib(mode == "idle")
    else:
        run_fake()
finally:
    open(os.path.join(workdir, "done"), "w").close()
