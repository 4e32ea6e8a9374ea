#!/usr/bin/env python3
"""gamedata.py DIR: writes a game build of about 5,000 files and 380 MiB below DIR, shaped like a macOS bundle
(Ravelmoor.app/Contents/{MacOS,Frameworks,Resources}/...): a large executable and frameworks (machine code that
compresses about 2:1), textures, audio and images that do not compress, scripts, data, shaders and localised
strings that compress well, models and levels in between. Deterministic: the same DIR contents every time."""
import math
import os
import random
import sys

rng = random.Random(20250314)
WORDS = ("ember sky ravel moor ridge lantern tide forge quill spire hollow thistle cinder warden vale barrow "
         "gale rook mire fen tarn cairn heath glade bramble wyrm knight local function return end if then else "
         "for in pairs self value count index name true false nil table insert").split()
DICT = rng.randbytes(16384)


def text(size):
    out, n = [], 0
    while n < size:
        line = " ".join(rng.choices(WORDS, k=rng.randint(4, 14))) + "\n"
        out.append(line)
        n += len(line)
    return "".join(out).encode()[:size]


def machine(size, random_share=0.45):
    """Blocks of fresh random bytes between slices of a small repeated dictionary: deflate gets about 2:1."""
    out, n = [], 0
    while n < size:
        block = rng.randint(64, 512)
        if rng.random() < random_share:
            out.append(rng.randbytes(block))
        else:
            at = rng.randrange(0, len(DICT) - block)
            out.append(DICT[at:at + block])
        n += block
    return b"".join(out)[:size]


def noise(size):
    return rng.randbytes(size)


def loguniform(lo, hi):
    return int(math.exp(rng.uniform(math.log(lo), math.log(hi))))


KiB, MiB = 1024, 1024 * 1024
total_files = total_bytes = 0


def put(path, data):
    global total_files, total_bytes
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    total_files += 1
    total_bytes += len(data)


def main():
    root = os.path.join(sys.argv[1], "Ravelmoor.app", "Contents")
    put(os.path.join(root, "Info.plist"), text(3 * KiB))
    put(os.path.join(root, "PkgInfo"), b"APPL????")
    exe = os.path.join(root, "MacOS", "Ravelmoor")
    put(exe, machine(48 * MiB))
    os.chmod(exe, 0o755)
    for i in range(12):
        fw = os.path.join(root, "Frameworks", f"Engine{i:02d}.framework", "Versions", "A")
        lib = os.path.join(fw, f"Engine{i:02d}")
        put(lib, machine(loguniform(1 * MiB, 12 * MiB)))
        os.chmod(lib, 0o755)
        put(os.path.join(fw, "Resources", "Info.plist"), text(2 * KiB))
    res = os.path.join(root, "Resources")
    # (folder, count, low, high, content, extension)
    kinds = [
        ("textures", 370, 24 * KiB, 1024 * KiB, noise, "ktx2"),
        ("audio", 110, 40 * KiB, 2 * MiB, noise, "ogg"),
        ("ui", 985, 512, 48 * KiB, noise, "png"),
        ("models", 260, 16 * KiB, 1 * MiB, machine, "mesh"),
        ("levels", 60, 64 * KiB, 3 * MiB, machine, "level"),
        ("scripts", 1250, 512, 24 * KiB, text, "lua"),
        ("data", 800, 256, 64 * KiB, text, "json"),
        ("shaders", 300, 1 * KiB, 16 * KiB, text, "metal"),
    ]
    areas = ["common", "moor", "coast", "city", "caverns", "keep", "village", "forest"]
    for folder, count, lo, hi, make, ext in kinds:
        for i in range(count):
            area = areas[i % len(areas)]
            put(os.path.join(res, folder, area, f"{folder[:-1]}_{i:04d}.{ext}"), make(loguniform(lo, hi)))
    langs = ["en", "de", "fr", "es", "it", "ja", "ko", "pt-BR", "ru", "zh-Hans", "zh-Hant", "pl", "tr", "nl",
             "sv", "cs", "uk", "hu", "fi", "da"]
    for lang in langs:
        for i in range(42):
            put(os.path.join(res, f"{lang}.lproj", f"Strings{i:02d}.strings"), text(loguniform(2 * KiB, 40 * KiB)))
    print(f"{total_files} files, {total_bytes / MiB:.1f} MiB")


main()
