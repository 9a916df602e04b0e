#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A form receiver for liblogs' upload tests (Debian's python3-aiohttp).

Listens on HOST:PORT (port 0: a free one), over TLS with --tls CERT KEY, and
takes a POST of multipart/form-data on any path whose one part is the file
field FIELD. The part is streamed to OUTPUT_DIR under a temporary name and
renamed to its filename once the request is whole, so a cut request leaves
nothing. A file that arrives again is kept beside the first as NAME.again-N.
Each stored file adds the line "stored NAME SIZE" to OUTPUT_DIR/received.log.
Prints the port it listens on, alone on a line, once it is ready, and stops
when its standard input closes (--stop-on-stdin-eof).

Run it with /usr/bin/python3: aiohttp is a Debian package.
"""

import argparse
import asyncio
import os
import ssl
import sys

from aiohttp import web


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--output-dir", required=True)
    parser.add_argument("--field", required=True)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--stop-on-stdin-eof", action="store_true")
    args = parser.parse_args()
    counter = {"n": 0}

    async def receive(request):
        reader = await request.multipart()
        part = await reader.next()
        if part is None or part.name != args.field or not part.filename:
            return web.Response(status=400, text="no file field %s\n" % args.field)
        name = os.path.basename(part.filename)
        counter["n"] += 1
        incoming = os.path.join(args.output_dir, ".incoming-%d" % counter["n"])
        size = 0
        with open(incoming, "wb") as f:
            while True:
                chunk = await part.read_chunk(1 << 16)
                if not chunk:
                    break
                size += len(chunk)
                f.write(chunk)
        if await reader.next() is not None:
            os.remove(incoming)
            return web.Response(status=400, text="one part only\n")
        target = os.path.join(args.output_dir, name)
        if os.path.exists(target):
            target += ".again-%d" % counter["n"]
        os.replace(incoming, target)
        with open(os.path.join(args.output_dir, "received.log"), "a") as log:
            log.write("stored %s %d\n" % (os.path.basename(target), size))
        return web.Response(status=201, text="stored\n")

    async def run():
        app = web.Application()
        app.router.add_post("/{tail:.*}", receive)
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        context = None
        if args.tls:
            context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
            context.load_cert_chain(args.tls[0], args.tls[1])
        site = web.TCPSite(runner, args.host, args.port, ssl_context=context)
        await site.start()
        port = site._server.sockets[0].getsockname()[1]
        print(port, flush=True)
        loop = asyncio.get_running_loop()
        if args.stop_on_stdin_eof:
            await loop.run_in_executor(None, sys.stdin.read)
        else:
            await asyncio.Event().wait()
        await runner.cleanup()

    asyncio.run(run())


if __name__ == "__main__":
    main()
