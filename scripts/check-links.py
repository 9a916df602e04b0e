#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# Checks the relative links of the Markdown files (README.md, docs/*.md and the
# others of the source tree): every [text](target) outside code must name a
# file that exists and, with #anchor, a heading of that file (the anchor as
# GitHub makes it from the heading's text, or an explicit {#label}).
# Usage: scripts/check-links.py [source folder]; exit status 1 on a broken link.
import os
import re
import sys
import unicodedata

root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..'))

FENCE = re.compile(r'^\s*(```|~~~)')
LINK = re.compile(r'!?\[((?:[^\[\]]|\[[^\]]*\])*)\]\(\s*<?([^)\s>]*)>?(?:\s+"[^"]*")?\s*\)')
CODE_SPAN = re.compile(r'(`+)((?:(?!\n[ \t]*\n).)+?)\1', re.S)  # within a paragraph
LABEL = re.compile(r'\s*\{#([A-Za-z0-9_.-]+)\}\s*$')


def markdown_files():
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        if rel == '.':
            dirs[:] = [d for d in dirs if not d.startswith('build') and not d.startswith('.')]
        dirs.sort()
        for name in sorted(files):
            if name.endswith('.md'):
                yield os.path.join(folder, name)


def prose(path):
    """The file's text with fenced code and code spans blanked, lines kept."""
    fence = None
    out = []
    with open(path, encoding='utf-8') as f:
        for line in f:
            m = FENCE.match(line)
            if m:
                if fence is None:
                    fence = m.group(1)
                elif m.group(1) == fence:
                    fence = None
                out.append('\n')
            elif fence is not None:
                out.append('\n')
            else:
                out.append(line)
    return CODE_SPAN.sub(lambda s: re.sub(r'[^\n]', ' ', s.group(0)), ''.join(out))


def slug(text):
    text = text.strip().lower()
    kept = []
    for ch in text:
        if ch in ' -_' or unicodedata.category(ch)[0] in 'LN':
            kept.append('-' if ch == ' ' else ch)
    return ''.join(kept)


anchor_cache = {}


def anchors(path):
    if path not in anchor_cache:
        found = set()
        counts = {}
        fence = None
        with open(path, encoding='utf-8') as f:
            for line in f:
                m = FENCE.match(line)
                if m:
                    if fence is None:
                        fence = m.group(1)
                    elif m.group(1) == fence:
                        fence = None
                    continue
                if fence is not None:
                    continue
                h = re.match(r'^(#{1,6})\s+(.*?)\s*#*\s*$', line)
                if not h:
                    continue
                title = h.group(2)
                label = LABEL.search(title)
                if label:
                    found.add(label.group(1))
                    title = title[:label.start()]
                base = slug(title.replace('`', ''))
                n = counts.get(base, 0)
                counts[base] = n + 1
                found.add(base if n == 0 else '%s-%d' % (base, n))
        anchor_cache[path] = found
    return anchor_cache[path]


broken = 0
checked = 0
for path in markdown_files():
    text = prose(path)
    for m in LINK.finditer(text):
        number = text.count('\n', 0, m.start()) + 1
        target = m.group(2)
        if not target or re.match(r'^[a-z][a-z0-9+.-]*:', target):
            continue
        checked += 1
        name, _, anchor = target.partition('#')
        where = os.path.normpath(os.path.join(os.path.dirname(path), name)) if name else path
        problem = None
        if not os.path.exists(where):
            problem = 'no file ' + os.path.relpath(where, root)
        elif anchor and where.endswith('.md') and anchor not in anchors(where):
            problem = 'no heading #%s in %s' % (anchor, os.path.relpath(where, root))
        if problem:
            broken += 1
            print('%s:%d: %s: %s' % (os.path.relpath(path, root), number, target, problem))

if broken:
    print('%d broken link(s) of %d' % (broken, checked))
    sys.exit(1)
print('every one of the %d relative links leads somewhere' % checked)
