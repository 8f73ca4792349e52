#!/usr/bin/env bash
# Regenerates the archives of the update tests with Python's tarfile: hostile
# ones whose members would leave the folder they are extracted in, and
# well-formed ones beside them. Tests read only the committed files; this
# script is run by hand when one changes.
set -euo pipefail
command -v python3 >/dev/null || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3; }
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
rm -f ./*.tar.gz ./*.tar.bz2
python3 - <<'PY'
import io, tarfile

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
        import gzip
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
PY
ls -l
