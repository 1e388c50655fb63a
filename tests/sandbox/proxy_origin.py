"""A stand-in web site for the proxy tests, run inside the origin's network namespace.

usage: proxy_origin.py ADDRESS PORT record DIR REPLY_FILE
       proxy_origin.py ADDRESS PORT echo

record: for each connection, reads to the end of the client's stream, saves the bytes as DIR/N
        (N counting from 1, written whole once complete), sends REPLY_FILE and closes.
echo:   sends back whatever arrives, until the client ends its stream.
Prints "ready" once listening, then serves until its standard input ends.
"""

import os
import socket
import sys
import threading


def serve_record(conn, number, directory, reply):
    chunks = []
    while True:
        data = conn.recv(65536)
        if not data:
            break
        chunks.append(data)
    partial = os.path.join(directory, f".{number}")
    with open(partial, "wb") as f:
        f.write(b"".join(chunks))
    os.rename(partial, os.path.join(directory, str(number)))
    conn.sendall(reply)
    conn.close()


def serve_echo(conn):
    while True:
        data = conn.recv(65536)
        if not data:
            break
        conn.sendall(data)
    conn.close()


def exit_at_end_of_input():
    sys.stdin.read()
    os._exit(0)


def main():
    address, port, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    reply = b""
    if mode == "record":
        directory = sys.argv[4]
        with open(sys.argv[5], "rb") as f:
            reply = f.read()
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((address, port))
    listener.listen(64)
    threading.Thread(target=exit_at_end_of_input, daemon=True).start()
    print("ready", flush=True)
    number = 0
    while True:
        conn, _ = listener.accept()
        number += 1
        if mode == "record":
            args = (conn, number, directory, reply)
            threading.Thread(target=serve_record, args=args, daemon=True).start()
        else:
            threading.Thread(target=serve_echo, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
