#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# Doxygen's input filter for the Markdown pages of the API reference (README.md,
# BENCHMARKS.md, CHANGELOG.md, docs/*.md; FILTER_PATTERNS in Doxyfile.in), so
# that their links work in the HTML output as they do on a Git web view:
# - every heading gets a label: the page's name (docs/log-files.md: log_files,
#   README.md: readme) for the title, the page's name and the heading's anchor
#   as a Git web view makes it for the others (log_files_keeping_the_log_file_open);
#   it loses its backticks, as Doxygen's titles are plain text;
# - [text](page.md#anchor), [text](#anchor) and [text](page.md) become
#   [text](@ref label) for the pages of the reference, with the text on one line;
# - the SPDX comment above the title goes below it (Doxygen takes a page's title
#   from its first line);
# - a code span that Doxygen 1.9 misreads becomes <tt> with its text escaped:
#   one with "::" after a non-word character (taken for a link to a member),
#   one with a double quote (taken for the start of a quoted text), one that
#   ends with a quote (`text' is a pair of typographic quotes) and one that
#   ends with a non-ASCII character (whose closing backtick goes unseen);
# - bold text that begins with a code span (**`log` never waits.**), which
#   Doxygen leaves as it is, becomes <b>.
# Lines keep their numbers, so Doxygen's warnings point into the file itself.
# Usage (Doxygen calls it): markdown-filter.py FILE, the filtered text on stdout.
import os
import re
import sys
import unicodedata

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
TOP_PAGES = ('README.md', 'BENCHMARKS.md', 'CHANGELOG.md')

FENCE = re.compile(r'^\s*(```|~~~)')
CODE_SPAN = re.compile(r'(`+)((?:(?!\n[ \t]*\n).)+?)\1', re.S)  # within a paragraph
LINK = re.compile(r'(?<!!)\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*([^)\s]+)\s*\)')
HEADING = re.compile(r'^(#{1,6})(\s+)(.*?)(\s*)$')
LABEL = re.compile(r'\{#[A-Za-z0-9_-]+\}\s*$')
SPDX = '<!-- SPDX-License-Identifier: MIT -->'


def page_name(path):
    """The label of a page of the reference, or None for another file."""
    rel = os.path.relpath(os.path.normpath(path), ROOT)
    if rel in TOP_PAGES:
        return os.path.splitext(rel)[0].lower()
    folder, name = os.path.split(rel)
    if folder == 'docs' and name.endswith('.md'):
        return os.path.splitext(name)[0].replace('-', '_')
    return None


def slug(text):
    kept = []
    for ch in text.replace('`', '').strip().lower():
        if ch in ' -_' or unicodedata.category(ch)[0] in 'LN':
            kept.append('-' if ch == ' ' else ch)
    return ''.join(kept)


def label(page, anchor):
    return '%s_%s' % (page, anchor.replace('-', '_'))


ESCAPES = {'::': '\\::', '--': '\\--', '|': '\\|', '\\': '\\\\', '@': '\\@', '#': '\\#', '%': '\\%',
           '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;'}


def escape(m):
    return ESCAPES[m.group(0)]


def main():
    path = os.path.abspath(sys.argv[1])
    page = page_name(path)
    with open(path, encoding='utf-8') as f:
        lines = f.read().split('\n')
    if page is None:
        sys.stdout.write('\n'.join(lines))
        return
    if len(lines) > 1 and lines[0].strip() == SPDX and lines[1].startswith('# '):
        lines[0], lines[1] = lines[1], lines[0]

    # Headings and the prose (fenced code blanked, to keep offsets).
    counts = {}
    titled = False
    fence = None
    prose = []
    for i, line in enumerate(lines):
        m = FENCE.match(line)
        if m:
            fence = m.group(1) if fence is None else (None if m.group(1) == fence else fence)
            prose.append(' ' * len(line))
            continue
        if fence is not None:
            prose.append(' ' * len(line))
            continue
        h = HEADING.match(line)
        if h and not LABEL.search(h.group(3)):
            if not titled and h.group(1) == '#':
                name = page
            else:
                base = slug(h.group(3))
                n = counts.get(base, 0)
                counts[base] = n + 1
                name = label(page, base if n == 0 else '%s-%d' % (base, n))
            # A section title is plain text to Doxygen: no code spans.
            line = '%s%s%s {#%s}' % (h.group(1), h.group(2), h.group(3).replace('`', ''), name)
            lines[i] = line
        if h:
            titled = True
        prose.append(line)

    text = '\n'.join(lines)
    masked_fences = '\n'.join(prose)
    masked = CODE_SPAN.sub(lambda s: re.sub(r'[^\n]', ' ', s.group(0)), '\n'.join(prose))

    edits = []
    for m in LINK.finditer(masked):
        target = m.group(1)
        if re.match(r'^[a-z][a-z0-9+.-]*:', target):
            continue
        name, _, anchor = target.partition('#')
        other = page if not name else page_name(os.path.join(os.path.dirname(path), name))
        if other is None:
            continue
        edits.append((m.start(1), m.end(1), '@ref ' + (label(other, anchor) if anchor else other)))
        # Doxygen loses a reference whose text has a line break: the break
        # moves to the first blank after the link.
        breaks = [i for i in range(m.start(), m.start(1)) if masked[i] == '\n']
        blank = masked.find(' ', m.end(), masked.find('\n', m.end()) % (len(masked) + 1))
        if breaks and blank >= 0:
            edits += [(i, i + 1, ' ') for i in breaks] + [(blank, blank + 1, '\n' * len(breaks))]
    for m in CODE_SPAN.finditer('\n'.join(prose)):
        body = m.group(2)
        if re.search(r'(^|[^\w:])::\w', body) or '"' in body or body[-1] == "'" or ord(body[-1]) > 127:
            edits.append((m.start(), m.end(), '<tt>%s</tt>' % re.sub(r'::|--|[\\@&<>"#%|]', escape, body)))
    for m in re.finditer(r'\*\*(`[^*\n]*?)\*\*', masked_fences):
        edits += [(m.start(), m.start() + 2, '<b>'), (m.end() - 2, m.end(), '</b>')]
    for start, end, new in sorted(edits, reverse=True):
        text = text[:start] + new + text[end:]
    sys.stdout.write(text)


main()
