#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A local SMTP server for liblogs' tests and demo (Debian's python3-aiosmtpd).

Listens on HOST:PORT (port 0: a free one) with AUTH LOGIN over plain TCP, accepts
mail only from a client logged in as USER with PASSWORD, and writes every message
it receives to OUTPUT_DIR as mail-N.eml (the data as sent, transparency dots
removed), with mail-N.json beside it (envelope sender, recipients, login). Prints
the port it listens on, alone on a line, once it is ready.

With --starttls CERT KEY it offers STARTTLS and takes no command but EHLO,
STARTTLS and QUIT, and no AUTH, before TLS; with --tls CERT KEY it speaks TLS
from the first byte. --commands-log FILE appends a line for every EHLO,
STARTTLS and AUTH it receives, with whether TLS stood then ("AUTH tls").

With --discard it keeps nothing of the data but its size (in mail-N.json, as
"size": the bytes between DATA's go-ahead and the final ".", as sent), so that
mails of hundreds of megabytes take neither memory nor minutes here.

Run it with /usr/bin/python3: aiosmtpd is a Debian package.
"""

import argparse
import asyncio
import functools
import json
import logging
import os
import signal
import ssl
import sys
import threading
import warnings

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def envelope_meta(session, envelope, **more):
    meta = {
        "mail_from": envelope.mail_from,
        "rcpt_tos": envelope.rcpt_tos,
        "login": (session.login_data or b"").decode("utf-8", "replace"),
    }
    meta.update(more)
    return json.dumps(meta).encode("utf-8")


def write_whole(path, data):
    # Written under a temporary name first, so a reader never sees half a file.
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)


class Handler:
    def __init__(self, output_dir):
        self.output_dir = output_dir
        self.count = 0

    def next_base(self):
        self.count += 1
        return os.path.join(self.output_dir, "mail-%d" % self.count)

    async def handle_DATA(self, server, session, envelope):
        base = self.next_base()
        write_whole(base + ".eml", envelope.original_content)
        write_whole(base + ".json", envelope_meta(session, envelope))
        return "250 2.0.0 Message accepted"

    def discarded(self, session, envelope, size):
        write_whole(self.next_base() + ".json", envelope_meta(session, envelope, size=size))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--output-dir", required=True)
    # aiosmtpd's default is the RFC 5321 limit of 1000 octets per line.
    parser.add_argument("--line-length-limit", type=int, default=SMTP.line_length_limit,
                        help="longest data line accepted, in bytes (default: %(default)s)")
    parser.add_argument("--data-size-limit", type=int, default=64 * 1024 * 1024)
    parser.add_argument("--discard", action="store_true",
                        help="count the data of each mail instead of keeping it")
    parser.add_argument("--starttls", nargs=2, metavar=("CERT", "KEY"),
                        help="offer STARTTLS and require it before AUTH and mail")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"),
                        help="TLS from the first byte (implicit TLS, as on port 465)")
    parser.add_argument("--commands-log", help="append EHLO, STARTTLS and AUTH as received to this file")
    parser.add_argument("--stop-on-stdin-eof", action="store_true",
                        help="exit when standard input closes (when the starting process ends)")
    args = parser.parse_args()

    user = args.user.encode("utf-8")
    password = args.password.encode("utf-8")

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login == user and auth_data.password == password)
        # handled=False: aiosmtpd then answers a refusal with its 535 reply.
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

    class Server(SMTP):
        line_length_limit = args.line_length_limit

        async def smtp_DATA(self, arg):
            if not args.discard:
                return await super().smtp_DATA(arg)
            if await self.check_helo_needed() or await self.check_auth_needed("DATA"):
                return
            if not self.envelope.rcpt_tos or arg:
                await self.push("503 Error: need RCPT command")
                return
            await self.push("354 End data with <CR><LF>.<CR><LF>")
            # Read in large blocks, not line by line; the end is CR LF . CR LF,
            # the message's own last CR LF included.
            size = 0
            tail = b""
            while True:
                block = await self._reader.read(1 << 20)
                if not block:
                    return
                seen = tail + block
                end = seen.find(b"\r\n.\r\n")
                if end >= 0:
                    size += end - len(tail)
                    break
                size += len(block)
                tail = seen[-4:]
            handler.discarded(self.session, self.envelope, size)
            await self.push("250 2.0.0 Message accepted")
            self._set_post_data_state()

    def recorded(verb):
        command = getattr(SMTP, "smtp_" + verb)

        @functools.wraps(command)
        async def record(self, arg):
            secure = self._tls_protocol is not None or self.transport.get_extra_info("sslcontext") is not None
            with open(args.commands_log, "a") as f:
                f.write("%s %s\n" % (verb, "tls" if secure else "plain"))
            return await command(self, arg)
        return record

    if args.commands_log:
        for verb in ("EHLO", "STARTTLS", "AUTH"):
            setattr(Server, "smtp_" + verb, recorded(verb))

    def context(cert_and_key):
        if not cert_and_key:
            return None
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(*cert_and_key)
        return ctx
    starttls_context = context(args.starttls)
    tls_context = context(args.tls)

    handler = Handler(args.output_dir)
    # Plain-text AUTH is the point here; keep aiosmtpd's warnings about it quiet.
    warnings.filterwarnings("ignore", message="Requiring AUTH while not requiring TLS")
    # A refused handshake is what the TLS tests are after, not worth a traceback.
    logging.getLogger("mail.log").setLevel(logging.CRITICAL if args.starttls or args.tls else logging.ERROR)

    def factory():
        if starttls_context:
            return Server(handler, hostname="localhost", authenticator=authenticator,
                          auth_required=True, auth_require_tls=True, tls_context=starttls_context,
                          require_starttls=True, data_size_limit=args.data_size_limit)
        # With implicit TLS aiosmtpd does not know the connection is TLS;
        # it is from the first byte.
        return Server(handler, hostname="localhost", authenticator=authenticator,
                      auth_required=True, auth_require_tls=False,
                      data_size_limit=args.data_size_limit)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(factory, host=args.host, port=args.port,
                                                        ssl=tls_context))
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, loop.stop)
    if args.stop_on_stdin_eof:
        def watch_stdin():
            while sys.stdin.buffer.read(4096):
                pass
            loop.call_soon_threadsafe(loop.stop)
        threading.Thread(target=watch_stdin, daemon=True).start()

    print(server.sockets[0].getsockname()[1], flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()
        loop.run_until_complete(server.wait_closed())
        loop.close()


if __name__ == "__main__":
    main()
