#!/usr/bin/env python3
"""Checks of the cross build's objects, read with the cross binutils' readelf.

  player-names HEADER
      the player functions the header declares, one a line
  arch --readelf R --machine M --class C --endian E FILE...
      every file is an ELF object for the target
  exports --readelf R --header H LIB
      LIB's dynamic symbol table defines the header's player functions and
      no other symbol
  symbols --readelf R --header H --player LIB --libdir DIR... FILE...
      every undefined symbol of each FILE is one of the player functions
      (defined by LIB), or is defined by GLib, GStreamer or the C/C++
      runtime among the libraries FILE needs, and FILE needs no other
      library

Exits 1 when a check fails, saying what failed.
"""

import argparse
import os
import re
import subprocess
import sys

# The libraries a device build may need, by soname.
LIBRARY_KINDS = [
    ("GLib", re.compile(r"^lib(glib|gobject|gmodule|gio|gthread)-2\.0\.so")),
    ("GStreamer", re.compile(r"^libgst\w*-1\.0\.so")),
    ("C/C++ runtime", re.compile(
        r"^(libc|libm|libstdc\+\+|libgcc_s|libatomic|libpthread|libdl|librt)"
        r"\.so|^ld(-linux)?[\w.-]*\.so")),
]
# Weak references the toolchain's start files make to optional hooks.
TOOLCHAIN_HOOKS = {"__gmon_start__", "_ITM_registerTMCloneTable",
                   "_ITM_deregisterTMCloneTable", "_Jv_RegisterClasses"}

SYMBOL_LINE = re.compile(
    r"^\s*\d+:\s+[0-9a-fA-F]+\s+\S+\s+(?P<type>\S+)\s+(?P<bind>\S+)\s+"
    r"(?P<vis>\S+)(?:\s+\[[^\]]*\])?\s+(?P<ndx>\S+)\s+(?P<name>\S+)")


def player_names(header):
    with open(header) as f:
        text = re.sub(r"/\*.*?\*/", "", f.read(), flags=re.S)
    return sorted(set(re.findall(r"^\s*int32_t\s+(QOVA\w+)\s*\(", text,
                                 flags=re.M)))


def readelf(tool, *args):
    return subprocess.run([tool, "-W"] + list(args), check=True,
                          capture_output=True, text=True).stdout


def dynamic_symbols(tool, path):
    """(name, bind, defined) for each named symbol of .dynsym."""
    symbols = []
    for line in readelf(tool, "--dyn-syms", path).splitlines():
        m = SYMBOL_LINE.match(line)
        if not m or m.group("type") in ("SECTION", "FILE"):
            continue
        name = m.group("name").split("@")[0]
        symbols.append((name, m.group("bind"), m.group("ndx") != "UND"))
    return symbols


def needed(tool, path):
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]",
                      readelf(tool, "--dynamic", path))


def fail(message):
    print("elfcheck: FAILED: " + message)
    sys.exit(1)


def check_arch(args):
    wanted = {"Class": args.elf_class, "Machine": args.machine,
              "Data": args.endian}
    bad = []
    for path in args.files:
        header = dict(re.findall(r"^\s*(Class|Data|Machine):\s+(.*)$",
                                 readelf(args.readelf, "--file-header", path),
                                 flags=re.M))
        if not all(w in header.get(k, "") for k, w in wanted.items()):
            bad.append("%s (%s)" % (path, ", ".join(header.values())))
        else:
            print("%s: %s" % (os.path.relpath(path),
                              ", ".join(header[k] for k in sorted(header))))
    if bad:
        fail("not built for the target: " + "; ".join(bad))


def check_exports(args):
    names = set(player_names(args.header))
    exported = {n for n, bind, defined in dynamic_symbols(args.readelf,
                                                          args.lib)
                if defined and bind in ("GLOBAL", "WEAK")}
    if exported != names:
        fail("%s exports %s beyond the player functions and lacks %s" % (
            args.lib, sorted(exported - names) or "nothing",
            sorted(names - exported) or "nothing"))
    print("%s exports exactly the %d player functions" % (args.lib,
                                                          len(names)))


def find_library(soname, dirs):
    for d in dirs:
        path = os.path.join(d, soname)
        if os.path.exists(path):
            return path
    return None


def check_symbols(args):
    players = set(player_names(args.header))
    beyond_total = 0
    for path in args.files:
        kinds = {}  # library kind -> set of symbols it defines
        problems = []
        for soname in needed(args.readelf, path):
            if soname == os.path.basename(args.player):
                kind, lib = "player", args.player
            else:
                kind = next((k for k, pattern in LIBRARY_KINDS
                             if pattern.match(soname)), None)
                if kind is None:
                    problems.append("needs %s" % soname)
                    continue
                lib = find_library(soname, args.libdir)
                if lib is None:
                    problems.append("needs %s, not in the sysroot" % soname)
                    continue
            kinds.setdefault(kind, set()).update(
                n for n, _, defined in dynamic_symbols(args.readelf, lib)
                if defined)
        counts = {}
        for name, bind, defined in dynamic_symbols(args.readelf, path):
            if defined:
                continue
            kind = next((k for k in ["player", "GLib", "GStreamer",
                                     "C/C++ runtime"]
                         if name in kinds.get(k, ())), None)
            if kind == "player" and name not in players:
                kind = None
            if kind is None and bind == "WEAK" and name in TOOLCHAIN_HOOKS:
                kind = "toolchain hooks (weak)"
            if kind is None:
                problems.append("undefined %s%s" % (
                    name, " (weak)" if bind == "WEAK" else ""))
                continue
            counts[kind] = counts.get(kind, 0) + 1
        beyond_total += len(problems)
        print("%s: %d undefined symbols: %s; beyond those: %d" % (
            os.path.relpath(path), sum(counts.values()),
            ", ".join("%d %s" % (n, k) for k, n in sorted(counts.items())),
            len(problems)))
        for p in problems:
            print("  " + p)
    if beyond_total:
        fail("%d symbols or libraries beyond the player functions, GLib, "
             "GStreamer and the C/C++ runtime" % beyond_total)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("player-names")
    p.add_argument("header")
    p = sub.add_parser("arch")
    p.add_argument("--readelf", required=True)
    p.add_argument("--machine", required=True)
    p.add_argument("--class", dest="elf_class", required=True)
    p.add_argument("--endian", required=True)
    p.add_argument("files", nargs="+")
    p = sub.add_parser("exports")
    p.add_argument("--readelf", required=True)
    p.add_argument("--header", required=True)
    p.add_argument("lib")
    p = sub.add_parser("symbols")
    p.add_argument("--readelf", required=True)
    p.add_argument("--header", required=True)
    p.add_argument("--player", required=True)
    p.add_argument("--libdir", action="append", default=[])
    p.add_argument("files", nargs="+")
    args = parser.parse_args()
    if args.command == "player-names":
        print("\n".join(player_names(args.header)))
    elif args.command == "arch":
        check_arch(args)
    elif args.command == "exports":
        check_exports(args)
    else:
        check_symbols(args)


if __name__ == "__main__":
    main()
