#!/usr/bin/python3
"""Traffic tools of the exit world, standard library only.

serve ADDR...        TCP on 8080 and UDP on 8081 of each address: every connection and
                     datagram is answered with "seen <source address>" and logged as
                     "tcp <source>" or "udp <source>" on standard output.
tcp HOST [BIND]      one TCP connection to HOST:8080 (from BIND when given); prints the answer.
udp HOST [BIND]      one datagram to HOST:8081; prints the answer.
stream HOST SECONDS  a datagram to HOST:8081 every 20 ms from one unbound socket, so that each
                     one is routed afresh; prints the number sent.
"""
import socket
import sys
import threading
import time


def family(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


def log(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def serve_tcp(addr):
    s = socket.socket(family(addr), socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((addr, 8080))
    s.listen(64)
    while True:
        c, peer = s.accept()
        log("tcp " + peer[0])
        try:
            c.sendall(("seen " + peer[0] + "\n").encode())
        finally:
            c.close()


def serve_udp(addr):
    s = socket.socket(family(addr), socket.SOCK_DGRAM)
    s.bind((addr, 8081))
    while True:
        _, peer = s.recvfrom(2048)
        log("udp " + peer[0])
        s.sendto(("seen " + peer[0] + "\n").encode(), peer)


def client(kind, host, bind):
    s = socket.socket(family(host), socket.SOCK_STREAM if kind == "tcp" else socket.SOCK_DGRAM)
    s.settimeout(5)
    if bind:
        s.bind((bind, 0))
    try:
        if kind == "tcp":
            s.connect((host, 8080))
            data = s.recv(256)
        else:
            s.sendto(b"x", (host, 8081))
            data, _ = s.recvfrom(256)
        print(data.decode().strip())
    except OSError as e:
        print("error " + str(e))


def stream(host, seconds):
    s = socket.socket(family(host), socket.SOCK_DGRAM)
    end = time.time() + seconds
    sent = 0
    while time.time() < end:
        try:
            s.sendto(b"s", (host, 8081))
            sent += 1
        except OSError:
            pass
        time.sleep(0.02)
    print(sent)


def main():
    cmd = sys.argv[1]
    if cmd == "serve":
        for a in sys.argv[2:]:
            threading.Thread(target=serve_tcp, args=(a,), daemon=True).start()
            threading.Thread(target=serve_udp, args=(a,), daemon=True).start()
        log("serving")
        while True:
            time.sleep(3600)
    elif cmd in ("tcp", "udp"):
        client(cmd, sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else "")
    elif cmd == "stream":
        stream(sys.argv[2], float(sys.argv[3]))


if __name__ == "__main__":
    main()
