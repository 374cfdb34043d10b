#!/usr/bin/env python3
"""Every line the launcher logs is listed in docs/log.md, and every listed line is logged.

Usage: log_lines_test.py [SOURCE_DIR]

The code's side: the format string of each logf call in launcher/*.cpp. The doc's side: the
code spans of the "Lines" table (see log_lines.py). They are compared with %d, %lld and %u
read as N, and %s and a word in capitals each read as one text.
"""
import glob
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import log_lines  # noqa: E402

LITERAL = r'"(?:[^"\\\n]|\\.)*"'
CALL = re.compile(r'\blogf\(\s*[^,()]+,\s*((?:' + LITERAL + r'\s*)+)')
NUMBER = re.compile(r'%(?:lld|ld|d|u)')


def unquote(literals):
    """The text of adjacent C string literals."""
    text = ''.join(m[1:-1] for m in re.findall(LITERAL, literals))
    return re.sub(r'\\(.)', lambda m: {'n': '\n', 't': '\t'}.get(m.group(1), m.group(1)), text)


def code_formats(source):
    """{format: [where]} for every logf call, and the calls whose format is no literal."""
    formats, unreadable = {}, []
    for path in sorted(glob.glob(os.path.join(source, 'launcher', '*.cpp'))):
        with open(path, encoding='utf-8') as f:
            text = f.read()
        name = os.path.relpath(path, source)
        for m in re.finditer(r'\blogf\(', text):
            where = '%s:%d' % (name, text.count('\n', 0, m.start()) + 1)
            if re.match(r'void\s+$', text[max(0, m.start() - 16):m.start()].split('\n')[-1]):
                continue  # its definition
            call = CALL.match(text, m.start())
            if not call:
                unreadable.append(where)
                continue
            formats.setdefault(unquote(call.group(1)), []).append(where)
    return formats, unreadable


def canonical_format(fmt):
    return re.sub(r'%s', '\x01', NUMBER.sub('\x00', fmt))


def canonical_line(line):
    return log_lines.PLACEHOLDER.sub(lambda m: '\x00' if m.group(1) == 'N' else '\x01', line)


def returned_texts(source, function):
    """The literal texts that FUNCTION's return statements start with."""
    for path in glob.glob(os.path.join(source, 'launcher', '*.cpp')):
        with open(path, encoding='utf-8') as f:
            text = f.read()
        m = re.search(r'\n[\w:<> ]*\b' + function + r'\([^)]*\)\s*\{(.*?)\n\}\n', text, re.S)
        if m:
            found = re.findall(r'return\s+(?:std::string\()?(' + LITERAL + ')', m.group(1))
            return [unquote(t).strip() for t in found]
    return None


def main():
    source = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..')
    doc = os.path.join(source, 'docs', 'log.md')
    lines, texts = log_lines.read(doc)
    formats, unreadable = code_formats(source)
    problems = []
    if not formats:
        problems.append('no logf call found under %s/launcher' % source)
    for where in unreadable:
        problems.append('%s: a logf call whose format is not a string literal' % where)

    listed = {}
    for line in lines:
        listed.setdefault(canonical_line(line), []).append(line)
    written = {}
    for fmt, places in formats.items():
        written.setdefault(canonical_format(fmt), []).append((fmt, places))
    for key, entries in sorted(written.items()):
        if key not in listed:
            for fmt, places in entries:
                problems.append('%s: logs "%s", which docs/log.md does not list'
                                % (', '.join(places), fmt))
    for key, entries in listed.items():
        if key not in written:
            for line in entries:
                problems.append('docs/log.md lists "%s", which no logf in launcher/*.cpp writes'
                                % line)
        elif len(entries) > 1 and not all(e in texts for e in entries):
            problems.append('docs/log.md lists one line more than once: %s'
                            % ', '.join('"%s"' % e for e in entries))

    # Each word in capitals in the table has its forms listed, and each list is of use.
    used = {m.group(1) for line in lines for m in log_lines.PLACEHOLDER.finditer(line)}
    used |= {m.group(1) for forms in texts.values() for form in forms
             for m in log_lines.PLACEHOLDER.finditer(form)}
    for word in sorted({m.group(1) for line in lines
                        for m in log_lines.PLACEHOLDER.finditer(line)} - {'N'}):
        if word not in texts and not re.search(r'\b%s is\b' % word, open(doc).read()):
            problems.append('docs/log.md uses %s in a line but neither lists its forms '
                            'nor says what it is' % word)
    for word in sorted(set(texts) - used):
        problems.append('docs/log.md lists the forms of %s, which no line uses' % word)
    for word, forms in texts.items():
        if not forms:
            problems.append('docs/log.md has a section %s without forms' % word)

    # The texts that fill a line wholly or name an owner, read from the functions that make them.
    for function, word in (('endingText', 'ENDING'), ('ownerText', 'OWNER')):
        phrases = returned_texts(source, function)
        if phrases is None:
            problems.append('no function %s in launcher/*.cpp' % function)
            continue
        for phrase in phrases:
            if not any(phrase in form for form in texts.get(word, [])):
                problems.append('%s writes "%s", which docs/log.md does not list under %s'
                                % (function, phrase, word))

    for p in problems:
        print(p)
    if problems:
        return 1
    print('%d formats in the code, %d lines in docs/log.md: each listed once'
          % (len(formats), len(lines)))
    return 0


if __name__ == '__main__':
    sys.exit(main())
