#!/usr/bin/python3
"""Parses a received mail with Python's email package and prints it as JSON:
the headers, then every leaf part with its type, disposition, file name and
decoded payload in Base64, so a test can compare the parts byte for byte."""

import base64
import email
import email.policy
import json
import sys


def main():
    # message_from_binary_file would read through a text wrapper that turns
    # CR LF into LF; from bytes, the line ends stay as received.
    with open(sys.argv[1], "rb") as f:
        message = email.message_from_bytes(f.read(), policy=email.policy.compat32)
    parts = []
    for part in message.walk():
        if part.is_multipart():
            continue
        payload = part.get_payload(decode=True) or b""
        parts.append({
            "content_type": part.get_content_type(),
            "disposition": part.get_content_disposition(),
            "filename": part.get_filename(),
            "payload": base64.b64encode(payload).decode("ascii"),
        })
    print(json.dumps({
        "headers": [[key, str(value)] for key, value in message.items()],
        "multipart": message.is_multipart(),
        "defects": [type(d).__name__ for d in message.defects],
        "parts": parts,
    }))


if __name__ == "__main__":
    main()
