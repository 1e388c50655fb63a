#!/usr/bin/env python3
"""Checks every include line of the C and C++ files against scripts/include-rules.txt.

usage: check_includes.py [--self-test]
Prints each include that breaks a rule and exits 1 if there is one. --self-test checks that the
checker itself refuses wrong includes (with a small rule set and with the tree's own rules).
"""

import os
import re
import subprocess
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RULES = os.path.join(TOP, "scripts", "include-rules.txt")
SOURCE = re.compile(r"\.(c|cc|cpp|h|hpp)$")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)


def parse_rules(text):
    rules = {}
    for n, line in enumerate(text.splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        folder, sep, rest = line.partition(":")
        if not sep:
            raise ValueError(f"include-rules.txt:{n}: no ':' after the folder")
        allowed, _, never = rest.partition("|")
        rules[folder.strip().rstrip("/")] = (set(a.rstrip("/") for a in allowed.split()),
                                             never.split())
    return rules


def check(rules, files):
    """files: {path: text}. Returns the list of broken rules, one line each."""
    faults = []
    for path in sorted(files):
        folder = os.path.dirname(path)
        governed = [f for f in rules if path.startswith(f + "/")]
        if not governed:
            continue
        if folder not in rules:
            faults.append(f"{path}: folder {folder}/ has no line in scripts/include-rules.txt")
            continue
        allowed, never = rules[folder]
        for m in INCLUDE.finditer(files[path]):
            kind, target = m.group(1), m.group(2)
            line = files[path].count("\n", 0, m.start()) + 1
            if kind == "<":
                bad = [p for p in never if target.startswith(p)]
                if bad:
                    faults.append(f"{path}:{line}: <{target}> is not for {folder}/")
                continue
            if "/" not in target:
                continue  # beside the file
            where = os.path.dirname(target)
            if where == folder or where in allowed or target in allowed:
                continue
            faults.append(f'{path}:{line}: "{target}": {folder}/ may not include {where}/')
    return faults


def tree_files():
    names = subprocess.run(["git", "-C", TOP, "ls-files"], check=True, text=True,
                           capture_output=True).stdout.splitlines()
    out = {}
    for name in names:
        if SOURCE.search(name) and os.path.isfile(os.path.join(TOP, name)):
            with open(os.path.join(TOP, name), encoding="utf-8", errors="replace") as f:
                out[name] = f.read()
    return out


def self_test():
    small = parse_rules("low:  | gtk/\nhigh: low\n")
    cases = [  # (files, faults expected)
        ({"high/a.cpp": '#include "low/b.hpp"\n#include "high/c.hpp"\n#include "d.hpp"\n'}, 0),
        ({"low/b.hpp": '#include "high/a.hpp"\n'}, 1),
        ({"low/b.cpp": "#include <gtk/gtk.h>\n#include <string>\n"}, 1),
        ({"low/sub/x.cpp": "#include <string>\n"}, 1),
        ({"elsewhere/x.cpp": '#include "high/a.hpp"\n'}, 0),
    ]
    failed = 0
    for files, want in cases:
        got = check(small, files)
        if len(got) != want:
            failed += 1
            print(f"self-test: {files}: expected {want} fault(s), got {got}")
    with open(RULES, encoding="utf-8") as f:
        real = parse_rules(f.read())
    for path, text in (
            ("daemon/base/log.hpp", '#include "daemon/context/context.hpp"\n'),
            ("daemon/context/state.hpp", '#include "daemon/requests/dispatch.hpp"\n'),
            ("daemon/proxy/proxy.cpp", '#include "daemon/context/context.hpp"\n'),
            ("core/model.hpp", "#include <asio/io_context.hpp>\n"),
            ("gui/commands/client.cpp", '#include "gui/shell/host.hpp"\n'),
            ("gui/services/installer.cpp", "#include <gtk/gtk.h>\n"),
            ("daemon/requests/dispatch.cpp", '#include "gui/commands/client.hpp"\n'),
            ("packaging/runtime/main.cpp", '#include "daemon/base/log.hpp"\n')):
        if not check(real, {path: text}):
            failed += 1
            print(f"self-test: the tree's rules let {path} have {text.strip()}")
    print("include rules self-test: " + ("FAILED" if failed else "ok"))
    return 1 if failed else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    with open(RULES, encoding="utf-8") as f:
        rules = parse_rules(f.read())
    faults = check(rules, tree_files())
    for fault in faults:
        print(fault)
    if faults:
        print(f"include rules: {len(faults)} include(s) break scripts/include-rules.txt")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
