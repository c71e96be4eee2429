#!/usr/bin/python3
"""A stand-in for the desktop application's service, for tests only.

Serves HTTPS on 127.0.0.1 with a throw-away CA (written to <dir>/ca.pem), opens
each login body with its own implementation of the sealing (AES-256-CBC,
PKCS#7, Base64 in the multipart field "data"), answers from a scenario that a
plain-HTTP control port on 127.0.0.1 replaces, and keeps a journal of the
requests. Also serves the health URL (/generate_204) and rule lists
(/ruleset/<name>.yaml) so that no generated URL leaves the machine.

usage: fake_service.py <dir> <login key> <vector seed>
prints "ready <https port> <control port>" once both listen.

Control port: POST /scenario (JSON, replaces the scenario), GET /journal
(JSON list), POST /reset (empties the journal), GET /connections
({"accepted": n, "closed": n}: TCP connections of the HTTPS port since start).
Scenario keys: "login" {"status": HTTP status, "body": JSON value or
"raw": text, "stall": seconds, "close": answer with "Connection: close" and
close, "drop": close after the answer without saying so}, "version" (the
same), "pictures" {path: {"status", "raw"}}.
"""
import base64
import datetime
import hashlib
import http.server
import ipaddress
import json
import ssl
import sys
import threading
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, padding, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.x509.oid import NameOID

workdir, login_key, seed = sys.argv[1], sys.argv[2].encode(), sys.argv[3]

iv = seed
for _ in range(1000):
    iv = hashlib.md5(iv.encode()).hexdigest()
iv = iv[:16].encode()

lock = threading.Lock()
scenario = {}
journal = []
connections = {"accepted": 0, "closed": 0}


def make_certs():
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "fake service test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=1))
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "service.test")]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([
                x509.DNSName("service.test"), x509.DNSName("localhost"),
                x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    with open(workdir + "/ca.pem", "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    with open(workdir + "/server.pem", "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(workdir + "/server.key", "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))


def open_body(text):
    """Base64 -> AES-256-CBC -> PKCS#7 -> JSON, each step checked strictly."""
    raw = base64.b64decode(text, validate=True)
    dec = Cipher(algorithms.AES(login_key), modes.CBC(iv)).decryptor()
    padded = dec.update(raw) + dec.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    plain = unpadder.update(padded) + unpadder.finalize()
    return plain.decode(), len(raw)


def form_field(content_type, body):
    """The single multipart field "data" (boundary from the header)."""
    marker = "boundary="
    boundary = content_type[content_type.index(marker) + len(marker):].strip('"').encode()
    parts = body.split(b"--" + boundary)
    if not parts[-1].startswith(b"--"):
        raise ValueError("form not closed")
    fields = [p for p in parts[1:-1]]
    if len(fields) != 1:
        raise ValueError("%d form fields" % len(fields))
    head, _, value = fields[0].partition(b"\r\n\r\n")
    if b'name="data"' not in head:
        raise ValueError("field is not data")
    return value[:-2].decode() if value.endswith(b"\r\n") else value.decode()


def answer(handler, spec):
    if spec.get("stall"):
        time.sleep(min(float(spec["stall"]), 30))
    status = spec.get("status", 200)
    if "raw" in spec:
        data = spec["raw"].encode()
    else:
        data = json.dumps(spec.get("body", {}), ensure_ascii=False).encode()
    handler.send_response(status)
    handler.send_header("Content-Length", str(len(data)))
    if spec.get("close"):
        handler.send_header("Connection", "close")
    handler.end_headers()
    handler.wfile.write(data)
    if spec.get("close") or spec.get("drop"):
        handler.close_connection = True


class Service(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, **extra):
        entry = {"method": self.command, "path": self.path, "headers": dict(self.headers.items())}
        entry.update(extra)
        with lock:
            journal.append(entry)

    def do_GET(self):
        with lock:
            s = dict(scenario)
        self.record()
        if self.path == "/app/pc_version":
            answer(self, s.get("version", {"body": {"v": "1.4.2"}}))
        elif self.path in s.get("pictures", {}):
            answer(self, s["pictures"][self.path])
        elif self.path == "/generate_204":
            self.send_response(204)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif self.path.startswith("/ruleset/") and self.path.endswith(".yaml"):
            answer(self, {"raw": "payload: []\n"})
        else:
            answer(self, {"status": 404, "raw": "not found"})

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with lock:
            s = dict(scenario)
        try:
            field = form_field(self.headers.get("Content-Type", ""), body)
            plain, sealed_len = open_body(field)
            keys = list(json.loads(plain).keys())
            self.record(body=plain, keys=keys, sealed_len=sealed_len)
        except Exception as e:  # the journal says why the body was refused
            self.record(error=repr(e))
            answer(self, {"status": 400, "raw": "bad body"})
            return
        if self.path in ("/user/login_v2", "/user/check_by_app_v2"):
            answer(self, s.get("login", {"body": {"login_status": 1, "login_text": "no scenario"}}))
        else:
            answer(self, {"status": 404, "raw": "not found"})


class Control(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, value):
        data = json.dumps(value, ensure_ascii=False).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        with lock:
            self.reply(journal if self.path == "/journal" else connections if self.path == "/connections" else {})

    def do_POST(self):
        global scenario
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with lock:
            if self.path == "/scenario":
                scenario = json.loads(body)
            elif self.path == "/reset":
                journal.clear()
        self.reply({})


class CountingServer(http.server.ThreadingHTTPServer):
    """Counts the connections it accepts and those that end."""

    def process_request(self, request, client_address):
        with lock:
            connections["accepted"] += 1
        super().process_request(request, client_address)

    def shutdown_request(self, request):
        super().shutdown_request(request)
        with lock:
            connections["closed"] += 1


def main():
    make_certs()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(workdir + "/server.pem", workdir + "/server.key")
    service = CountingServer(("127.0.0.1", 0), Service)
    service.daemon_threads = True
    service.socket = ctx.wrap_socket(service.socket, server_side=True)
    control = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Control)
    control.daemon_threads = True
    threading.Thread(target=control.serve_forever, daemon=True).start()
    print("ready %d %d" % (service.server_address[1], control.server_address[1]), flush=True)
    service.serve_forever()


main()
