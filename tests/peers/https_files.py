"""Serves one folder over HTTPS on 127.0.0.1 for the tests of downloads.

    python3 https_files.py FOLDER CERT KEY LOG

Prints the port it listens on as its first line, then serves GET requests
from FOLDER until it is killed, appending each request's path to LOG.
"""
import functools
import http.server
import ssl
import sys

folder, cert, key, log = sys.argv[1:5]


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_request(self, code="-", size="-"):
        with open(log, "a", encoding="utf-8") as handle:
            handle.write(self.path + "\n")

    def log_message(self, format, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=folder))
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
