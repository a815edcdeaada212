#!/usr/bin/env python3
"""Compares the project's functions that the program never reaches with the list of those kept
on purpose.

The first argument is what the reach link (cmake/VantorReach.cmake) left: the linker's
"removing unused section" lines, one for each section it dropped. The second is the list of
functions kept on purpose (tools/unreached.txt): one pattern a line, a shell-style pattern
matched against the function's demangled name, then " -- " and the reason it stays. Test seams
whose name ends in "ForTest", "ForTests", "ForTesting" or "ForBenchmarks" need no line.

Fails when a project function is dropped that no line names (wire it or list it with a
reason), and when a line names nothing that is dropped (the program reaches it now, or it is
gone: remove the line)."""
import fnmatch
import re
import subprocess
import sys

# The namespaces of the project's code; anything else in its objects (the standard library's
# templates, the libraries' inline functions) is not its own.
PROJECT = re.compile(r"^(?:\(anonymous namespace\)::)?(?:Common|Core|Libraries|AmdGpu|Shader|Render|"
                     r"Storage|Input|ImGui|Frontend|Emulator|App|Launcher|Sdl|Vk|Host)\b")
SEAM = re.compile(r"For(?:Test|Tests|Testing|Benchmarks)(?:<.*>)?$")
LINE = re.compile(r"^removing unused section (?P<object>.+):\((?P<section>[^()]+)\)$")
PREFIXES = (".text.unlikely.", ".text.hot.", ".text.startup.", ".text.exit.", ".text.")


def dropped_symbols(path):
    symbols = set()
    with open(path, encoding="utf-8", errors="replace") as lines:
        for line in lines:
            match = LINE.match(line.rstrip("\n"))
            if not match:
                continue
            section = match.group("section")
            for prefix in PREFIXES:
                if section.startswith(prefix):
                    symbol = section[len(prefix):]
                    break
            else:
                continue
            symbol = re.sub(r"\.(cold|part\.\d+|isra\.\d+|constprop\.\d+)(\.\d+)?$", "", symbol)
            if symbol.startswith("_Z"):
                symbols.add(symbol)
    return symbols


def demangle(symbols):
    ordered = sorted(symbols)
    if not ordered:
        return []
    out = subprocess.run(["c++filt"], input="\n".join(ordered) + "\n", capture_output=True,
                         text=True, check=True).stdout.splitlines()
    return out


def strip_return_type(name):
    # A template function's demangled name starts with its return type: "void Render::F<int>(int)".
    depth = 0
    for i, c in enumerate(name):
        if c in "<(":
            depth += 1
        elif c in ">)":
            depth -= 1
        elif c == " " and depth == 0 and PROJECT.match(name[i + 1:]):
            return name[i + 1:]
    return name


def read_list(path):
    rows = []
    with open(path, encoding="utf-8") as lines:
        for number, line in enumerate(lines, 1):
            text = line.strip()
            if not text or text.startswith("#"):
                continue
            pattern, sep, reason = text.partition(" -- ")
            if not sep or not reason.strip():
                sys.exit(f"{path}:{number}: a line is a pattern, ' -- ' and the reason it stays")
            rows.append((number, pattern.strip()))
    return rows


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: reach_check.py DROPPED_SECTIONS UNREACHED_LIST")
    try:
        symbols = dropped_symbols(sys.argv[1])
    except OSError as error:
        sys.exit(f"cannot read what the reach link dropped ({error}): build the program's reach "
                 "target first")
    names = sorted({strip_return_type(n) for n in demangle(symbols)})
    names = [n for n in names if PROJECT.match(n)]
    rows = read_list(sys.argv[2])
    used = set()
    unlisted = []
    for name in names:
        function = name.split("(", 1)[0]
        if SEAM.search(function):
            continue
        hits = [number for number, pattern in rows if fnmatch.fnmatchcase(name, pattern)]
        if hits:
            used.update(hits)
        else:
            unlisted.append(name)
    stale = [(number, pattern) for number, pattern in rows if number not in used]
    for name in unlisted:
        print(f"never reached by the program: {name}")
    for number, pattern in stale:
        print(f"{sys.argv[2]}:{number}: names nothing the program leaves unreached: {pattern}")
    if unlisted or stale:
        print(f"{len(unlisted)} unreached function(s) not listed, {len(stale)} stale line(s): "
              "call each from the program, or list it with the reason it stays")
        return 1
    print(f"every unreached function is listed ({len(names)} unreached, {len(rows)} lines)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
