#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""An HTTP proxy that misbehaves on purpose, for liblogs' upload tests.

Takes HTTP/1.1 requests with a Content-Length on HOST:PORT (port 0: a free
one), over TLS with --tls CERT KEY, and per --mode:
  forward  passes each request whole to UPSTREAM_PORT on 127.0.0.1 (plain
           HTTP) and the reply back, then closes the connection;
  cut      cuts connections at random points of the request (before a byte,
           inside the body, after its last byte) and answers some requests
           with 429, 502, 503 or 504 and a Retry-After of 0 s, a date past or
           none, until it has cut CUTS connections, never failing one path
           more than 3 times in a row; every other request is forwarded. A
           cut request never reaches the upstream, so each file reaches it
           exactly once if the client sends it until it is taken, once;
  answer   answers the first COUNT requests (all with COUNT -1) with STATUS and
           the Retry-After RETRY_AFTER ("date+N": an HTTP date N s ahead),
           and forwards the rest;
  stall    reads the request head (--stall-after head) or the whole request
           (body) and then neither reads nor answers.
Every request adds a line to LOG: "<seconds> <what> <path> ...", where what is
cut, busy, forward, answer or stall. Prints its port, alone on a line, once it
listens, and stops when its standard input closes.

Uses Python's standard library alone; run it with /usr/bin/python3.
"""

import argparse
import asyncio
import email.utils
import http
import random
import ssl
import sys
import time


class Proxy:
    def __init__(self, args):
        self.args = args
        self.random = random.Random(args.seed)
        self.cuts = 0
        self.answered = 0
        self.failed_in_row = {}
        self.log_file = open(args.log, "a", buffering=1)
        self.stalled = []

    def log(self, *words):
        self.log_file.write("%.3f %s\n" % (time.monotonic(), " ".join(str(w) for w in words)))

    async def read_head(self, reader):
        head = await reader.readuntil(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        method, path = lines[0].split(" ")[:2]
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip())
        return head, method, path, length

    def decide(self, path):
        mode = self.args.mode
        if mode == "answer":
            if self.args.count < 0 or self.answered < self.args.count:
                self.answered += 1
                return "answer"
            return "forward"
        if mode != "cut":
            return mode
        in_row = self.failed_in_row.get(path, 0)
        if self.cuts >= self.args.cuts or in_row >= 3:
            return "forward"
        roll = self.random.random()
        if roll < 0.75:
            return "cut"
        if roll < 0.9:
            return "busy"
        return "forward"

    async def answer(self, writer, status, retry_after):
        phrase = http.HTTPStatus(status).phrase
        extra = ""
        if retry_after is not None:
            if retry_after.startswith("date"):
                ahead = float(retry_after[4:] or 0)
                retry_after = email.utils.formatdate(time.time() + ahead, usegmt=True)
            extra = "Retry-After: %s\r\n" % retry_after
        writer.write(("HTTP/1.1 %d %s\r\n%sContent-Length: 0\r\n\r\n" % (status, phrase, extra)).encode())
        await writer.drain()

    async def forward(self, reader, head, length, path):
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", self.args.upstream_port)
        lines = [l for l in head.decode("latin-1").split("\r\n") if not l.lower().startswith("connection:")]
        up_writer.write(("\r\n".join(lines[:-2]) + "\r\nConnection: close\r\n\r\n").encode("latin-1"))
        left = length
        while left > 0:
            chunk = await reader.read(min(left, 1 << 16))
            if not chunk:
                up_writer.close()
                return None
            up_writer.write(chunk)
            await up_writer.drain()
            left -= len(chunk)
        reply = await up_reader.read()
        up_writer.close()
        return reply

    async def skip_body(self, reader, length):
        left = length
        while left > 0:
            chunk = await reader.read(min(left, 1 << 16))
            if not chunk:
                return False
            left -= len(chunk)
        return True

    async def serve(self, reader, writer):
        if self.args.trace:
            self.log("connection")
        try:
            await self.exchange(reader, writer)
        except (ConnectionError, ssl.SSLError, asyncio.IncompleteReadError):
            pass
        finally:
            writer.close()

    async def exchange(self, reader, writer):
        if True:
            while True:
                try:
                    head, method, path, length = await self.read_head(reader)
                except (asyncio.IncompleteReadError, ConnectionError):
                    return
                what = self.decide(path)
                if self.args.trace:
                    self.log("head", path, what, length)
                if what == "cut":
                    self.cuts += 1
                    self.failed_in_row[path] = self.failed_in_row.get(path, 0) + 1
                    at = self.random.randint(0, length)
                    self.log("cut", path, "%d/%d" % (at, length))
                    await self.skip_body(reader, at)
                    if self.random.random() < self.args.abort_share:
                        writer.transport.abort()
                    return
                if what == "busy":
                    self.failed_in_row[path] = self.failed_in_row.get(path, 0) + 1
                    status = self.random.choice([429, 502, 503, 504])
                    retry_after = self.random.choice(["0", "date-30", None])
                    self.log("busy", path, status, retry_after)
                    if not await self.skip_body(reader, length):
                        return
                    await self.answer(writer, status, retry_after)
                    continue
                if what == "answer":
                    self.log("answer", path, self.args.status, self.args.retry_after)
                    if not await self.skip_body(reader, length):
                        return
                    await self.answer(writer, self.args.status, self.args.retry_after)
                    continue
                if what == "stall":
                    self.log("stall", path)
                    if self.args.stall_after == "body":
                        await self.skip_body(reader, length)
                    self.stalled.append(writer)
                    await asyncio.Event().wait()
                reply = await self.forward(reader, head, length, path)
                if reply is None:
                    return
                self.failed_in_row[path] = 0
                self.log("forward", path, reply.split(b" ", 2)[1].decode() if reply else "none")
                writer.write(reply)
                await writer.drain()
                return


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--upstream-port", type=int, default=0)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--mode", choices=["forward", "cut", "answer", "stall"], default="forward")
    parser.add_argument("--cuts", type=int, default=110)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--status", type=int, default=503)
    parser.add_argument("--retry-after")
    parser.add_argument("--count", type=int, default=-1)
    parser.add_argument("--stall-after", choices=["head", "body"], default="body")
    parser.add_argument("--log", required=True)
    parser.add_argument("--trace", action="store_true")
    parser.add_argument("--abort-share", type=float, default=0.5)
    parser.add_argument("--stop-on-stdin-eof", action="store_true")
    args = parser.parse_args()

    async def run():
        proxy = Proxy(args)
        context = None
        if args.tls:
            context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            context.load_cert_chain(args.tls[0], args.tls[1])
        server = await asyncio.start_server(proxy.serve, args.host, args.port, ssl=context)
        print(server.sockets[0].getsockname()[1], flush=True)
        loop = asyncio.get_running_loop()
        if args.stop_on_stdin_eof:
            await loop.run_in_executor(None, sys.stdin.read)
        else:
            await asyncio.Event().wait()
        server.close()

    asyncio.run(run())


if __name__ == "__main__":
    main()
