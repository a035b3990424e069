#!/usr/bin/env python3
"""A scriptable HTTP(S) server for the remote-input tests, on 127.0.0.1 only.

  loopback_server.py serve --root DIR --log FILE [--routes FILE] [--cert C --key K]
                     [--aws KEY:SECRET:REGION:SUFFIX] [--oss KEY:SECRET:SUFFIX] [--lifetime S]
      Prints "PORT <n>" once listening. Serves files under DIR with HEAD and
      ranged GET. The routes file (JSON, re-read per request) maps
      "METHOD /target", "/target" or "/path" to a list of responses used in
      turn (the last one repeats). Every request is logged to FILE as a JSON
      line, and every closed connection as {"closed": id}. With --aws or
      --oss, requests must carry a valid signature, checked here with an
      implementation of the published algorithms of its own. Exits by itself
      after --lifetime seconds.

  loopback_server.py sigv4 SECRET METHOD PATH QUERY AMZDATE REGION SERVICE NAME:VALUE...
  loopback_server.py oss SECRET STRING_TO_SIGN_LINES...
      Print a signature computed here, for comparison with the client's.
"""
import base64
import email.utils
import hashlib
import hmac
import json
import os
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

REASONS = {200: "OK", 206: "Partial Content", 301: "Moved Permanently", 302: "Found",
           307: "Temporary Redirect", 403: "Forbidden", 404: "Not Found", 407: "Proxy Authentication Required",
           416: "Range Not Satisfiable", 429: "Too Many Requests", 500: "Internal Server Error",
           503: "Service Unavailable"}


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


