#!/usr/bin/env bash
# Builds the image of BM_CarveVsPhotorec into the folder given: a 2 GiB FAT32
# volume (4 KiB clusters) holding 2000 JPEGs (cjpeg) and 1000 ZIP archives
# (zip), every one different, copied with mcopy and then formatted again.
#   fat32.img   the volume     sources/   the files copied onto it
#
#   carve_bench_image.sh <folder> corpus [copies [repeats]]
# builds instead the image of BM_CorpusVsPhotorec: the corpus of
# tests/fixtures/carve_corpus.sh (every type the raw scan recognises, real
# tools, copies of every variant; default 40) followed by its cut files, the
# whole laid down repeats times (default 1) for a larger image.
#   corpus/bench.img   the image    corpus/bench.manifest   its files
#
#   carve_bench_image.sh <folder> distinct [chunks [copies [jobs]]]
# builds the same files into <folder> (bench.img, bench.manifest, sources/)
# with no file laid twice: chunks corpora of copies copies each (default 12
# of 40: about 2 GiB, some 19,000 files), every chunk with its own copy
# numbers and cut files, made jobs at a time (default 4) and laid one after
# the other. The chunks stay in <folder>/chunks (the sources are hard links to
# theirs): a later run with more chunks makes only the new ones.
set -euo pipefail
out=${1:?usage: carve_bench_image.sh <folder> [corpus [copies [repeats]] | distinct [chunks [copies [jobs]]]]}
# Lays image parts one after the other into one image and one manifest:
#   lay_parts <image> <manifest> <part>...   (each part: <part>.img, <part>.manifest)
lay_parts() {
  python3 - "$@" <<'PY'
import sys
image, manifest, parts = sys.argv[1], sys.argv[2], sys.argv[3:]
at = 0
with open(image, "wb") as img, open(manifest, "w") as out:
    for part in parts:
        data = open(part + ".img", "rb").read()
        img.write(data)
        for line in open(part + ".manifest"):
            start, length, name, folder, kind, source = line.rstrip("\n").split("\t")
            start = int(start) + at
            name = "%d.%s" % (start // 512, name.split(".", 1)[1])
            out.write("%d\t%s\t%s\t%s\t%s\t%s\n" % (start, length, name, folder, kind, source))
        at += len(data)
PY
}
if [ "${2:-}" = distinct ]; then
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  chunks=${3:-12} copies=${4:-40} jobs=${5:-4}
  mkdir -p "$out"
  out=$(cd "$out" && pwd)
  rm -rf "$out/sources" "$out/bench.img" "$out/bench.manifest"
  mkdir -p "$out/chunks" "$out/sources"
  # cut.manifest is the last file a corpus gets.
  for k in $(seq 0 $((chunks - 1))); do
    [ -e "$out/chunks/$k/cut.manifest" ] || echo "$k"
  done | xargs -r -P "$jobs" -I{} bash -c \
    'rm -rf "$1/chunks/$2"; bash "$0" "$1/chunks/$2" "$3" $(($2 * $3)) >"$1/chunks/$2.log" 2>&1 ||
     { cat "$1/chunks/$2.log" >&2; exit 255; }' \
    "$here/../tests/fixtures/carve_corpus.sh" "$out" {} "$copies"
  parts=()
  for k in $(seq 0 $((chunks - 1))); do
    find "$out/chunks/$k/sources" -type f -exec ln -t "$out/sources" {} +
    parts+=("$out/chunks/$k/corpus" "$out/chunks/$k/cut")
  done
  lay_parts "$out/bench.img" "$out/bench.manifest" "${parts[@]}"
  exit 0
fi
if [ "${2:-}" = corpus ]; then
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  rm -rf "$out/corpus"
  bash "$here/../tests/fixtures/carve_corpus.sh" "$out/corpus" "${3:-40}"
  cd "$out/corpus"
  parts=()
  for _ in $(seq "${4:-1}"); do parts+=(corpus cut); done
  lay_parts bench.img bench.manifest "${parts[@]}"
  exit 0
fi
for tool in cjpeg zip mkfs.fat mcopy python3; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool (scripts/setup installs it)" >&2; exit 2; }
done
export MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8
mkdir -p "$out/sources" "$out/work"
cd "$out/work"
python3 - <<'PY'
import random
r = random.Random(99)
for i in range(2000):
    w, h = 160 + r.randrange(8) * 32, 120 + r.randrange(8) * 24
    row = bytes(r.randrange(256) for _ in range(w * 3))
    px = b"".join(row[k:] + row[:k] for k in range(0, h * 7, 7))
    open("p%04d.ppm" % i, "wb").write(b"P6\n%d %d\n255\n" % (w, h) + px[: w * h * 3])
words = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet"]
for i in range(1000):
    open("t%03d.txt" % i, "w").write(" ".join(r.choice(words) for _ in range(2000 + r.randrange(20000))))
PY
for i in $(seq -w 0 1999); do cjpeg -quality $((60 + 10#$i % 35)) -outfile "../sources/p$i.jpg" "p$i.ppm"; done
for i in $(seq -w 0 999); do zip -q -X -$((10#$i % 10)) "../sources/a$i.zip" "t$i.txt"; done
cd ..
rm -rf work
rm -f fat32.img
truncate -s 2G fat32.img
mkfs.fat -F 32 -s 8 -n BENCH fat32.img >/dev/null
mcopy -i fat32.img sources/* ::/
mkfs.fat -F 32 -s 8 -n BENCH fat32.img >/dev/null
