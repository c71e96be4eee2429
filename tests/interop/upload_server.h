// A small HTTP server for the proxy interop tests (Python, started by the
// test): it answers every POST with the SHA-256 and length of the body it
// received, and a WebSocket upgrade with an echo of one text frame. Run it
// as `python3 <script> <port>`; it prints "listening" once bound.
#pragma once

#include <string_view>

namespace core::test {

// The Python program is kept as one raw string, so it must not contain the closing delimiter. A
// POST body is hashed as it arrives: a chunked one chunk by chunk, up to the zero-size chunk and
// its trailer lines, one with Content-Length in reads of at most 65536 bytes. The trailer lines
// must be consumed, or they would be taken for the next request on a kept-open connection. The
// answer is the hex digest, a space and the decimal length, so an empty body gives a length of 0.
// The upgrade path ends its connection after the echoed frame, while the POST path leaves it open.
inline constexpr std::string_view kUploadServer = R"PY(
# Answers every POST with the SHA-256 and length of its body (Content-Length
# or chunked), and a WebSocket upgrade with an echo of one text frame.
import base64
import hashlib
import http.server
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        h = hashlib.sha256()
        n = 0
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                data = self.rfile.read(size)
                h.update(data)
                n += len(data)
                self.rfile.readline()
        else:
            left = int(self.headers.get("Content-Length", "0"))
            while left > 0:
                data = self.rfile.read(min(left, 65536))
                if not data:
                    break
                h.update(data)
                n += len(data)
                left -= len(data)
        body = ("%s %d" % (h.hexdigest(), n)).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.headers.get("Upgrade", "").lower() != "websocket":
            self.send_error(404)
            return
        key = self.headers["Sec-WebSocket-Key"]
        accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept.decode())
        self.end_headers()
        self.wfile.flush()
        # One masked client frame (payload < 126 bytes) back unmasked.
        head = self.rfile.read(2)
        size = head[1] & 0x7F
        mask = self.rfile.read(4)
        data = bytes(b ^ mask[i % 4] for i, b in enumerate(self.rfile.read(size)))
        self.wfile.write(bytes([0x81, len(data)]) + data)
        self.wfile.flush()
        self.close_connection = True

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
print("listening", flush=True)  # bound by this process, not by a neighbour on a reused port
server.serve_forever()
)PY";

}  // namespace core::test