def sigv4(secret, method, path, query, headers, amz_date, region, service):
    """headers: list of (lower-case name, value) in signing order."""
    canonical_headers = "".join("%s:%s\n" % (n, v.strip(" \t")) for n, v in headers)
    signed = ";".join(n for n, _ in headers)
    payload = dict(headers).get("x-amz-content-sha256", sha256_hex(b""))
    creq = "\n".join([method, path, query, canonical_headers, signed, payload])
    scope = "%s/%s/%s/aws4_request" % (amz_date[:8], region, service)
    sts = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, sha256_hex(creq.encode())])
    key = ("AWS4" + secret).encode()
    for part in (amz_date[:8], region, service, "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    return hmac.new(key, sts.encode(), hashlib.sha256).hexdigest()


def oss_signature(secret, string_to_sign):
    mac = hmac.new(secret.encode(), string_to_sign.encode(), hashlib.sha1).digest()
    return base64.b64encode(mac).decode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        srv = self.server
        with srv.lock:
            srv.next_conn += 1
            self.conn_id = srv.next_conn
        if srv.tls:
            self.request = srv.tls.wrap_socket(self.request, server_side=True)
        super().setup()

    def finish(self):
        try:
            super().finish()
            # The FIN goes out before the log says closed: socketserver
            # closes the socket only after finish, and a test that waits for
            # the log must see the connection closed.
            try:
                self.request.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        finally:
            self.server.log({"closed": self.conn_id})

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.serve()

    def do_HEAD(self):
        self.serve()

    # ------------------------------------------------------------ helpers
    def header_map(self):
        out = {}
        for k, v in self.headers.items():
            k = k.lower()
            out[k] = out[k] + "," + v if k in out else v
        return out

    def send(self, status, headers, body=b"", reason=None, version="HTTP/1.1", length=True, chunks=None):
        head = "%s %d %s\r\n" % (version, status, reason if reason is not None else REASONS.get(status, "Status"))
        names = {k.lower() for k, _ in headers}
        if chunks is not None:
            headers = headers + [("Transfer-Encoding", "chunked")]
        elif length and "content-length" not in names:
            headers = headers + [("Content-Length", str(len(body)))]
        for k, v in headers:
            head += "%s: %s\r\n" % (k, v)
        out = head.encode("latin-1") + b"\r\n"
        if self.command != "HEAD":
            if chunks is not None:
                for c in chunks:
                    c = c.encode("latin-1")
                    out += b"%x\r\n%s\r\n" % (len(c), c)
                out += b"0\r\n\r\n"
            else:
                out += body
        self.wfile.write(out)
        if version != "HTTP/1.1":
            self.close_connection = True

    def route(self):
        routes_file = self.server.routes
        if not routes_file or not os.path.exists(routes_file):
            return None
        with open(routes_file) as f:
            routes = json.load(f)
        path = self.path.split("?", 1)[0]
        for key in ("%s %s" % (self.command, self.path), self.path, "%s %s" % (self.command, path), path):
            if key in routes:
                with self.server.lock:
                    n = self.server.counts.get(key, 0)
                    self.server.counts[key] = n + 1
                items = routes[key]
                return items[min(n, len(items) - 1)]
        return None

    def serve_file(self, name, extra=(), lastmod=None, ignore_range=False):
        full = os.path.join(self.server.root, name.lstrip("/"))
        if not os.path.isfile(full):
            self.send(404, [], b"no such file\n")
            return
        size = os.path.getsize(full)
        if lastmod is None:
            lastmod = email.utils.formatdate(os.path.getmtime(full), usegmt=True)
        headers = [("Last-Modified", lastmod)] + list(extra)
        rng = self.headers.get("Range")
        if self.command == "HEAD":
            self.send(200, headers + [("Content-Length", str(size))])
            return
        with open(full, "rb") as f:
            data = f.read()
        if rng and not ignore_range and rng.startswith("bytes="):
            a, b = rng[6:].split("-")
            a, b = int(a), min(int(b), size - 1)
            if a >= size:
                self.send(416, headers, b"")
                return
            self.send(206, headers + [("Content-Range", "bytes %d-%d/%d" % (a, b, size))], data[a:b + 1])
        else:
            self.send(200, headers, data)

    # -------------------------------------------------------- signatures
    def check_aws(self, hdrs):
        key, secret, region, suffix = self.server.aws
        auth = hdrs.get("authorization", "")
        if not auth.startswith("AWS4-HMAC-SHA256 "):
            return self.send(403, [], b"<Error><Code>AccessDenied</Code></Error>") or False
        fields = dict(p.strip().split("=", 1) for p in auth[len("AWS4-HMAC-SHA256 "):].split(","))
        ak, date, req_region, service, term = fields["Credential"].split("/")
        host = hdrs.get("host", "")
        bucket = host.split(".s3.", 1)[0]
        if req_region != region:
            body = ("<Error><Code>PermanentRedirect</Code><Endpoint>%s.s3.%s%s</Endpoint></Error>"
                    % (bucket, region, suffix)).encode()
            self.send(301, [("x-amz-bucket-region", region), ("Content-Type", "application/xml")], body)
            return False
        names = fields["SignedHeaders"].split(";")
        path, _, query = self.path.partition("?")
        want = sigv4(secret, self.command, path, query, [(n, hdrs.get(n, "")) for n in names],
                     hdrs.get("x-amz-date", ""), req_region, service)
        ok = (ak == key and service == "s3" and term == "aws4_request" and date == hdrs.get("x-amz-date", "")[:8]
              and host == "%s.s3.%s%s" % (bucket, region, suffix)
              and hdrs.get("x-amz-content-sha256") == sha256_hex(b"")
              and want == fields["Signature"])
        if not ok:
            self.send(403, [], b"<Error><Code>SignatureDoesNotMatch</Code></Error>")
        return ok

    def check_oss(self, hdrs):
        key, secret, suffix = self.server.oss
        auth = hdrs.get("authorization", "")
        if not auth.startswith("OSS ") or ":" not in auth:
            self.send(403, [], b"<Error><Code>AccessDenied</Code></Error>")
            return False
        ak, sig = auth[4:].split(":", 1)
        host = hdrs.get("host", "")
        bucket = host.split(".", 1)[0]
        canon = "".join("%s:%s\n" % (n, hdrs[n]) for n in sorted(hdrs) if n.startswith("x-oss-"))
        path, _, query = self.path.partition("?")
        resource = "/" + bucket + path
        if query:
            params = {}
            for p in query.split("&"):
                k, _, v = p.partition("=")
                params.setdefault(k, v)
            resource += "?" + "&".join("%s=%s" % (k, params[k]) for k in sorted(params))
        sts = "\n".join([self.command, hdrs.get("content-md5", ""), hdrs.get("content-type", ""),
                         hdrs.get("date", "")]) + "\n" + canon + resource
        ok = ak == key and host.endswith(suffix) and oss_signature(secret, sts) == sig
        if not ok:
            self.send(403, [], b"<Error><Code>SignatureDoesNotMatch</Code></Error>")
        return ok

    # ------------------------------------------------------------ serving
    def serve(self):
        hdrs = self.header_map()
        self.server.log({"conn": self.conn_id, "method": self.command, "target": self.path, "headers": hdrs})
        if self.server.aws and not self.check_aws(hdrs):
            return
        if self.server.oss and not self.check_oss(hdrs):
            return
        r = self.route()
        if r is None:
            self.serve_file(self.path.split("?", 1)[0])
            return
        if "raw" in r:
            self.wfile.write(r["raw"].encode("latin-1"))
            self.close_connection = True
            return
        h = r.get("headers", [])
        headers = list(h.items()) if isinstance(h, dict) else [tuple(x) for x in h]
        if "file" in r:
            self.serve_file(r["file"], headers, r.get("lastmod"), r.get("ignore_range", False))
        else:
            self.send(r.get("status", 200), headers, r.get("body", "").encode("latin-1"), r.get("reason"),
                      r.get("version", "HTTP/1.1"), r.get("length", True), r.get("chunks"))
        if r.get("close"):
            time.sleep(r.get("linger", 0))  # lets the client pool it first
            self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # a client that drops a connection or refuses the certificate

    def log(self, record):
        with self.lock:
            with open(self.log_path, "a") as f:
                f.write(json.dumps(record) + "\n")


def serve(argv):
    import argparse
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--routes")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--aws")
    p.add_argument("--oss")
    p.add_argument("--lifetime", type=float, default=60)
    a = p.parse_args(argv)
    srv = Server(("127.0.0.1", 0), Handler)
    srv.lock = threading.Lock()
    srv.next_conn = 0
    srv.counts = {}
    srv.root = a.root
    srv.routes = a.routes
    srv.log_path = a.log
    srv.aws = a.aws.split(":") if a.aws else None
    srv.oss = a.oss.split(":") if a.oss else None
    srv.tls = None
    if a.cert:
        import ssl  # only TLS servers pay for it
        srv.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        srv.tls.load_cert_chain(a.cert, a.key)
    timer = threading.Timer(a.lifetime, lambda: os._exit(0))
    timer.daemon = True
    timer.start()
    print("PORT %d" % srv.server_address[1], flush=True)
    srv.serve_forever()


def main():
    cmd = sys.argv[1]
    if cmd == "serve":
        serve(sys.argv[2:])
    elif cmd == "sigv4":
        secret, method, path, query, amz_date, region, service = sys.argv[2:9]
        headers = [tuple(h.split(":", 1)) for h in sys.argv[9:]]
        print(sigv4(secret, method, path, query, headers, amz_date, region, service))
    elif cmd == "oss":
        print(oss_signature(sys.argv[2], "\n".join(sys.argv[3:])))
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
