#!/usr/bin/env python3
"""A store that answers the ways a real one may fail after saying 200: a copy whose body is an
error, a batch delete that keeps some keys (each with its own error), upload completions that fail
(always, once, with a refusal, or late), parts whose CRC32 is checked, and a store that refuses
checksums (key plain.bin). GET /_aborts lists the keys whose uploads were aborted.
Listings are hostile by bucket name (see do_GET). GET /count answers how many listings it served.
Prints its address when it listens; runs until stopped."""
import base64, ctypes, http.server, signal, socketserver, sys, threading, time, urllib.parse, zlib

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

    def listing(self, contents, truncated=False, token=None, prefixes=()):
        body = "<ListBucketResult>" + "".join(f"<CommonPrefixes><Prefix>{p}</Prefix></CommonPrefixes>" for p in prefixes)
        body += "".join(f"<Contents><Key>{k}</Key><Size>1</Size><LastModified>2024-01-01T00:00:00.000Z"
                        "</LastModified></Contents>" for k in contents)
        body += f"<IsTruncated>{'true' if truncated else 'false'}</IsTruncated>"
        if token:
            body += f"<NextContinuationToken>{token}</NextContinuationToken>"
        self.reply(200, (body + "</ListBucketResult>").encode())

    def do_GET(self):
        if self.path.endswith("/_aborts"):
            with lock:
                return self.reply(200, " ".join(aborts).encode())
        url = urllib.parse.urlsplit(self.path)
        bucket, _, key = url.path[1:].partition("/")
        q = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        if bucket == "count":
            return self.reply(200, str(Handler.listings).encode())
        if "list-type" not in q:
            if bucket == "drip":  # the head, then a byte now and then
                self.send_response(200)
                self.send_header("Content-Length", "1000")
                self.end_headers()
                try:
                    for _ in range(1000):
                        self.wfile.write(b"x")
                        self.wfile.flush()
                        time.sleep(0.2)
                except OSError:
                    pass
                return
            return self.reply(200, b"object " + key.encode())
        with Handler.lock:
            Handler.listings += 1
            n = Handler.listings
        token = q.get("continuation-token", "")
        if bucket == "same":  # "more" for ever, with the same token (a one-key look finds nothing)
            if q.get("max-keys") == "1":
                return self.listing([])
            return self.listing([f"k{n}"], True, "again")
        if bucket == "endless":  # "more" for ever, each token new
            return self.listing([f"k{n}"], True, f"t{n}")
        if bucket == "over":  # more keys than asked for
            return self.listing([f"k{i}" for i in range(int(q["max-keys"]) + 1)])
        if bucket == "notoken":  # cut short without saying where to go on
            return self.listing(["a"], True)
        if bucket == "huge":  # a page of over 16 MiB
            return self.listing(["x" * 1024 + str(i) for i in range(17 * 1024)])
        if bucket == "drip":
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            try:
                for _ in range(1000):
                    self.wfile.write(b" ")
                    self.wfile.flush()
                    time.sleep(0.2)
            except OSError:
                pass
            return
        if bucket == "nul":  # a key cut at a NUL would name another object
            return self.listing(["d/b&#0;.txt", "d/b"])
        return self.listing([])

    def do_PUT(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n)
        crc = self.headers.get("x-amz-checksum-crc32")
        if crc is not None and crc != base64.b64encode(zlib.crc32(body).to_bytes(4, "big")).decode():
            return self.reply(400, b"<Error><Code>BadDigest</Code><Message>The CRC32 did not match.</Message></Error>")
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

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode()
        if "delete" in self.path:
            import re
            keys = re.findall(r"<Key>(.*?)</Key>", body)
            errs = "".join(f"<Error><Key>{k}</Key><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"
                           for k in keys if k.startswith("locked/"))
            return self.reply(200, f"<DeleteResult>{errs}</DeleteResult>".encode())
        key = self.path.split("?")[0].rsplit("/", 1)[-1]
        if "uploads" in self.path:
            if key == "plain.bin" and self.headers.get("x-amz-checksum-algorithm"):
                return self.reply(400, b"<Error><Code>InvalidArgument</Code><Message>Unknown header.</Message></Error>")
            return self.reply(200, b"<InitiateMultipartUploadResult><UploadId>u1</UploadId></InitiateMultipartUploadResult>")
        with lock:
            completions[key] = seen = completions.get(key, 0) + 1
        done = b"<CompleteMultipartUploadResult><ETag>\"abc-5\"</ETag></CompleteMultipartUploadResult>"
        if key == "retry.bin" and seen > 1:
            return self.reply(200, done if body.count("<ChecksumCRC32>") == 5 else b"<Error><Code>InvalidRequest</Code>"
                              b"<Message>A part's checksum is missing.</Message></Error>")
        if key == "plain.bin" and "ChecksumCRC32" not in body:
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


Handler.listings = 0
Handler.lock = threading.Lock()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
print(f"127.0.0.1:{server.server_address[1]}", flush=True)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
server.serve_forever()
