#!/usr/bin/env python3
"""A local RFC 3161 time-stamping service for the signing tests.

    tsa-responder.py DIR

DIR holds tsa-cert.pem and tsa-key.pem (a certificate whose extended key
usage is timeStamping, and its key). The responder listens on 127.0.0.1 at a
free port, prints "port <n>" on its first line, and answers each POST of an
application/timestamp-query with the reply `openssl ts -reply` makes, signed
with that certificate. Each request is logged on standard error as
"tsa: request <n>", so that a test can tell a time stamp came from here.
"""

import http.server
import os
import subprocess
import sys
import tempfile
import threading

CONFIG = """\
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = {dir}/serial
crypto_device = builtin
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha1, sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


def main():
    folder = os.path.abspath(sys.argv[1])
    config = os.path.join(folder, "tsa.cnf")
    with open(config, "w") as f:
        f.write(CONFIG.format(dir=folder))
    serial = os.path.join(folder, "serial")
    if not os.path.exists(serial):
        with open(serial, "w") as f:
            f.write("01\n")
    lock = threading.Lock()
    count = [0]

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            size = int(self.headers.get("Content-Length", "0"))
            query = self.rfile.read(size)
            if self.headers.get("Content-Type", "") != "application/timestamp-query" or not query:
                self.send_error(400, "not a time-stamp query")
                return
            with lock, tempfile.TemporaryDirectory(dir=folder) as tmp:
                count[0] += 1
                print(f"tsa: request {count[0]}", file=sys.stderr, flush=True)
                q = os.path.join(tmp, "q.tsq")
                r = os.path.join(tmp, "r.tsr")
                with open(q, "wb") as f:
                    f.write(query)
                done = subprocess.run(
                    ["openssl", "ts", "-reply", "-config", config, "-queryfile", q,
                     "-inkey", os.path.join(folder, "tsa-key.pem"),
                     "-signer", os.path.join(folder, "tsa-cert.pem"), "-out", r],
                    capture_output=True)
                if done.returncode != 0:
                    print(f"tsa: openssl ts: {done.stderr.decode(errors='replace')}", file=sys.stderr, flush=True)
                    self.send_error(500, "no reply")
                    return
                with open(r, "rb") as f:
                    reply = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(f"port {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
