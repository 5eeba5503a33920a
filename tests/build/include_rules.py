#!/usr/bin/env python3
"""Checks every `#include "..."` under src/ against the "may include" column of
ARCHITECTURE.md's room table, so the map cannot drift from the code.

A room may include itself, what its row names and, since the arrows run one
way, what those may include; "everything above" is every room of an earlier
row, "platform/*" every platform room. Words that are not
rooms (Qt 6, SQLite, POSIX ...) are the libraries a room uses and are not
checked here. Exits 1 and lists each arrow the map does not allow.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
SRC = ROOT / "src"
GUI_CORE = {"StringTable.h", "Bookmarks.h"}  # platform/gui's Qt-free library


def table_rows(text):
    lines = text.splitlines()
    start = next(i for i, l in enumerate(lines) if l.startswith("| room |"))
    for line in lines[start + 2:]:
        if not line.startswith("|"):
            break
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        yield cells[0], cells[-1]


def parse_map(text):
    rooms, rows = [], []
    for room_cell, allow_cell in table_rows(text):
        names = re.findall(r"`([^`]+)`", room_cell)
        # "`reporter/proto`, `report`": a short name lives beside the first.
        full = []
        for n in names:
            if "/" not in n and full and "/" in full[0]:
                n = full[0].rsplit("/", 1)[0] + "/" + n
            full.append(n)
        rooms.extend(full)
        rows.append((full, allow_cell))
    allowed = {}
    seen = []
    for names, cell in rows:
        ok_rooms, ok_headers = set(), set()
        for m in re.finditer(r"platform/gui's `([^`]+)`", cell):
            ok_headers.add(("platform/gui", m.group(1)))
        cell_rooms = re.sub(r"platform/gui's `[^`]+`", "", cell)
        for token in re.split(r"[,;]| and ", cell_rooms):
            token = token.strip().strip("`").strip()
            token = re.sub(r"\s*\(.*\)$", "", token).removesuffix(" only").strip("`").strip()
            if token == "everything above":
                ok_rooms.update(seen)
            elif token == "platform/*":
                ok_rooms.update(r for r in rooms if r.startswith("platform/"))
            elif token == "gui_core":
                ok_headers.update(("platform/gui", h) for h in GUI_CORE)
            elif token in rooms:
                ok_rooms.add(token)
            else:
                short = [r for r in rooms if r.endswith("/" + token)]
                if len(short) == 1:
                    ok_rooms.add(short[0])
        for n in names:
            allowed[n] = (ok_rooms, ok_headers)
        seen.extend(names)
    # The arrows run one way, so what a room may use, its users may use too.
    changed = True
    while changed:
        changed = False
        for n, (ok_rooms, ok_headers) in allowed.items():
            for r in list(ok_rooms):
                more_rooms, more_headers = allowed.get(r, (set(), set()))
                if not more_rooms <= ok_rooms or not more_headers <= ok_headers:
                    ok_rooms |= more_rooms
                    ok_headers |= more_headers
                    changed = True
    return rooms, allowed


def room_of(path, rooms):
    rel = path.relative_to(SRC).as_posix()
    best = None
    for r in rooms:
        if rel.startswith(r + "/") and (best is None or len(r) > len(best)):
            best = r
    return best


def main():
    rooms, allowed = parse_map((ROOT / "ARCHITECTURE.md").read_text())
    problems = []
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".c") or not path.is_file():
            continue
        mine = room_of(path, rooms)
        if mine is None:
            problems.append(f"{path.relative_to(ROOT)}: in no room of the map")
            continue
        ok_rooms, ok_headers = allowed[mine]
        for n, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
            if not m:
                continue
            target = SRC / m.group(1)
            if not target.exists():
                continue  # beside the includer, or generated in the build tree
            theirs = room_of(target, rooms)
            if theirs in (mine, None) or theirs in ok_rooms:
                continue
            if (theirs, target.name) in ok_headers:
                continue
            problems.append(f"{path.relative_to(ROOT)}:{n}: {mine} includes {m.group(1)} ({theirs})")
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} includes the map does not allow (ARCHITECTURE.md, 'may include')")
        return 1
    print(f"include rules: {len(rooms)} rooms, every include allowed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
