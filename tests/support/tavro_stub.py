#!/usr/bin/env python3
"""A stand-in for the central service's enrollment endpoint, for tests.

Usage: tavro_stub.py DIR
Makes in DIR a test CA (ca.crt), a server certificate under it for 127.0.0.1,
tavro.test and alt.test (server.crt/server.key) and an unrelated CA
(other-ca.crt); serves HTTPS on 127.0.0.1 and an HTTP CONNECT proxy that
reaches that server whatever host it is asked for; prints
"PORTS <https> <proxy>" once both listen; logs every request as one JSON line
in DIR/requests.log; ends when its standard input closes.

The answer is chosen by the request path: /s/<scenario>/...; see SCENARIOS.
"""
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DIR = sys.argv[1]
LOG_LOCK = threading.Lock()

CA_PEM = "-----BEGIN CERTIFICATE-----\nMIIBfake\n-----END CERTIFICATE-----\n"


def ok_body(**changes):
    body = {
        "stationId": "st-42",
        "name": "Sala 1",
        "callingAe": "VESTRANO_01",
        "receiver": {"host": "10.0.0.7", "port": 11112, "calledAe": "TAVRO_STORE"},
        "receiverCaPem": CA_PEM,
    }
    for k, v in changes.items():
        if k.startswith("r_"):
            body["receiver"][k[2:]] = v
        elif v is None:
            body.pop(k, None)
        else:
            body[k] = v
    return json.dumps(body).encode()


def raw(text):
    return text.encode()


LIMIT = 1048576

