"""What the wine tests drive: the x86_64 Windows program in a wine prefix made
for the test, a station folder inside the prefix's C: drive, and DCMTK's
storescp on Linux as the receiver over TLS with the station's client
certificate. Python standard library only, plus the openssl and dcmtk tools.
"""

import datetime
import os
import pty
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

WINE = os.environ.get("VESTRANO_WINE", "/usr/lib/wine/wine64")
WINESERVER = os.environ.get("VESTRANO_WINESERVER", "/usr/lib/wine/wineserver64")
EXE = os.environ.get("VESTRANO_WIN_EXE", "")
EXE_NAME = "tavro-vestrano.exe"


def wait_for(cond, timeout, step=0.1):
    """Polls cond until it holds or timeout seconds pass; its last answer."""
    end = time.monotonic() + timeout
    while True:
        v = cond()
        if v or time.monotonic() >= end:
            return v
        time.sleep(step)


def run(argv, **kw):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)


class Prefix:
    """A wine prefix of its own, its wineserver ended and its files removed on close."""

    def __init__(self, tmp):
        self.path = os.path.join(tmp, "wine")
        self.env = dict(os.environ)
        self.env.update({
            "WINEPREFIX": self.path,
            "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml=",  # no Mono or Gecko installer
            "WINELOADER": WINE,
            "WINESERVER": WINESERVER,
            "DISPLAY": "",
            "LC_ALL": "C.UTF-8",  # command lines and terminal text in UTF-8
        })
        run([WINE, "wineboot", "--init"], env=self.env, timeout=180)
        self.drive_c = os.path.join(self.path, "drive_c")

    def unix(self, winpath):
        """The Linux path of a C:\\ path of the prefix."""
        assert winpath[:3].upper() == "C:\\", winpath
        return os.path.join(self.drive_c, *winpath[3:].split("\\"))

    def spawn(self, exe_win, args, env=None):
        """Starts a Windows program with pipes for its three standard streams."""
        e = dict(self.env)
        if env:
            e.update(env)
        return subprocess.Popen([WINE, self.unix(exe_win)] + args, env=e, cwd=self.drive_c,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)

    def hold_session(self):
        """Keeps a user process (cmd.exe waiting for input) in the prefix:
        wine ends its service manager, and the services it runs, as soon as no
        other program runs, as Windows would at log-off and shutdown."""
        self._session = subprocess.Popen([WINE, "cmd.exe"], env=self.env, cwd=self.drive_c,
                                         stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL, start_new_session=True)

    def spawn_tty(self, exe_win, args):
        """Starts a Windows program on a terminal of its own, so that it talks
        to wine's console (the Unicode console API) instead of pipes."""
        master, slave = pty.openpty()
        proc = subprocess.Popen([WINE, self.unix(exe_win)] + args, env=self.env, cwd=self.drive_c,
                                stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
        os.close(slave)
        return TtyProgram(proc, master)

    def close(self):
        session = getattr(self, "_session", None)
        if session is not None:
            session.stdin.close()
            try:
                session.wait(10)
            except subprocess.TimeoutExpired:
                session.kill()
                session.wait()
        subprocess.run([WINESERVER, "-k"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
        subprocess.run([WINESERVER, "-w"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)


def _drain(fd, buf, lock, exited, quiet=1.0):
    """Reads fd into buf until its end or, once exited is set (the program
    has ended), until nothing has come for quiet seconds: the end may never
    come when another process holds the other side (the service, which wine
    starts with the handles of whoever started its service manager; wine's
    console, which may still be writing what the program showed)."""
    last = None
    while True:
        if last is None and exited.is_set():
            last = time.monotonic()
        wait = 0.2 if last is None else last + quiet - time.monotonic()
        ready, _, _ = select.select([fd], [], [], max(wait, 0))
        if not ready:
            if last is not None and time.monotonic() >= last + quiet:
                return
            continue
        try:
            b = os.read(fd, 65536)
        except OSError:  # a terminal whose other side is gone
            return
        if not b:
            return
        with lock:
            buf.extend(b)
        if last is not None:
            last = time.monotonic()


class Program:
    """A running Windows program whose output is collected as it comes."""

    def __init__(self, proc):
        self.proc = proc
        self._out = bytearray()
        self._err = bytearray()
        self._lock = threading.Lock()
        self._exited = threading.Event()
        self._threads = [threading.Thread(target=self._pump, args=(proc.stdout, self._out), daemon=True),
                         threading.Thread(target=self._pump, args=(proc.stderr, self._err), daemon=True)]
        for t in self._threads:
            t.start()

    def _pump(self, stream, buf):
        _drain(stream.fileno(), buf, self._lock, self._exited)
        stream.close()  # by its reader: closing it elsewhere would wait for this read

    @property
    def out(self):
        with self._lock:
            return self._out.decode("utf-8", "replace")

    @property
    def err(self):
        with self._lock:
            return self._err.decode("utf-8", "replace")

    def send(self, text):
        self.proc.stdin.write(text.encode("utf-8"))
        self.proc.stdin.flush()

    def close_stdin(self):
        self.proc.stdin.close()

    def interrupt(self):
        # Wine turns SIGINT into the console's Ctrl+C event.
        self.proc.send_signal(signal.SIGINT)

    def wait(self, timeout):
        code = self.proc.wait(timeout=timeout)
        # What the program wrote is in the pipes now: read all of it.
        self._exited.set()
        for t in self._threads:
            t.join(30)
        self._close()
        return code

    def _close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._exited.set()
        self._close()


class TtyProgram:
    """A running Windows program on a terminal; out is what the console
    showed, with wine's terminal escapes and line ends as they came."""

    def __init__(self, proc, master):
        self.proc = proc
        self._master = master
        self._buf = bytearray()
        self._lock = threading.Lock()
        self._exited = threading.Event()
        self._thread = threading.Thread(target=self._pump, daemon=True)
        self._thread.start()

    def _pump(self):
        _drain(self._master, self._buf, self._lock, self._exited)

    @property
    def out(self):
        with self._lock:
            return self._buf.decode("utf-8", "replace")

    def type(self, text):
        """Types text as a user would, once the console is reading."""
        time.sleep(0.5)  # wine switches the terminal to raw input when it reads
        os.write(self._master, text.encode("utf-8"))

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def wait(self, timeout):
        code = self.proc.wait(timeout=timeout)
        self._exited.set()
        self._thread.join(30)
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._exited.set()
        self._thread.join(30)
        if self._master >= 0:
            os.close(self._master)
            self._master = -1


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Certs:
    """A receiver CA with the receiver's certificate for 127.0.0.1, and the
    station's own self-signed client certificate (ECDSA P-256, clientAuth)."""

    def __init__(self, d):
        os.makedirs(d, exist_ok=True)
        self.ca = os.path.join(d, "ca.crt")
        self.server_key = os.path.join(d, "server.key")
        self.server = os.path.join(d, "server.crt")
        self.client_key = os.path.join(d, "client.key")
        self.client = os.path.join(d, "client.crt")
        ca_key = os.path.join(d, "ca.key")
        ext = os.path.join(d, "server.ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
        run(["openssl", "req", "-x509", *ec, "-keyout", ca_key, "-out", self.ca, "-days", "2",
             "-subj", "/CN=receptor de prueba CA"])
        csr = os.path.join(d, "server.csr")
        run(["openssl", "req", "-new", *ec, "-keyout", self.server_key, "-out", csr,
             "-subj", "/CN=127.0.0.1"])
        run(["openssl", "x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", ca_key,
             "-CAcreateserial", "-out", self.server, "-days", "2", "-extfile", ext])
        run(["openssl", "req", "-x509", *ec, "-keyout", self.client_key, "-out", self.client,
             "-days", "2", "-subj", "/CN=EST-WINE",
             "-addext", "keyUsage=critical,digitalSignature",
             "-addext", "extendedKeyUsage=clientAuth"])


class Receiver:
    """storescp over TLS on 127.0.0.1, trusting the station's certificate only."""

    def __init__(self, tmp, certs):
        self.port = free_port()
        self.dir = os.path.join(tmp, "recibido")
        os.makedirs(self.dir)
        self.log_path = os.path.join(tmp, "storescp.log")
        self._log = open(self.log_path, "wb")
        env = dict(os.environ, TCP_NODELAY="1")
        self.proc = subprocess.Popen(
            ["storescp", "-v", "+tls", certs.server_key, certs.server, "+cf", certs.client,
             "-od", self.dir, str(self.port)],
            stdout=self._log, stderr=subprocess.STDOUT, env=env, start_new_session=True)
        if not wait_for(self._listening, 20):
            raise RuntimeError("storescp did not start:\n" + self.log())

    def _listening(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def address(self):
        return "127.0.0.1:%d" % self.port

    def files(self):
        return sorted(os.listdir(self.dir))

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.close()


# ---- images ----

def _element(tag, vr, value):
    group, elem = tag
    if len(value) % 2:
        value += b"\0" if vr in ("UI", "OB") else b" "
    head = struct.pack("<HH", group, elem) + vr.encode()
    if vr in ("OB", "OW", "SQ", "UN", "UT"):
        return head + b"\0\0" + struct.pack("<I", len(value)) + value
    return head + struct.pack("<H", len(value)) + value


def dicom_bytes(seed, rows=16, cols=16):
    """A small gray Secondary Capture file, Explicit VR Little Endian, whose
    pixels (and so its content) depend on seed."""
    uid = "2.25.%d" % (int(time.time() * 1e6) * 1000 + seed)
    sc = b"1.2.840.10008.5.1.4.1.1.7"
    ts = b"1.2.840.10008.1.2.1"
    meta_body = (_element((2, 1), "OB", b"\0\1") + _element((2, 2), "UI", sc) +
                 _element((2, 3), "UI", uid.encode()) + _element((2, 0x10), "UI", ts) +
                 _element((2, 0x12), "UI", b"1.2.826.0.1.3680043.2.1143.1"))
    meta = struct.pack("<HH", 2, 0) + b"UL" + struct.pack("<HI", 4, len(meta_body)) + meta_body
    pixels = bytes((seed * 37 + r * 7 + c * 3) % 256 for r in range(rows) for c in range(cols))
    ds = (_element((8, 0x16), "UI", sc) + _element((8, 0x18), "UI", uid.encode()) +
          _element((8, 0x60), "CS", b"OT") + _element((0x10, 0x10), "PN", b"PRUEBA^WINE") +
          _element((0x20, 0x0D), "UI", (uid + ".1").encode()) +
          _element((0x20, 0x0E), "UI", (uid + ".2").encode()) +
          _element((0x28, 0x02), "US", struct.pack("<H", 1)) +
          _element((0x28, 0x04), "CS", b"MONOCHROME2") +
          _element((0x28, 0x10), "US", struct.pack("<H", rows)) +
          _element((0x28, 0x11), "US", struct.pack("<H", cols)) +
          _element((0x28, 0x100), "US", struct.pack("<H", 8)) +
          _element((0x28, 0x101), "US", struct.pack("<H", 8)) +
          _element((0x28, 0x102), "US", struct.pack("<H", 7)) +
          _element((0x28, 0x103), "US", struct.pack("<H", 0)) +
          _element((0x7FE0, 0x10), "OB", pixels))
    return b"\0" * 128 + b"DICM" + meta + ds


def hidden_nesting_bytes(levels=50000):
    """A DICOM file that once crashed DCMTK's reader, and the agent with it:
    a sequence of defined length that a sequence delimiter ends at once, and
    within its declared length sequences nested levels deep, which a walk
    that skips that sequence to its end never sees."""
    sc = b"1.2.840.10008.5.1.4.1.1.7"
    uid = ("2.25.%d" % (int(time.time() * 1e6) * 1000 + 999)).encode()
    meta_body = (_element((2, 1), "OB", b"\0\1") + _element((2, 2), "UI", sc) +
                 _element((2, 3), "UI", uid) + _element((2, 0x10), "UI", b"1.2.840.10008.1.2.1"))
    meta = struct.pack("<HH", 2, 0) + b"UL" + struct.pack("<HI", 4, len(meta_body)) + meta_body
    undefined = 0xFFFFFFFF
    deep = ((struct.pack("<HH", 8, 0x1140) + b"SQ\0\0" + struct.pack("<I", undefined) +
             struct.pack("<HHI", 0xFFFE, 0xE000, undefined)) * levels +
            (struct.pack("<HHI", 0xFFFE, 0xE00D, 0) + struct.pack("<HHI", 0xFFFE, 0xE0DD, 0)) * levels)
    early = (struct.pack("<HH", 8, 0x1115) + b"SQ\0\0" + struct.pack("<I", 8 + len(deep)) +
             struct.pack("<HHI", 0xFFFE, 0xE0DD, 0))
    ds = (_element((8, 0x16), "UI", sc) + _element((8, 0x18), "UI", uid) + early + deep +
          _element((0x20, 0x0D), "UI", uid + b".1"))
    return b"\0" * 128 + b"DICM" + meta + ds


def make_images(d, seed):
    """Writes one DICOM file and a JPEG and a BMP made from it (by DCMTK's
    dcmj2pnm) into d; returns their three paths."""
    os.makedirs(d, exist_ok=True)
    dcm = os.path.join(d, "src%d.dcm" % seed)
    with open(dcm, "wb") as f:
        f.write(dicom_bytes(seed))
    jpg = os.path.join(d, "src%d.jpg" % seed)
    bmp = os.path.join(d, "src%d.bmp" % seed)
    run(["dcmj2pnm", "+oj", dcm, jpg])
    run(["dcmj2pnm", "+ob", dcm, bmp])
    return dcm, jpg, bmp


def drop(src, dest):
    """Puts a file into the watched folder whole: written aside, then renamed in."""
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    tmp = os.path.join(os.path.dirname(dest), "~" + os.path.basename(dest))
    shutil.copyfile(src, tmp)
    os.replace(tmp, dest)


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def today():
    return datetime.date.today().isoformat()


class Station:
    """A station folder on the prefix's C: drive: the program, config.ini and
    the identity files under certs\\, as the operator unpacks them."""

    def __init__(self, prefix, certs, win_dir, server, extra=""):
        self.prefix = prefix
        self.win_dir = win_dir
        self.dir = prefix.unix(win_dir)
        os.makedirs(os.path.join(self.dir, "certs"))
        shutil.copyfile(EXE, os.path.join(self.dir, EXE_NAME))
        shutil.copyfile(certs.client, os.path.join(self.dir, "certs", "cliente.crt"))
        shutil.copyfile(certs.client_key, os.path.join(self.dir, "certs", "cliente.key"))
        shutil.copyfile(certs.ca, os.path.join(self.dir, "certs", "receptor-ca.crt"))
        self.watch_win = win_dir + "\\entrada"
        os.makedirs(prefix.unix(self.watch_win))
        config = ("; station written by the wine test\r\n"
                  "estacion = EST-WINE\r\n"
                  "carpeta = %s\r\n"
                  "%s"
                  "sondeo_segundos = 1\r\n"
                  "lecturas_estables = 1\r\n%s") % (
                      self.watch_win, "servidor = %s\r\n" % server if server else "", extra)
        with open(os.path.join(self.dir, "config.ini"), "w", newline="") as f:
            f.write(config)

    @property
    def exe(self):
        return self.win_dir + "\\" + EXE_NAME

    def start(self, args, env=None):
        return Program(self.prefix.spawn(self.exe, args, env))

    def start_tty(self, args):
        return self.prefix.spawn_tty(self.exe, args)


HOLDER_CXX = "x86_64-w64-mingw32-g++-posix"


def build_holder(prefix, win_path):
    """Builds holder.cpp (a scanner that holds a file open sharing read,
    write and delete) into the prefix at win_path."""
    here = os.path.dirname(os.path.abspath(__file__))
    out = prefix.unix(win_path)
    os.makedirs(os.path.dirname(out), exist_ok=True)
    run([HOLDER_CXX, "-O1", "-static", "-o", out, os.path.join(here, "holder.cpp")], timeout=300)


class Holder:
    """holder.exe holding one file of the prefix open until release()."""

    def __init__(self, prefix, exe_win, path_win):
        self.prog = Program(prefix.spawn(exe_win, [path_win]))
        if not wait_for(lambda: "held" in self.prog.out or self.prog.proc.poll() is not None, 60):
            self.prog.kill()
            raise RuntimeError("holder did not start")
        if "held" not in self.prog.out:
            self.prog.kill()
            raise RuntimeError("holder: " + self.prog.out + self.prog.err)

    def release(self):
        """Lets go of the file; the holder's exit code."""
        self.prog.send("\n")
        try:
            return self.prog.wait(60)
        finally:
            self.prog.kill()


class Sandbox:
    """The temporary folder of one test with what lives in it."""

    def __init__(self, name):
        self.tmp = tempfile.mkdtemp(prefix="vestrano-wine-%s-" % name)
        self._closers = []

    def add(self, closer):
        self._closers.append(closer)

    def close(self, keep=False):
        for c in reversed(self._closers):
            try:
                c()
            except Exception as e:  # cleanup goes on
                print("cleanup:", e)
        if not keep:
            shutil.rmtree(self.tmp, ignore_errors=True)
