#!/usr/bin/python3
"""decode_gif.py GIF RAW WIDTH HEIGHT [...]: decodes each GIF with Pillow and
checks its size, a grey palette and that its pixels are the bytes of RAW."""
import sys

from PIL import Image

GREY = [v for i in range(256) for v in (i, i, i)]


def check(gif, raw, width, height):
    with Image.open(gif) as im:
        im.load()
        if im.size != (width, height):
            return f"size {im.size}"
        if im.mode == "P":
            palette = im.getpalette()
            if palette is None or palette[:768] != GREY:
                return "palette is not grey"
        elif im.mode != "L":  # Pillow reads a palette that is exactly grey as L
            return f"mode {im.mode}"
        data = im.tobytes()
    with open(raw, "rb") as f:
        expected = f.read()
    if data != expected:
        at = next((i for i, (a, b) in enumerate(zip(data, expected)) if a != b), min(len(data), len(expected)))
        return f"pixels differ at {at} ({len(data)} decoded, {len(expected)} expected)"
    return None


def main(args):
    failed = False
    for i in range(0, len(args), 4):
        why = check(args[i], args[i + 1], int(args[i + 2]), int(args[i + 3]))
        if why:
            print(f"{args[i]}: {why}")
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
