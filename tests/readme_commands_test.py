#!/usr/bin/env python3
"""CI runs the README's commands for the whole suite as the README writes them, and every
install-packages set that the README and docs/ name is one the script knows.

Usage: readme_commands_test.py [SOURCE_DIR]

The README's side: the sh block under "### Run every test". CI's side: the commands of .ci/run
after its "# README: Run every test" line. The sets: what `scripts/install-packages --help`
lists.
"""
import glob
import os
import re
import subprocess
import sys


def readme_commands(readme):
    """The commands of the first sh block after the "Run every test" heading."""
    section = readme.split('### Run every test', 1)
    if len(section) < 2:
        return None
    block = re.search(r'```sh\n(.*?)```', section[1], re.S)
    if block is None:
        return None
    return [line.split('#', 1)[0].strip() for line in block[1].splitlines() if line.strip()]


def ci_commands(script):
    """The commands that follow the README marker in .ci/run."""
    marker = '# README: Run every test'
    if marker not in script:
        return None
    rest = script.split(marker, 1)[1]
    return [line.strip() for line in rest.splitlines()
            if line.strip() and not line.strip().startswith('#')]


def main():
    top = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..')
    faults = []
    with open(os.path.join(top, 'README.md'), encoding='utf-8') as f:
        readme = f.read()
    with open(os.path.join(top, '.ci', 'run'), encoding='utf-8') as f:
        ci = f.read()
    wanted, ran = readme_commands(readme), ci_commands(ci)
    if wanted is None:
        faults.append('README.md has no sh block under "### Run every test"')
    if ran is None:
        faults.append('.ci/run has no "# README: Run every test" line')
    if wanted is not None and ran is not None and wanted != ran:
        faults.append(f'README.md says {wanted}, .ci/run runs {ran}')

    usage = subprocess.run([os.path.join(top, 'scripts', 'install-packages'), '--help'],
                           capture_output=True, text=True, check=True).stdout
    known = set(re.findall(r'--[a-z]+', usage.split('sets:', 1)[1]))
    for page in [os.path.join(top, 'README.md')] + sorted(glob.glob(os.path.join(top, 'docs', '*.md'))):
        with open(page, encoding='utf-8') as f:
            for number, line in enumerate(f, 1):
                for named in re.findall(r'install-packages((?: --[a-z]+)+)', line):
                    for s in named.split():
                        if s not in known:
                            faults.append(f'{os.path.relpath(page, top)}:{number}: no set {s} '
                                          f'in scripts/install-packages')
    for fault in faults:
        print(fault)
    if not faults:
        print(f'the README and .ci/run agree: {wanted}')
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main())
