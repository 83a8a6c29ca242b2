#!/usr/bin/env bash
# The seeds of the HFS targets, from the images of the reader's tests (a
# small xorriso HFS Plus volume, hfsutils' plain HFS, the hand-built volume
# with overflow extents and a resource fork, its HFS wrapper, the one with
# hard links): stored
# gzip-compressed in <corpus>/hfsmount and <corpus>/hfsanalyser, each behind
# the byte that picks the block size (and, for the analyser, the scan).
#   fuzz/make_hfs_seeds.sh [corpus folder]      (default: fuzz/corpus)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${1:-$root/fuzz/corpus}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export TZ=UTC LC_ALL=C.UTF-8
rm -rf "$out/hfsmount" "$out/hfsanalyser"
mkdir -p "$out/hfsmount" "$out/hfsanalyser" tree/sub
printf 'read me\n' >tree/README.TXT
head -c 9000 /dev/zero | tr '\0' 'x' >tree/sub/data.txt
printf 'kanji\n' >"tree/日本語.txt"
xorriso -as mkisofs -quiet -hfsplus -J -V SEED -o apm.iso tree 2>/dev/null
python3 - apm.iso <<'PY' >start
import struct, sys
d = open(sys.argv[1], "rb").read()
n = struct.unpack(">I", d[512 + 4:512 + 8])[0]
for i in range(1, n + 1):
    e = d[i * 512:(i + 1) * 512]
    if e[48:57] == b"Apple_HFS":
        print(*struct.unpack(">II", e[8:16]))
PY
read -r first count <start
dd if=apm.iso of=bare.hfs bs=512 skip="$first" count="$count" status=none
python3 "$root/tests/fixtures/hfsbuild.py" plus hb.img
python3 "$root/tests/fixtures/hfsbuild.py" wrapper wr.img
python3 "$root/tests/fixtures/hfsbuild.py" links hl.img
dd if=/dev/zero of=plain.hfs bs=1k count=800 status=none
hformat -l Seed plain.hfs >/dev/null && hcopy tree/README.TXT :README.TXT && humount >/dev/null
# seed <target> <name> <first byte> <file>
seed() {
  { printf "\\$(printf %03o "$3")"; cat "$4"; } | gzip -9 -n >"$out/$1/$2.gz"
}
seed hfsmount xorriso 1 bare.hfs
seed hfsmount overflow 1 hb.img
seed hfsmount wrapper 1 wr.img
seed hfsmount plain 1 plain.hfs
seed hfsmount hardlinks 1 hl.img
seed hfsmount xorriso2048 0 bare.hfs
# A disk with the volume 64 KiB in; the same with its primary header zeroed.
{ head -c 65536 /dev/zero; cat bare.hfs; head -c 65536 /dev/zero; } >offset.img
cp offset.img zeroed.img
dd if=/dev/zero of=zeroed.img bs=512 seek=$((128 + 2)) count=1 conv=notrunc status=none
seed hfsanalyser volumes512 1 offset.img
seed hfsanalyser volumes2048 3 offset.img
seed hfsanalyser lostfiles512 0 zeroed.img
seed hfsanalyser lostoverflow 0 hb.img
du -sh "$out/hfsmount" "$out/hfsanalyser"
