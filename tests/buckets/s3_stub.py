#!/usr/bin/env python3
"""A store that answers the ways a real one may fail after saying 200: a copy whose body is an
error, a batch delete that keeps some keys (each with its own error), upload completions that fail
(always, once, with a refusal, or late). GET /_aborts lists the keys whose uploads were aborted.
Prints its address when it listens; runs until stopped."""
import ctypes, http.server, signal, socketserver, sys, threading, time

completions = {}  # key -> completion requests seen
aborts = []
lock = threading.Lock()

ctypes.CDLL("libc.so.6").prctl(1, signal.SIGTERM)  # end with the test that started us


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # answers Expect: 100-continue
    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_PUT(self):
        n = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(n)
        if self.headers.get("x-amz-copy-source"):
            return self.reply(200, b"<?xml version='1.0'?><Error><Code>InternalError</Code>"
                                   b"<Message>We encountered an internal error. Please try again.</Message></Error>")
        self.reply(200, headers=[("ETag", '"abc"')])

    def do_HEAD(self):
        if "/to" in self.path:
            return self.reply(404)
        headers = [("Content-Type", "text/plain")]
        if "/late.bin" in self.path:
            headers.append(("ETag", '"abc-5"'))  # the late completion went through, in five parts
        self.reply(200, headers=headers)

    def do_GET(self):
        if self.path.endswith("/_aborts"):
            with lock:
                return self.reply(200, " ".join(aborts).encode())
        self.reply(404)

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode()
        if "delete" in self.path:
            import re
            keys = re.findall(r"<Key>(.*?)</Key>", body)
            errs = "".join(f"<Error><Key>{k}</Key><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"
                           for k in keys if k.startswith("locked/"))
            return self.reply(200, f"<DeleteResult>{errs}</DeleteResult>".encode())
        if "uploads" in self.path:
            return self.reply(200, b"<InitiateMultipartUploadResult><UploadId>u1</UploadId></InitiateMultipartUploadResult>")
        key = self.path.split("?")[0].rsplit("/", 1)[-1]
        with lock:
            completions[key] = seen = completions.get(key, 0) + 1
        done = b"<CompleteMultipartUploadResult><ETag>\"abc-5\"</ETag></CompleteMultipartUploadResult>"
        if key == "retry.bin" and seen > 1:
            return self.reply(200, done)
        if key == "refused.bin":
            return self.reply(400, b"<Error><Code>InvalidPart</Code><Message>One or more parts could not be found.</Message></Error>")
        if key == "late.bin":
            if seen > 1:
                return self.reply(404, b"<Error><Code>NoSuchUpload</Code><Message>The upload does not exist.</Message></Error>")
            time.sleep(1.5)  # past the client's wait; the object stands whole all the same
            return self.reply(200, done)
        return self.reply(200, b"<Error><Code>InternalError</Code><Message>Completion failed.</Message></Error>")

    def do_DELETE(self):
        if "uploadId" in self.path:
            with lock:
                aborts.append(self.path.split("?")[0].rsplit("/", 1)[-1])
        self.reply(204)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
print(f"127.0.0.1:{server.server_address[1]}", flush=True)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
server.serve_forever()