# scenario -> (status, headers, body)
SCENARIOS = {
    "ok": (200, {}, ok_body()),
    "ok201noname": (201, {}, ok_body(name=None)),
    "ipv6": (200, {}, ok_body(r_host="fd00::5", r_port=104)),
    "casekeys": (200, {}, raw(
        '{"StationId":"st-42","NAME":"Sala 1","CallingAE":"VESTRANO_01","extra":[1,2],'
        '"Receiver":{"HOST":"10.0.0.7","Port":11112,"calledae":"TAVRO_STORE"},'
        '"receivercapem":%s}' % json.dumps(CA_PEM))),
    "nulls": (200, {}, raw(
        '{"name":null,"stationId":"st-42","callingAe":"VESTRANO_01","receiverCaPem":%s,'
        '"receiver":{"host":"10.0.0.7","port":11112,"calledAe":"TAVRO_STORE","x":null}}'
        % json.dumps(CA_PEM))),
    "portstring": (200, {}, ok_body(r_port="104")),
    "portfloat": (200, {}, ok_body(r_port=104.5)),
    "portbig": (200, {}, ok_body(r_port=2147483648)),
    "port0": (200, {}, ok_body(r_port=0)),
    "port65536": (200, {}, ok_body(r_port=65536)),
    "nocert": (200, {}, ok_body(receiverCaPem="MIIBfake")),
    "namenumber": (200, {}, ok_body(name=7)),
    "ae17": (200, {}, ok_body(callingAe="A" * 17)),
    "ae16": (200, {}, ok_body(callingAe="A" * 16)),
    "hostlf": (200, {}, ok_body(r_host="10.0.0.7\nsin_tls = si")),
    "aecr": (200, {}, ok_body(r_calledAe="STORE\r")),
    "hostquoted": (200, {}, ok_body(r_host='"127.0.0.1"')),
    "hostblank": (200, {}, ok_body(r_host="evil host")),
    "aequoted": (200, {}, ok_body(callingAe='"X"')),
    "array": (200, {}, raw("[1,2]")),
    "trailing": (200, {}, ok_body() + b" {}"),
    "s204": (204, {}, b""),
    "s400": (400, {}, raw('{"message":"certificado vencido"}')),
    "s409": (409, {}, raw('{"message":"la estaci\\u00f3n ya existe"}')),
    "s410": (410, {}, raw('{"message":"ignored"}')),
    "s404": (404, {}, b"not found"),
    "s422": (422, {}, raw('{"message":"falta el \\"hostname\\""}')),
    "s422num": (422, {}, raw('{"message":12.5}')),
    "s422html": (422, {"Content-Type": "text/html"}, raw("<html>no</html>")),
    "s429": (429, {}, raw('{"message":"slow down"}')),
    "s500": (500, {"Content-Type": "text/html"}, raw("<html><body>Internal Server Error</body></html>")),
    "s503": (503, {}, b""),
    "atlimit": (500, {}, b"x" * LIMIT),
    "overlimit": (200, {}, b"x" * (LIMIT + 1)),
    "overlimit404": (404, {}, b"x" * (LIMIT + 1)),
    "r303": (303, {"Location": "/s/getonly/stations/enroll"}, b"see other"),
    "r302": (302, {"Location": "/s/getonly/stations/enroll"}, b""),
    "r307": (307, {"Location": "/s/postonly/stations/enroll"}, b""),
    "r308": (308, {"Location": "/s/postonly/stations/enroll"}, b""),
    "r307noloc": (307, {}, b""),
    "r300": (300, {"Location": "/s/ok/stations/enroll"}, b""),
    "tohttp": (302, {"Location": "http://127.0.0.1:1/s/ok/stations/enroll"}, b""),
}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
        }
        with LOG_LOCK, open(os.path.join(DIR, "requests.log"), "a") as f:
            f.write(json.dumps(entry) + "\n")
        parts = self.path.split("/")
        name = parts[2] if len(parts) > 2 and parts[1] == "s" else ""
        if name == "getonly":
            status, headers, out = SCENARIOS["ok"] if self.command == "GET" else (405, {}, b"")
        elif name == "postonly":
            status, headers, out = SCENARIOS["ok"] if self.command == "POST" else (405, {}, b"")
        elif name == "bycode":
            try:
                code = json.loads(body).get("code")
            except ValueError:
                code = None
            status, headers, out = SCENARIOS["ok" if code == "GOOD" else "s410"]
        elif name.startswith("loop"):
            n = int(name[4:])
            if n == 0:
                status, headers, out = SCENARIOS["ok"]
            else:
                status, headers, out = 307, {"Location": "/s/loop%d/stations/enroll" % (n - 1)}, b""
        elif name == "cut":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        else:
            status, headers, out = SCENARIOS.get(name, (418, {}, b"unknown scenario"))
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        if status != 204:
            self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        if status != 204:
            self.wfile.write(out)

    do_POST = handle_any
    do_GET = handle_any


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, cwd=DIR,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certs():
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt", "-days", "2",
            "-subj", "/CN=Tavro Test CA")
    openssl("req", "-x509", *ec, "-keyout", "other-ca.key", "-out", "other-ca.crt", "-days", "2",
            "-subj", "/CN=Other Test CA")
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=tavro.test")
    with open(os.path.join(DIR, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:tavro.test,DNS:alt.test\n"
                "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "server.ext", "-out", "server.crt")


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def proxy_conn(conn, https_port):
    head = b""
    while b"\r\n\r\n" not in head:
        data = conn.recv(4096)
        if not data:
            conn.close()
            return
        head += data
    line = head.split(b"\r\n", 1)[0].decode()
    method, target = line.split(" ")[:2]
    with LOG_LOCK, open(os.path.join(DIR, "requests.log"), "a") as f:
        f.write(json.dumps({"method": method, "path": target, "proxy": True}) + "\n")
    if method != "CONNECT" or not target.endswith(":%d" % https_port):
        conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
        conn.close()
        return
    up = socket.create_connection(("127.0.0.1", https_port))
    conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    threading.Thread(target=pipe, args=(up, conn), daemon=True).start()
    pipe(conn, up)


def proxy_loop(listener, https_port):
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=proxy_conn, args=(conn, https_port), daemon=True).start()


def main():
    make_certs()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(os.path.join(DIR, "server.crt"), os.path.join(DIR, "server.key"))
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.daemon_threads = True
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    https_port = httpd.server_address[1]

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    threading.Thread(target=proxy_loop, args=(listener, https_port), daemon=True).start()
    threading.Thread(target=httpd.serve_forever, daemon=True).start()

    print("PORTS %d %d" % (https_port, listener.getsockname()[1]), flush=True)
    sys.stdin.read()  # until the test closes our input or ends


if __name__ == "__main__":
    main()
