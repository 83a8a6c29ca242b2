#!/usr/bin/env bash
# The seeds of the deflate walker's differential target: raw deflate streams
# (with what followed them in their file) written by gzip, zip, 7-Zip and
# zlib at several levels and strategies, from small text, random and zero
# inputs; stored gzip-compressed in <corpus>/deflatewalk.
#   fuzz/make_deflate_seeds.sh [corpus folder]      (default: fuzz/corpus)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${1:-$root/fuzz/corpus}/deflatewalk
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
rm -rf "$out"
mkdir -p "$out"
python3 - <<'PY'
import random, zlib
r = random.Random(5)
words = [b"sector", b"cluster", b"the", b"recovery", b"file", b"inode", b"\n", b"a"]
open("text", "wb").write(b" ".join(r.choice(words) for _ in range(1500)))
open("random", "wb").write(bytes(r.getrandbits(8) for _ in range(3000)))
open("zeros", "wb").write(bytes(40000))
mixed = bytearray()
while len(mixed) < 6000:
    mixed += r.choice([bytes(r.getrandbits(8) for _ in range(50)), b"x" * 300, b"abcdefgh" * 20])
open("mixed", "wb").write(bytes(mixed))
# zlib's own encoder at its strategies, and a stream with flushes inside.
for kind in ("text", "mixed"):
    data = open(kind, "rb").read()
    for level, strategy, name in ((0, zlib.Z_DEFAULT_STRATEGY, "stored"), (1, zlib.Z_DEFAULT_STRATEGY, "l1"),
                                  (9, zlib.Z_DEFAULT_STRATEGY, "l9"), (6, zlib.Z_HUFFMAN_ONLY, "huffman"),
                                  (6, zlib.Z_RLE, "rle"), (6, zlib.Z_FIXED, "fixed"), (6, zlib.Z_FILTERED, "filtered")):
        c = zlib.compressobj(level, zlib.DEFLATED, -15, 8, strategy)
        open("zlib-%s-%s.raw" % (name, kind), "wb").write(c.compress(data) + c.flush())
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    body = c.compress(data[:1000]) + c.flush(zlib.Z_SYNC_FLUSH) + c.compress(data[1000:]) + c.flush(zlib.Z_FULL_FLUSH)
    open("zlib-flushes-%s.raw" % kind, "wb").write(body + c.flush())
PY
for kind in text random zeros mixed; do
  for level in 1 9; do
    # The member's deflate data and its trailer: the header's 10 bytes off.
    gzip -n -"$level" -c "$kind" | tail -c +11 >"gzip$level-$kind.raw"
  done
  zip -q -X -9 "$kind.zip" "$kind"
  # The entry's data from behind its local header (30 bytes, the name, no extra field).
  tail -c +$((31 + ${#kind})) "$kind.zip" >"zip-$kind.raw"
  7z a -tgzip -mx=9 "$kind.gz" "$kind" >/dev/null
  python3 -c 'import sys; b = open(sys.argv[1], "rb").read(); i = b.index(b"\0", 10) + 1; open(sys.argv[2], "wb").write(b[i:])' \
    "$kind.gz" "7z-$kind.raw"
done
for f in *.raw; do gzip -9 -n -c "$f" >"$out/${f%.raw}.gz"; done
ls "$out" | wc -l
