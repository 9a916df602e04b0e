#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Parses a received mail with Python's email package and prints it as JSON:
the headers, the subject decoded, then every leaf part with its type, charset,
disposition, file name and decoded payload in Base64, so a test can compare the parts byte for byte.
Each part also tells its file name and the defects of its headers as the
package's current policy reads them (policy.default: a duplicate or badly
continued parameter, an encoded word where none may be)."""

import base64
import email
import email.header
import email.policy
import email.utils
import json
import sys


def main():
    # message_from_binary_file would read through a text wrapper that turns
    # CR LF into LF; from bytes, the line ends stay as received.
    with open(sys.argv[1], "rb") as f:
        raw = f.read()
    message = email.message_from_bytes(raw, policy=email.policy.compat32)
    strict = [part for part in email.message_from_bytes(raw, policy=email.policy.default).walk()
              if not part.is_multipart()]
    parts = []
    for part in message.walk():
        if part.is_multipart():
            continue
        current = strict[len(parts)]
        payload = part.get_payload(decode=True) or b""
        parts.append({
            "content_type": part.get_content_type(),
            "disposition": part.get_content_disposition(),
            "filename": part.get_filename(),
            "charset": part.get_content_charset(),
            # Every filename parameter, RFC 2231 ones decoded (get_filename
            # gives the first, the ASCII stand-in when both are there).
            "filenames": [email.utils.collapse_rfc2231_value(value)
                          for key, value in (part.get_params(header="content-disposition") or [])
                          if key.lower() == "filename"],
            "payload": base64.b64encode(payload).decode("ascii"),
            "filename_default": current.get_filename(),
            "header_defects": ["%s: %s: %s" % (key, type(d).__name__, d)
                               for key, value in current.items() for d in getattr(value, "defects", ())],
        })
    print(json.dumps({
        "headers": [[key, str(value)] for key, value in message.items()],
        "multipart": message.is_multipart(),
        "subject": str(email.header.make_header(email.header.decode_header(message["Subject"] or ""))),
        "defects": [type(d).__name__ for d in message.defects],
        "parts": parts,
    }))


if __name__ == "__main__":
    main()
