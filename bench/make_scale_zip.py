"""Writes the archives bench/scale measures, reproducibly.

    make_scale_zip.py small COUNT ARCHIVE    COUNT small entries: SDK headers,
        icons and docs of a few hundred bytes each, in folders of 500, every
        500th one a README.md (a base name repeated across folders), deflated
    make_scale_zip.py large MIB ARCHIVE      MIB MiB of large entries (at most
        64 MiB each): text-like ones deflated, random ones stored, taken in turn
"""
import os
import random
import sys
import zipfile

WORDS = ("icon header doc view edit file open save close size color line path node item list menu tool "
         "window event layer brush pixel frame").split()
KINDS = (("icons", "svg"), ("include", "h"), ("docs", "html"))


def entry(name, method):
    info = zipfile.ZipInfo(name, (2026, 12, 1, 0, 0, 0))
    info.external_attr = 0o100644 << 16
    info.create_system = 3
    info.compress_type = method
    return info


def small(count, archive):
    rnd = random.Random(count)
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as zf:
        for i in range(count):
            folder, extension = KINDS[i % 3]
            path = "sdk-%02d/%s/%04d/" % (i // 100000, folder, i // 500)
            base = "README.md" if i % 500 == 0 else "%s-%07d.%s" % (WORDS[i % len(WORDS)], i, extension)
            body = " ".join(rnd.choice(WORDS) for _ in range(8 + i % 40)) + "\n"
            zf.writestr(entry(path + base, zipfile.ZIP_DEFLATED), body.encode())


def large(mib, archive):
    rnd = random.Random(mib)
    left = mib << 20
    piece = 64 << 20
    with zipfile.ZipFile(archive, "w", allowZip64=True, compresslevel=1) as zf:
        for i in range(0, 1 << 30):
            if left <= 0:
                break
            size = min(piece, left)
            left -= size
            if i % 2 == 0:
                line = (" ".join(rnd.choice(WORDS) for _ in range(12)) + "\n").encode()
                block = line * (size // len(line) + 1)
                data, method = block[:size], zipfile.ZIP_DEFLATED
            else:
                data, method = os.urandom(size), zipfile.ZIP_STORED
            with zf.open(entry("data/part-%03d.bin" % i, method), "w", force_zip64=True) as out:
                for at in range(0, size, 1 << 22):
                    out.write(data[at:at + (1 << 22)])


if __name__ == "__main__":
    kind, amount, archive = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    (small if kind == "small" else large)(amount, archive)
