#!/usr/bin/env python3
"""Checks the includes of office-host/ against its table of layers (office-host/layers.txt).

Usage: check_layers.py --root SOURCE_FOLDER --table LAYERS_FILE

Every `#include "folder/..."` of a file in one folder must name that folder, a folder on its line of
the table, or a header that the line names alone. Tests (and their fakes) may also include testing/
and what a "tests:" line adds. The table itself must not run in a circle. Prints each violation as
"path:line: includes header, which <folder> may not" and exits 1 when there is any.
"""
import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCES = ('.h', '.hpp', '.c', '.cc', '.cpp', '.inc')


def read_table(path):
    allowed, test_extra = {}, {}
    with open(path, encoding='utf-8') as f:
        for number, raw in enumerate(f, 1):
            line = raw.split('#', 1)[0].strip()
            if not line:
                continue
            target = allowed
            if line.startswith('tests:'):
                target, line = test_extra, line[len('tests:'):].strip()
            folder, sep, rest = line.partition(':')
            if not sep or not folder.strip():
                sys.exit(f'{path}:{number}: not "folder: allowed ..."')
            target.setdefault(folder.strip(), set()).update(rest.split())
    return allowed, test_extra


def find_cycle(allowed):
    """A circle among the folders of the table, as a list of folders, or None."""
    graph = {f: {a.split('/', 1)[0] for a in names} - {f} for f, names in allowed.items()}
    state = {}

    def visit(folder, trail):
        state[folder] = 'open'
        for nxt in sorted(graph.get(folder, ())):
            if state.get(nxt) == 'open':
                return trail[trail.index(nxt):] + [nxt] if nxt in trail else [folder, nxt]
            if nxt not in state:
                found = visit(nxt, trail + [nxt])
                if found:
                    return found
        state[folder] = 'done'
        return None

    for folder in sorted(graph):
        if folder not in state:
            found = visit(folder, [folder])
            if found:
                return found
    return None


def is_test(relpath):
    parts = relpath.split('/')
    name = parts[-1]
    if parts[0] == 'testing':
        return True
    if any(p.startswith('test') or p.endswith('-probe') for p in parts[1:-1]):
        return True
    return bool(re.search(r'_(test|fuzz|benchmark)\.|^test|^fake|probe', name))


def check(root, allowed, test_extra):
    problems = []
    for folder, _, files in os.walk(root):
        for name in sorted(files):
            if not name.endswith(SOURCES):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root).replace(os.sep, '/')
            if '/' not in rel:
                continue
            home = rel.split('/', 1)[0]
            if home not in allowed:
                problems.append(f'{rel}: its folder {home} has no line in the table')
                continue
            may = set(allowed[home])
            if is_test(rel):
                may |= {'testing'} | test_extra.get(home, set())
            with open(path, encoding='utf-8', errors='replace') as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m or '/' not in m.group(1):
                        continue
                    header = m.group(1)
                    top = header.split('/', 1)[0]
                    if not os.path.isdir(os.path.join(root, top)):
                        continue  # not one of ours
                    if top == home or top in may or header in may:
                        continue
                    problems.append(f'{rel}:{number}: includes {header}, which {home} may not')
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--root', required=True)
    parser.add_argument('--table', required=True)
    args = parser.parse_args()
    allowed, test_extra = read_table(args.table)
    cycle = find_cycle(allowed)
    if cycle:
        print('the table runs in a circle: ' + ' -> '.join(cycle))
        return 1
    problems = check(args.root, allowed, test_extra)
    for p in problems:
        print(p)
    if problems:
        print(f'{len(problems)} include(s) run against the layers of {args.table}')
        return 1
    print('every include follows the layers')
    return 0


if __name__ == '__main__':
    sys.exit(main())
