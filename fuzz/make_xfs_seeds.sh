#!/usr/bin/env bash
# The seeds of the XFS targets: small version-4 volumes made by mkfs.xfs -p
# (4 KiB and 1 KiB blocks, short-form, block and multi-block folders; a block
# folder whose tail is damaged) and the small kernel-written volume of the
# reader's tests (files and a folder the kernel removed), stored
# gzip-compressed in <corpus>/xfsmount and
# <corpus>/xfsanalyser; an analyser seed starts with the byte that picks the
# scan (0 deleted files, 1 lost files, 2 lost volumes).
#   fuzz/make_xfs_seeds.sh [corpus folder]      (default: fuzz/corpus)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${1:-$root/fuzz/corpus}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PATH="$PATH:/usr/sbin:/sbin"
cd "$work"
mkdir -p src/dir/sub src/many
printf 'hello\n' >src/hello.txt
printf '%.0sline of a file in blocks\n' $(seq 600) >src/dir/blocks.txt
printf 'deep\n' >src/dir/sub/deep.txt
for i in $(seq 1 120); do printf 'entry %d\n' "$i" >"src/many/a-longer-entry-name-$i.txt"; done
ln -s hello.txt src/link
# A single-block folder for the seeds whose tail is damaged (below).
mkdir -p tail/block
for i in $(seq 1 30); do printf 'entry %d\n' "$i" >"tail/block/entry-of-a-single-block-folder-$i.txt"; done
protofile() {  # <source folder>: prints a mkfs.xfs proto file of it
python3 - "$1" <<'PY'
import os, stat, sys
root = sys.argv[1]
def walk(path, depth):
    for name in sorted(os.listdir(path)):
        full = os.path.join(path, name)
        st = os.lstat(full)
        if stat.S_ISLNK(st.st_mode):
            print(f"{name} l--777 0 0 {os.readlink(full)}")
        elif stat.S_ISDIR(st.st_mode):
            print(f"{name} d--755 0 0")
            walk(full, depth + 1)
            print("$")
        else:
            print(f"{name} ---644 0 0 {full}")
print("/dev/null\n0 0\nd--755 0 0")
walk(root, 1)
print("$")
PY
}
protofile "$work/src" >proto
protofile "$work/tail" >tailproto
mk() {  # <image> <mkfs.xfs arguments...>
  local img=$1
  shift
  truncate -s 16M "$img"
  TEST_DIR=/tmp TEST_DEV=/dev/null QA_CHECK_FS=1 mkfs.xfs -q -f -m crc=0 -n ftype=0 -d agcount=1 "$@" -p "${PROTO:-proto}" "$img" \
    2>/dev/null
}
mk small4k.img -b size=4096
mk small1k.img -b size=1024 -i size=512
PROTO=tailproto mk blocktail.img -b size=4096
# The folder's leaf count made one that leaves no room, as a directory block
# found by its first piece has whatever its last piece's place holds.
python3 - blocktail.img <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
blocks = [b for b in range(0, len(data), 4096) if data[b:b + 4] == b"XD2B"]
assert len(blocks) == 1, blocks
data[blocks[0] + 4096 - 8:blocks[0] + 4096 - 4] = b"\xff\xff\xff\xf0"
open(sys.argv[1], "wb").write(data)
PY
xz -dc "$root/tests/fs_xfs/data/xfs4-kernel-small.img.xz" >kernel.img
rm -rf "$out/xfsmount" "$out/xfsanalyser"
mkdir -p "$out/xfsmount" "$out/xfsanalyser"
# Stored as sparse disks (fuzz/sparse_seed.py): their used blocks only.
for img in small4k small1k kernel blocktail; do
  python3 "$root/fuzz/sparse_seed.py" disk "$img.img" /dev/stdout | gzip -9 -n >"$out/xfsmount/$img.gz"
done
# seed <name> <first byte> <file>
seed() {
  { printf "\\$(printf %03o "$2")"; cat "$3"; } >"$3.picked"
  python3 "$root/fuzz/sparse_seed.py" picked "$3.picked" /dev/stdout | gzip -9 -n >"$out/xfsanalyser/$1.gz"
  rm -f "$3.picked"
}
seed deleted-kernel 0 kernel.img
seed lostfiles-kernel 1 kernel.img
seed deleted-blocktail 0 blocktail.img
# A lost-files disk: the volume 64 KiB in with its primary superblock zeroed;
# a lost-volumes disk: the volume 64 KiB in.
{ head -c 65536 /dev/zero; cat small4k.img; } >offset.img
cp offset.img zeroed.img
dd if=/dev/zero of=zeroed.img bs=512 seek=128 count=1 conv=notrunc status=none
seed lostfiles-zeroed 1 zeroed.img
seed lostfiles-offset 1 offset.img
seed lostvolume-offset 2 offset.img
du -sh "$out/xfsmount" "$out/xfsanalyser"
