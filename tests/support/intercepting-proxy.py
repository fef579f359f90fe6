#!/usr/bin/python3
"""A proxy that opens a CONNECT tunnel and then answers in the server's place, with a
certificate of its own (as a TLS-intercepting proxy does), for tests.

Usage: intercepting-proxy.py --cert PEM --key PEM --ready-file FILE

Listens on a free loopback port, writes the port to FILE, and serves until terminated.
Each CONNECT is answered "200 Connection established"; the TLS handshake that follows
presents the given certificate, and a request that still arrives gets a small body.
"""

import argparse
import os
import socket
import ssl
import threading


def serve(connection, context):
    with connection:
        connection.settimeout(10)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = connection.recv(4096)
            if not chunk:
                return
            head += chunk
        if not head.startswith(b"CONNECT "):
            connection.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        connection.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        try:
            with context.wrap_socket(connection, server_side=True) as tls:
                tls.recv(4096)
                body = b"intercepted"
                tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
        except (ssl.SSLError, OSError):
            pass  # the client refused the certificate, as it should


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--ready-file", required=True)
    args = parser.parse_args()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    with open(args.ready_file + ".tmp", "w") as ready:
        ready.write("%d\n" % listener.getsockname()[1])

    os.rename(args.ready_file + ".tmp", args.ready_file)
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=serve, args=(connection, context), daemon=True).start()


if __name__ == "__main__":
    main()
