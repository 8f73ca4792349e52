#!/usr/bin/env bash
# Regenerates the archives of the update tests with Python's tarfile (raw
# headers where readers part ways on what tarfile does not write): hostile
# ones whose members would leave the folder they are extracted in, and
# well-formed ones beside them. Tests read only the committed files; this
# script is run by hand when one changes.
set -euo pipefail
command -v python3 >/dev/null || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3; }
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
rm -f ./*.tar.gz ./*.tar.bz2
python3 - <<'PY'
import gzip, io, tarfile

FIXED = 1700000000  # fixed times: the files come out the same every run

def add(t, name, data=b"", kind=tarfile.REGTYPE, link=""):
    i = tarfile.TarInfo(name)
    i.type = kind
    i.mtime = FIXED
    i.mode = 0o755 if kind == tarfile.DIRTYPE else 0o644
    i.uname = i.gname = "root"
    if kind == tarfile.REGTYPE:
        i.size = len(data)
        t.addfile(i, io.BytesIO(data))
    else:
        i.linkname = link
        t.addfile(i)

def argb(w, h, v):
    return bytes([0xFF, v, v, v]) * (w * h)

def make(name, members, fmt=tarfile.PAX_FORMAT):
    mode = "w:bz2" if name.endswith(".bz2") else "w:gz"
    # gzip keeps a time and a name in its header: both fixed
    if mode == "w:gz":
        raw = io.BytesIO()
        with tarfile.open(fileobj=raw, mode="w", format=fmt) as t:
            for m in members: add(t, *m)
        with open(name, "wb") as f:
            with gzip.GzipFile(filename="", mode="wb", fileobj=f, mtime=FIXED) as g:
                g.write(raw.getvalue())
    else:
        with tarfile.open(name, mode, format=fmt) as t:
            for m in members: add(t, *m)

logo = ("r582_channel2_index0_0_8x4_1.argb", argb(8, 4, 0x40))
# Hostile: each would write outside the extraction folder.
make("dotdot.tar.gz", [logo, ("../r582_escaped.argb", b"x" * 64)])
make("absolute.tar.gz", [logo, ("/tmp/r582_escaped.argb", b"x" * 64)])
make("symlink_out.tar.gz", [logo, ("out", b"", tarfile.SYMTYPE, "/tmp")])
make("symlink_then_file.tar.gz", [("out", b"", tarfile.SYMTYPE, "/tmp"), ("out/r582_escaped.argb", b"x" * 64)])
make("relative_climb.tar.gz", [("sub", b"", tarfile.DIRTYPE), ("sub/up", b"", tarfile.SYMTYPE, "../../outside"), logo])
make("chained_links.tar.gz", [("a", b"", tarfile.SYMTYPE, "b/.."), ("b", b"", tarfile.SYMTYPE, "c/d/../../.."), logo])
make("hardlink_out.tar.gz", [logo, ("hl", b"", tarfile.LNKTYPE, "../../etc/passwd")])
make("long_dotdot.tar.gz", [("d" * 120 + "/../../r582_escaped.argb", b"x" * 64)])
make("gnu_long_dotdot.tar.gz", [("d" * 120 + "/../../r582_escaped.argb", b"x" * 64)], tarfile.GNU_FORMAT)
make("symlink_out.tar.bz2", [("lib", b"", tarfile.DIRTYPE), ("lib/x", b"", tarfile.SYMTYPE, "/etc/passwd")])
# Well-formed: links that stay inside, a long name, a folder.
make("inside.tar.gz", [logo, ("sub", b"", tarfile.DIRTYPE), ("sub/ok", b"", tarfile.SYMTYPE, "../" + logo[0]),
                       ("sub/deeper", b"", tarfile.DIRTYPE), ("sub/deeper/up", b"", tarfile.SYMTYPE, "../ok"),
                       ("hl", b"", tarfile.LNKTYPE, logo[0]), ("e" * 150 + ".txt", b"long")])
make("inside_gnu.tar.bz2", [("f" * 130 + "/g.txt", b"gnu long"), ("f" * 130 + "/h", b"", tarfile.SYMTYPE, "g.txt")],
     tarfile.GNU_FORMAT)

def gz(name, raw):
    with open(name, "wb") as f:
        with gzip.GzipFile(filename="", mode="wb", fileobj=f, mtime=FIXED) as g:
            g.write(raw)

# Raw headers, for what tarfile does not write: pax records with other
# blanks, a NUL in a name, two extended headers before one member.
def hdr(name, kind, link="", size=0):
    i = tarfile.TarInfo(name)
    i.type, i.linkname, i.size, i.mtime = kind, link, size, FIXED
    i.mode = 0o755 if kind == tarfile.DIRTYPE else 0o644
    i.uname = i.gname = "root"
    return i.tobuf(tarfile.USTAR_FORMAT)

def pad(b):
    return b + b"\0" * (-len(b) % 512)

def member(name, kind=tarfile.REGTYPE, link="", data=b""):
    return hdr(name, kind, link, len(data)) + pad(data)

def pax(*records):
    body = b"".join(records)
    return hdr("PaxHeader", tarfile.XHDTYPE, size=len(body)) + pad(body)

def rec(rest):
    """A record of the given text after its length (separator included)."""
    n = len(rest) + 1
    while len(str(n)) + len(rest) != n:
        n += 1
    return str(n).encode() + rest

END = b"\0" * 1024
D, S, H = tarfile.DIRTYPE, tarfile.SYMTYPE, tarfile.LNKTYPE
# tar reads any run of blanks after the length, tarfile one space: a hidden
# size=0 makes tar read the next member's body as members (l -> /etc and a
# hard link to it); a hidden linkpath or path changes the target or the name.
hidden = member("l", S, "/etc") + member("h", H, "l")
gz("pax_blanks_size.tar.gz", pax(rec(b"  size=0\n")) + member("m", data=hidden) + END)
gz("pax_blank_tab_linkpath.tar.gz", pax(rec(b" \tlinkpath=/etc\n")) + member("l", S, ".") + END)
gz("pax_blank_tab_path.tar.gz", member("x", D) + pax(rec(b" \tpath=l\n")) + member("x/l", S, "..") + END)
# Read as tar reads it, the same record hides l -> /etc behind a member
# (tar lists that member's data as a member "pad"; tarfile extracts l).
gz("pax_blanks_strict.tar.gz",
   pax(b"11  size=0\n") + member("f", data=member("pad", data=b"p" * 512)[:512]) + member("l", S, "/etc") + END)
gz("pax_blank_before_length.tar.gz", pax(b" 18 linkpath=/etc\n") + member("l", S, ".") + END)
# tar cuts a pax name at a NUL: a/b/l -> ../../.., and l -> ../.. at the top.
gz("pax_nul_linkpath.tar.gz",
   member("a", D) + member("a/b", D) + pax(rec(b" linkpath=../../..\0/x\n")) + member("a/b/l", S, "x") + END)
gz("pax_nul_path.tar.gz", pax(rec(b" path=l\0/a/b\n")) + member("z", S, "../..") + END)
# Two extended headers: tar applies the last one alone (l -> /etc), tarfile
# merges them (the reversed case: l -> /etc for tarfile, l -> ok for tar).
gz("pax_two_headers.tar.gz", pax(rec(b" linkpath=ok\n")) + pax(rec(b" comment=x\n")) + member("l", S, "/etc") + END)
gz("pax_two_headers_reversed.tar.gz",
   pax(rec(b" linkpath=/etc\n")) + pax(rec(b" comment=x\n")) + member("l", S, "ok") + END)
# Two long names, or a long name beside a pax name: tar keeps the last one
# and prefers pax records, tarfile keeps the first header it meets.
def gnu_long(kind, text):
    i = tarfile.TarInfo("././@LongLink")
    i.type, i.size, i.mtime = kind, len(text) + 1, FIXED
    return i.tobuf(tarfile.GNU_FORMAT) + pad(text + b"\0")

L, K = tarfile.GNUTYPE_LONGNAME, tarfile.GNUTYPE_LONGLINK
gz("two_long_names.tar.gz", gnu_long(L, b"l") + gnu_long(L, b"a/b/l") + member("z", S, "../..") + END)
gz("two_long_links.tar.gz", gnu_long(K, b"/etc") + gnu_long(K, b"ok") + member("l", S, "z") + END)
gz("long_name_and_pax_path.tar.gz", gnu_long(L, b"l") + pax(rec(b" path=a/b/l\n")) + member("z", S, "../..") + END)
gz("long_link_and_pax_linkpath.tar.gz", gnu_long(K, b"/etc") + pax(rec(b" linkpath=ok\n")) + member("l", S, "z") + END)
# tar takes a file named "a/" for a folder and reads its data as members.
gz("file_named_folder.tar.gz", member("a/", data=member("l", S, "/etc")) + END)
# A hard link to a symlink is the symlink again, read from the link's folder.
make("hardlink_to_symlink_out.tar.gz", [("d", b"", D), ("d/l", b"", S, "../a"), ("h", b"", H, "d/l")])
make("hardlink_to_symlink_under.tar.gz",
     [("d", b"", D), ("d/l", b"", S, "sub"), ("h", b"", H, "d/l"), ("h/x", b"x" * 64)])
make("hardlink_chain_to_symlink.tar.gz", [("d", b"", D), ("d/e", b"", D), ("d/e/l", b"", S, "../../x"),
                                          ("d/e/h1", b"", H, "d/e/l"), ("d/h2", b"", H, "d/e/h1")])
make("hardlink_symlink_twice.tar.gz",
     [("lib", b"", D), ("lib/a.so", b"", S, "a.so.1"), ("lib/b.so", b"", H, "lib/a.so"), ("lib/b.so", b"", S, "a.so.1")])
make("dot_file.tar.gz", [logo, (".", b"x")])
# Inside: the folder itself as "./", a library symlink with hard-linked
# second names, names and targets at their bounds.
make("inside_links.tar.gz", [("./", b"", D), ("lib", b"", D), ("lib/libx.so.1", b"elf"),
                             ("lib/libx.so", b"", S, "libx.so.1"), ("lib/libx-dup.so", b"", H, "lib/libx.so"),
                             ("libx-top.so", b"", H, "lib/libx-dup.so"), ("lib/up", b"", S, ".."),
                             ("lib/up-dup", b"", H, "lib/up")])
longest = "/".join(["c" * 255] * 16)  # 4,095 bytes
make("name_4095.tar.gz", [(longest, b"x")])
make("name_4096.tar.gz", [(longest + "x", b"x")])
make("component_255.tar.gz", [("d/" + "c" * 255, b"x")])
make("component_256.tar.gz", [("d/" + "c" * 256, b"x")])
make("target_4095.tar.gz", [("l", b"", S, "d/" * 2047 + "x")])
make("target_4096.tar.gz", [("l", b"", S, "d/" * 2047 + "xy")])
PY
ls -l
