"""The launcher's log lines as docs/log.md lists them, for the tests that read them.

In the "Lines" table each line is a code span: N stands for a number, a word in capitals for a
text whose forms a "### WORD" section of "Texts in the lines" lists. A line that is only such
a word is written wholly from that text.
"""
import os
import re

DOC = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'docs', 'log.md')

PLACEHOLDER = re.compile(r'(?<![A-Za-z0-9_])(N|[A-Z][A-Z_]+)(?![A-Za-z0-9_])')
# Placeholders with a shape of their own; any other text is at least one character.
SHAPES = {
    'N': r'\d+',
    'CODE': r'(?:\d+|0x[0-9A-F]{8})',
    'SIGNAL': r'(?:SIG[A-Z0-9]+|signal \d+)',
}


def _sections(text):
    """Each '## ' and '### ' heading's text, by its title."""
    found = {}
    title = None
    for line in text.split('\n'):
        m = re.match(r'#{2,3} (.+)$', line)
        if m:
            title = m.group(1).strip()
            found[title] = []
        elif title is not None:
            found[title].append(line)
    return found


def read(path=DOC):
    """(lines, texts): the Lines table's code spans in order, and each text's forms."""
    with open(path, encoding='utf-8') as f:
        sections = _sections(f.read())
    lines = [m.group(1) for row in sections.get('Lines', [])
             for m in [re.match(r'\|\s*`([^`]+)`\s*\|', row)] if m]
    texts = {}
    for title, body in sections.items():
        if PLACEHOLDER.fullmatch(title) and title != 'N':
            texts[title] = [m.group(1) for row in body for m in [re.match(r'- `([^`]+)`', row)]
                            if m]
    return lines, texts


def pattern(line):
    """A regular expression for the whole text of a documented line, placeholders filled."""
    parts = []
    last = 0
    for m in PLACEHOLDER.finditer(line):
        parts.append(re.escape(line[last:m.start()]))
        parts.append(SHAPES.get(m.group(1), '.+'))
        last = m.end()
    parts.append(re.escape(line[last:]))
    return ''.join(parts)


def patterns(path=DOC):
    """Every documented line as a pattern; a line made wholly of a text gives one per form."""
    lines, texts = read(path)
    out = []
    for line in lines:
        out.extend(pattern(form) for form in texts.get(line, [line]))
    return out
