#!/usr/bin/env python3
"""Compares the project's functions that the program never reaches with the list of those kept
on purpose.

  reach_check.py DROPPED_SECTIONS KEPT_SYMBOLS UNREACHED_LIST

The first two are what the reach link (cmake/VantorReach.cmake) left: the linker's "removing
unused section" lines, one for each section it dropped, and the functions the program kept,
one mangled name a line (the last word of a line counts, so nm's own lines do too). The third
is the list of functions kept on purpose (tools/unreached.txt): one pattern a line, then " -- "
and the reason it stays. A pattern is a demangled name, parameters included, in which "*"
stands for any text; the scopes before the function's name are written out and the name
starts with a letter of its own, so a line names functions and never every function of a
class or a namespace. Test seams whose name ends in "ForTest", "ForTests", "ForTesting" or
"ForBenchmarks" need no line.

A function counts as unreached when none of its forms is kept: a constructor's or destructor's
variants (complete, base, deleting), which demangle to one name, and the compiler's clones of
it (".constprop", ".isra", ".part", ".cold").

Fails when a project function is dropped that no line names (wire it or list it with a
reason), and when a line names nothing that is dropped (the program reaches it now, or it is
gone: remove the line)."""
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
CLONE = re.compile(r"\.(?:cold|part|isra|constprop|lto_priv)(?:\.\d+)?$")
# A constructor's (C1 complete, C2 base, C3 allocating) or destructor's (D0 deleting, D1
# complete, D2 base) variant code in a mangled name, before its end, template arguments or tag.
VARIANT = re.compile(r"(?<=[0-9A-Za-z_])(C[123]|D[012])(?=[EIB])")
VARIANTS = {"C": ("C1", "C2", "C3"), "D": ("D0", "D1", "D2")}


def base_symbol(symbol):
    while True:
        stripped = CLONE.sub("", symbol)
        if stripped == symbol:
            return symbol
        symbol = stripped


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
                    symbol = base_symbol(section[len(prefix):])
                    break
            else:
                continue
            if symbol.startswith("_Z"):
                symbols.add(symbol)
    return symbols


def kept_symbols(path):
    symbols = set()
    with open(path, encoding="utf-8", errors="replace") as lines:
        for line in lines:
            words = line.split()
            if words and words[-1].startswith("_Z"):
                symbols.add(base_symbol(words[-1]))
    return symbols


def demangle(symbols):
    ordered = sorted(symbols)
    if not ordered:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(ordered) + "\n", capture_output=True,
                         text=True, check=True).stdout.splitlines()
    return dict(zip(ordered, out))


def sibling_variants(symbol):
    """The names the symbol's other constructor or destructor variants would have."""
    siblings = set()
    for match in VARIANT.finditer(symbol):
        code = match.group(1)
        for other in VARIANTS[code[0]]:
            if other != code:
                siblings.add(symbol[:match.start()] + other + symbol[match.end():])
    return siblings


def unreached_symbols(dropped, kept):
    """The dropped symbols none of whose forms the program kept, with their demangled names."""
    candidates = {s: sibling_variants(s) & kept for s in dropped if s not in kept}
    names = demangle(set(candidates) | set().union(*candidates.values()))
    return {s: names[s] for s, siblings in candidates.items()
            if not any(names[sibling] == names[s] for sibling in siblings)}


def top_level(name):
    """The characters of a demangled name (or a pattern) outside template arguments, parameter
    lists, lambdas and "(anonymous namespace)", with their positions (an opening bracket counts
    as outside). An operator's own symbol ("<", "()", "->", " new") is no bracket: it is passed
    over up to the operator's parameters."""
    depth, i = 0, 0
    while i < len(name):
        if depth == 0 and name.startswith("operator", i) and (i == 0 or name[i - 1] in ": ") and \
                not (name[i + 8:i + 9].isalnum() or name[i + 8:i + 9] == "_"):
            i += 10 if name.startswith("()", i + 8) else 9
            while i < len(name) and name[i] != "(":
                i += 1
            continue
        c = name[i]
        if depth == 0 and name.startswith("(anonymous namespace)", i):
            i += len("(anonymous namespace)")
            continue
        if depth == 0:
            yield i, c
        if c in "<({[":
            depth += 1
        elif c in ">)}]":
            depth = max(depth - 1, 0)
        i += 1


def strip_return_type(name):
    # A template function's demangled name starts with its return type: "void Render::F<int>(int)",
    # "Core::X* std::f<Core::X*>(Core::X*)". The name proper follows the last space before the
    # parameters.
    start = 0
    for i, c in top_level(name):
        if c == " ":
            start = i + 1
        elif c == "(":
            break
    return name[start:]


def split_scopes(name):
    """Splits a demangled name (or a pattern) at the "::" that separate its scopes; the last part
    is the function with its parameters."""
    parts, start, skip = [], 0, -1
    for i, c in top_level(name):
        if c == ":" and i > skip and name.startswith("::", i):
            parts.append(name[start:i])
            start = i + 2
            skip = i + 1
    parts.append(name[start:])
    return parts


class Pattern:
    def __init__(self, text):
        parts = split_scopes(text)
        self.scopes = parts[:-1]
        self.function = re.compile("".join(".*" if c == "*" else re.escape(c) for c in parts[-1]))

    def matches(self, scopes, function):
        return scopes == self.scopes and self.function.fullmatch(function) is not None


def pattern_error(text):
    """Why a pattern would name more than functions, or None."""
    parts = split_scopes(text)
    for scope in parts[:-1]:
        if "*" in scope:
            return f"'{scope}' stands for scopes: write out the class or namespace"
    if parts[-1].startswith("*"):
        where = "::".join(parts[:-1]) or "the global namespace"
        return f"it names every function of {where}: name the functions"
    return None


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
            error = pattern_error(pattern.strip())
            if error:
                sys.exit(f"{path}:{number}: a line names functions, not a class or namespace "
                         f"({error}): {pattern.strip()}")
            rows.append((number, Pattern(pattern.strip()), pattern.strip()))
    return rows


def listed_by(name, rows):
    """The numbers of the lines whose pattern names the demangled function name."""
    parts = split_scopes(name)
    return [number for number, pattern, _ in rows if pattern.matches(parts[:-1], parts[-1])]


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: reach_check.py DROPPED_SECTIONS KEPT_SYMBOLS UNREACHED_LIST")
    try:
        dropped = dropped_symbols(sys.argv[1])
        kept = kept_symbols(sys.argv[2])
    except OSError as error:
        sys.exit(f"cannot read what the reach link left ({error}): build the program's reach "
                 "target first")
    names = sorted({strip_return_type(n) for n in unreached_symbols(dropped, kept).values()})
    names = [n for n in names if PROJECT.match(n)]
    rows = read_list(sys.argv[3])
    used = set()
    unlisted = []
    for name in names:
        # A seam's own code (its lambdas, its local classes) is the seam's too.
        if any(SEAM.search(part.split("(", 1)[0]) for part in split_scopes(name) if "(" in part):
            continue
        hits = listed_by(name, rows)
        if hits:
            used.update(hits)
        else:
            unlisted.append(name)
    stale = [(number, text) for number, _, text in rows if number not in used]
    for name in unlisted:
        print(f"never reached by the program: {name}")
    for number, text in stale:
        print(f"{sys.argv[3]}:{number}: names nothing the program leaves unreached: {text}")
    if unlisted or stale:
        print(f"{len(unlisted)} unreached function(s) not listed, {len(stale)} stale line(s): "
              "call each from the program, or list it with the reason it stays")
        return 1
    print(f"every unreached function is listed ({len(names)} unreached, {len(rows)} lines)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
