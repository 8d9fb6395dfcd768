#!/usr/bin/env python3
"""Generate a large, valid STEP model by tiling a real one.

Each tile is a full copy of the source model's DATA section with
  * every record id renumbered (tile k adds k * stride to every id and reference),
  * a fresh GlobalId for every record that starts with one (tile 0 keeps the originals),
  * the model shifted: every root IFCLOCALPLACEMENT (PlacementRelTo = $) of tile k > 0 is made
    relative to a new placement translated by the tile's grid offset.
Tiles are written until the output reaches the requested size. The HEADER is the source's.

    python bench/gen_model.py --size-mb 500 -o bench/out/model_500mb.ifc
    python bench/gen_model.py --tiles 3 --source ../shared/testdata/ifc/duplex.ifc -o /tmp/x.ifc
"""
from __future__ import annotations

import argparse
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_SOURCE = os.path.join(HERE, "..", "..", "shared", "testdata", "ifc", "AC20-FZK-Haus.ifc")

IFC_B64 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_$"

# One pass over the DATA text finds, outside quoted strings: references, the GlobalId that opens
# a record, and the "$" PlacementRelTo of a root local placement.
TOKEN = re.compile(
    r"(?P<guid>=\s*IFC\w+\s*\(\s*)'(?P<g>[0-9A-Za-z_$]{22})'"
    r"|(?P<root>=\s*IFCLOCALPLACEMENT\s*\(\s*)\$"
    r"|(?P<str>'(?:[^']|'')*')"
    r"|#(?P<ref>\d+)"
    r"|(?P<comment>/\*.*?\*/)",
    re.S,
)


def compress_guid(n: int) -> str:
    """A 128-bit number as the 22 characters of an IFC GlobalId."""
    chars = [IFC_B64[(n >> 126) & 0x3]]
    for i in range(20, -1, -1):
        chars.append(IFC_B64[(n >> (6 * i)) & 0x3F])
    return "".join(chars)


def split_source(text: str) -> tuple[str, str]:
    m = re.search(r"(?im)^\s*DATA\s*;", text)
    if not m:
        sys.exit("source has no DATA; marker")
    end = re.search(r"(?m)^\s*ENDSEC\s*;", text[m.end():])
    if not end:
        sys.exit("source DATA section has no ENDSEC")
    return text[: m.end()], text[m.end(): m.end() + end.start()]


class Template:
    """The DATA text cut into literal pieces and placeholders (ids, GlobalIds, root links)."""

    def __init__(self, data: str):
        self.literals: list[str] = []
        self.kinds: list[int] = []  # 0 reference, 1 GlobalId, 2 root placement link
        self.ids: list[int] = []
        self.guids: list[str] = []
        pos = 0
        lit = []
        for m in TOKEN.finditer(data):
            if m.group("str") is not None or m.group("comment") is not None:
                continue
            lit.append(data[pos: m.start()])
            if m.group("guid") is not None:
                lit.append(m.group("guid"))
                self._push("".join(lit), 1, len(self.guids))
                self.guids.append(m.group("g"))
            elif m.group("root") is not None:
                lit.append(m.group("root"))
                self._push("".join(lit), 2, 0)
            else:
                self._push("".join(lit), 0, int(m.group("ref")))
            lit = []
            pos = m.end()
        self.tail = data[pos:]
        self.max_id = max((v for k, v in zip(self.kinds, self.ids) if k == 0), default=0)

    def _push(self, literal: str, kind: int, value: int) -> None:
        self.literals.append(literal)
        self.kinds.append(kind)
        self.ids.append(value)

    def render(self, tile: int, stride: int, shift: tuple[float, float], shift_id: int) -> str:
        off = tile * stride
        out = []
        guid_base = (0x5EED << 96) | (tile << 40)
        for lit, kind, val in zip(self.literals, self.kinds, self.ids):
            out.append(lit)
            if kind == 0:
                out.append("#%d" % (val + off))
            elif kind == 1:
                g = self.guids[val] if tile == 0 else compress_guid(guid_base | val)
                out.append("'%s'" % g)
            else:
                out.append("$" if tile == 0 else "#%d" % shift_id)
        out.append(self.tail)
        if tile > 0:
            # The tile's own translated frame: a root placement the model's roots now hang on.
            p, a = shift_id + 1, shift_id + 2
            out.append(
                "\n#%d=IFCLOCALPLACEMENT($,#%d);\n#%d=IFCAXIS2PLACEMENT3D(#%d,$,$);\n"
                "#%d=IFCCARTESIANPOINT((%r,%r,0.));\n" % (shift_id, a, a, p, p, shift[0], shift[1])
            )
        return "".join(out)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--source", default=DEFAULT_SOURCE, help="model to tile (plain STEP)")
    g = ap.add_mutually_exclusive_group(required=True)
    g.add_argument("--size-mb", type=float, help="stop once the output reaches this many MB (1e6 bytes)")
    g.add_argument("--tiles", type=int, help="number of copies")
    ap.add_argument("--spacing", type=float, default=100000.0, help="grid spacing in native length units")
    ap.add_argument("-o", "--output", required=True)
    args = ap.parse_args()

    with open(args.source, "r", encoding="latin-1", newline="") as f:
        text = f.read()
    head, data = split_source(text)
    tpl = Template(data)
    stride = tpl.max_id + 16
    target = int(args.size_mb * 1e6) if args.size_mb else None

    os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
    tmp = args.output + ".tmp.%d" % os.getpid()
    written = 0
    tiles = 0
    with open(tmp, "w", encoding="latin-1", newline="") as out:
        out.write(head)
        written += len(head)
        while (target is None and tiles < args.tiles) or (target is not None and written < target):
            shift = ((tiles % 32) * args.spacing, (tiles // 32) * args.spacing)
            shift_id = tiles * stride + tpl.max_id + 1
            chunk = tpl.render(tiles, stride, shift, shift_id)
            out.write(chunk)
            written += len(chunk)
            tiles += 1
        tail = "ENDSEC;\nEND-ISO-10303-21;\n"
        out.write(tail)
        written += len(tail)
    os.replace(tmp, args.output)
    print("%s: %d tiles, %.1f MB" % (args.output, tiles, written / 1e6))


if __name__ == "__main__":
    main()
