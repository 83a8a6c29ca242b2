#!/usr/bin/env bash
# Builds the media the benchmarks read, once, before the benchmarks run (the
# benchmark programs never build them while they are being timed):
#
#   bench/make_bench_images.sh [<output folder>]   (default build-rel/bench/images)
#
# Each image is made by the real tool of its file system and kept; a second
# run makes only what is missing (delete an image, or its ".ok" mark, to make
# it again). The benchmarks find the folder through VANTREL_BENCH_IMAGES, or
# as bench/images under their own build folder.
#
#   ntfs60k.img     NTFS (mkntfs, files written through ntfs-3g): 60,000 small
#                   files in 60 folders of 1,000
#   ntfsmix.img    NTFS of 1 GiB (mkntfs, ntfs-3g): 6,000 files of 200 bytes to
#                   64 KiB (about 45 MB, most of them outside their records),
#                   written in two interleaved halves so that many are fragmented
#   ntfs-many/      NTFS of 100,000 files (tests/fixtures/ntfs_bench_fixtures.sh)
#   ntfs-deleted/   NTFS of 200,000 files, half removed (ntfs_deleted_bench_fixtures.sh)
#   ufs-lost/       UFS2 (makefs) of 256 MiB, 20,000 files, ten folders unlinked
#                   (ufs_bench_fixtures.sh)
#   ntfs3.img       NTFS written by the Linux kernel's ntfs3 driver (make-image)
#   exfat.img       exFAT written by the Linux kernel's exfat driver (make-image),
#                   or by exfat-fuse where the emulated guest cannot run
#   card13500.img   FAT32 card (mkfs.fat, mtools): 13,500 files in 27 folders
#   fat8g.img       8 GiB, sparse, a FAT32 volume at 6 GiB with folders, files
#                   and files deleted by mtools
#   big2g.bin       2 GiB of random bytes, and fat2g.img, a FAT32 volume
#                   holding it as BIG.BIN
#   zero1g.img      1 GiB of zeros (sparse); random1g.img 1 GiB of random bytes
#   ntfs-detect.img, ntfs-detect-nosys.img   2 GiB with a lost NTFS volume
#   hfs-lost.img    256 MiB of random data, an HFS Plus volume at 64 MiB whose
#                   primary header is zeroed
#   hexsearch256m.bin  256 MiB of random bytes without "Z" or "z", then the
#                   hex viewer's search patterns "Z", "ZONK" and "ZEBRA_MARK_12345"
#                   planted 1,000 times each
#   zfs-read.img    a zfs-fuse pool with a 64 MiB gzip-6 file (make_zfs_bench.sh)
#   raid128m.img    FAT32 of 128 MiB (mkfs.fat, mtools): 800 small files and
#                   300 of random bytes or zeros, split into RAID members in memory
# Several need root (the ntfs-3g FUSE mount); the kernel-written ones need
# ../shared/tools/kernel-fixtures/make-image (left out when it is absent).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
out=${1:-$root/build-rel/bench/images}
mkdir -p "$out"
out=$(cd "$out" && pwd)
export LC_ALL=C

need() { command -v "$1" >/dev/null || { echo "missing tool: $1" >&2; exit 2; }; }
for t in mkfs.fat mcopy mmd mdel mkntfs ntfs-3g truncate dd openssl; do need "$t"; done

# <bytes> <file> <passphrase>: that many pseudo-random bytes (AES-CTR of zeros).
random_file() {
  (openssl enc -aes-128-ctr -nosalt -pass "pass:$3" -in /dev/zero 2>/dev/null || true) | head -c "$1" >"$2"
  [ "$(stat -c %s "$2")" -eq "$1" ] || { echo "could not make $2" >&2; exit 1; }
}

# made NAME: true when NAME.ok exists (built by an earlier run).
made() { [ -e "$out/$1.ok" ]; }
mark() { touch "$out/$1.ok"; echo "made $1"; }

# A tree of small files: <folder> <folders> <files per folder>.
small_tree() {
  local dir=$1 folders=$2 files=$3 d f
  rm -rf "$dir"
  mkdir -p "$dir"
  for ((d = 0; d < folders; d++)); do
    mkdir "$dir/d$d"
    for ((f = 0; f < files; f++)); do
      printf 'file %d of folder %d\n' "$f" "$d" >"$dir/d$d/f$f.txt"
    done
  done
}

if ! made ntfs60k; then
  [ "$(id -u)" -eq 0 ] || { echo "ntfs60k.img needs root (ntfs-3g FUSE mount)" >&2; exit 2; }
  rm -f "$out/ntfs60k.img"
  truncate -s 512M "$out/ntfs60k.img"
  mkntfs -q -F -f -c 4096 -L N60K "$out/ntfs60k.img" >/dev/null 2>&1
  mnt=$(mktemp -d)
  ntfs-3g "$out/ntfs60k.img" "$mnt"
  trap 'umount "$mnt" 2>/dev/null || true' EXIT
  for ((d = 0; d < 60; d++)); do
    mkdir "$mnt/d$d"
    (cd "$mnt/d$d" && for ((f = 0; f < 1000; f++)); do printf 'file %d of folder %d\n' "$f" "$d" >"f$f.txt"; done)
  done
  umount "$mnt"
  trap - EXIT
  rmdir "$mnt"
  mark ntfs60k
fi

if ! made ntfsmix; then
  [ "$(id -u)" -eq 0 ] || { echo "ntfsmix.img needs root (ntfs-3g FUSE mount)" >&2; exit 2; }
  rm -f "$out/ntfsmix.img"
  truncate -s 1G "$out/ntfsmix.img"
  mkntfs -q -F -f -c 4096 -L MIX "$out/ntfsmix.img" >/dev/null 2>&1
  mnt=$(mktemp -d)
  ntfs-3g "$out/ntfsmix.img" "$mnt"
  trap 'umount "$mnt" 2>/dev/null || true' EXIT
  random_file $((64 << 20)) "$out/mix-pool.bin" ntfsmix
  # Each file is written as two halves, the second half of a folder's files
  # after all their first halves, so that the allocator splits them.
  python3 - "$mnt" "$out/mix-pool.bin" <<'PY'
import os, sys
mnt, pool = sys.argv[1], open(sys.argv[2], "rb").read()
sizes = [200, 900, 1500, 3000, 4096, 7000, 12000, 20000, 40000, 65536]
for d in range(20):
    folder = os.path.join(mnt, "m%02d" % d)
    os.mkdir(folder)
    files = []
    for f in range(300):
        size = sizes[(d * 7 + f) % len(sizes)]
        files.append((os.path.join(folder, "f%03d.bin" % f), size, ((d * 300 + f) * 4099) % (len(pool) - size)))
    for half in (0, 1):
        for path, size, at in files:
            start, end = (0, size // 2) if half == 0 else (size // 2, size)
            with open(path, "ab") as out:
                out.write(pool[at + start:at + end])
PY
  rm -f "$out/mix-pool.bin"
  umount "$mnt"
  trap - EXIT
  rmdir "$mnt"
  mark ntfsmix
fi

if ! made ntfs-many; then
  bash "$root/tests/fixtures/ntfs_bench_fixtures.sh" "$out/ntfs-many" >/dev/null
  mark ntfs-many
fi

if ! made ntfs-deleted; then
  bash "$root/tests/fixtures/ntfs_deleted_bench_fixtures.sh" "$out/ntfs-deleted" >/dev/null
  mark ntfs-deleted
fi

if ! made ufs-lost; then
  bash "$root/tests/fixtures/ufs_bench_fixtures.sh" "$out/ufs-lost" >/dev/null
  mark ufs-lost
fi

# The lost-volume images: 2 GiB, sparse, a 64 MiB NTFS volume (mkntfs, three
# files put in by ntfscp) at 512 MiB whose two boot sectors are zeroed
# (ntfs-detect.img: found through its system records), and the same with the
# MFT's first 16 records and their mirror zeroed too (ntfs-detect-nosys.img).
if ! made ntfs-detect; then
  need ntfscp
  for kind in "" -nosys; do
    vol=$out/ntfs-detect-vol.img
    img=$out/ntfs-detect$kind.img
    rm -f "$vol" "$img"
    truncate -s 64M "$vol"
    mkntfs -q -F -f -c 4096 -L DETECT "$vol" >/dev/null 2>&1
    for f in one two three; do
      printf 'the %s file of the lost volume\n' "$f" >"$out/$f.txt"
      ntfscp -q "$vol" "$out/$f.txt" "$f.txt" >/dev/null 2>&1
      rm -f "$out/$f.txt"
    done
    truncate -s 2G "$img"
    dd if="$vol" of="$img" bs=1M seek=512 conv=notrunc,sparse status=none
    rm -f "$vol"
    python3 - "$img" "$kind" <<'PY'
import struct, sys
path, kind = sys.argv[1], sys.argv[2]
base = 512 << 20
with open(path, "r+b") as f:
    f.seek(base)
    boot = f.read(512)
    if kind == "-nosys":
        # 4 KiB clusters, 1 KiB records: 16 records are 16 KiB at the MFT, 4 KiB at its mirror.
        mft, mirror = struct.unpack_from("<qq", boot, 0x30)
        f.seek(base + mft * 4096); f.write(bytes(16 * 1024))
        f.seek(base + mirror * 4096); f.write(bytes(4096))
    for at in (base, base + (64 << 20) - 512):
        f.seek(at); f.write(bytes(512))
PY
  done
  mark ntfs-detect
fi

if ! made card13500; then
  tree=$out/card-tree
  small_tree "$tree" 27 500
  rm -f "$out/card13500.img"
  mkfs.fat -C -F 32 -n CARD "$out/card13500.img" $((256 * 1024)) >/dev/null
  for ((d = 0; d < 27; d++)); do
    mcopy -s -i "$out/card13500.img" "$tree/d$d" ::/
  done
  rm -rf "$tree"
  mark card13500
fi

if ! made fat8g; then
  vol=$out/fat8g.vol
  tree=$out/fat8g-tree
  small_tree "$tree" 4 40
  head -c $((256 * 1024)) /dev/urandom >"$tree/d0/big.bin"
  rm -f "$vol" "$out/fat8g.img"
  mkfs.fat -C -F 32 -s 1 -n BENCH "$vol" 34000 >/dev/null
  for ((d = 0; d < 4; d++)); do mcopy -s -i "$vol" "$tree/d$d" ::/; done
  # Every fourth file of each folder deleted, and one whole folder.
  for ((d = 0; d < 3; d++)); do
    for ((f = 0; f < 40; f += 4)); do mdel -i "$vol" "::/d$d/f$f.txt"; done
  done
  mdeltree -i "$vol" ::/d3
  truncate -s 8G "$out/fat8g.img"
  dd if="$vol" of="$out/fat8g.img" bs=1M seek=$((6 * 1024)) conv=notrunc,sparse status=none
  rm -rf "$vol" "$tree"
  mark fat8g
fi

if ! made big2g; then
  rm -f "$out/big2g.bin" "$out/fat2g.img"
  random_file $((2048 * 1024 * 1024)) "$out/big2g.bin" vantrel
  mkfs.fat -C -F 32 -n BIG2G "$out/fat2g.img" $((2200 * 1024)) >/dev/null
  mcopy -i "$out/fat2g.img" "$out/big2g.bin" ::/BIG.BIN
  mark big2g
fi

if ! made raid128m; then
  tree=$out/raid-tree
  small_tree "$tree" 4 200
  # Runs of random bytes and of zeros, 40 to 400 KiB each: data whose
  # character changes within a few stripes, as a volume's does.
  for ((i = 0; i < 300; i++)); do
    size=$((40 * 1024 + (i * 7919 % 360) * 1024))
    if ((i % 2)); then head -c "$size" /dev/zero >"$tree/d$((i % 4))/z$i.bin"
    else random_file "$size" "$tree/d$((i % 4))/r$i.bin" "raid$i"; fi
  done
  rm -f "$out/raid128m.img"
  mkfs.fat -C -F 32 -n RAIDSRC "$out/raid128m.img" $((128 * 1024)) >/dev/null
  for ((d = 0; d < 4; d++)); do mcopy -s -i "$out/raid128m.img" "$tree/d$d" ::/; done
  rm -rf "$tree"
  mark raid128m
fi

if ! made raw1g; then
  rm -f "$out/zero1g.img" "$out/random1g.img"
  truncate -s 1G "$out/zero1g.img"
  random_file $((1024 * 1024 * 1024)) "$out/random1g.img" random
  mark raw1g
fi

# Kernel-written volumes (last: a slow emulated guest writes them): a tree
# with one folder of 1,500 entries and 1,000 more files in 10 folders. A
# guest that fails leaves the image out with a warning; the rest stands.
# VANTREL_MAKE_IMAGE=none leaves the emulated guest out (a loaded machine
# may not boot it in time).
make_image=${VANTREL_MAKE_IMAGE:-}
if [ -z "$make_image" ]; then
  . "$root/tests/fixtures/kernel_fixtures_tool.sh"
  make_image=$(kernel_fixtures_tool)
fi
{ [ "$make_image" != none ] && [ -x "$make_image" ]; } || make_image=
if [ -n "$make_image" ]; then
  tree=$out/kernel-tree
  for fs in ntfs3 exfat; do
    made "$fs" && continue
    if [ ! -d "$tree" ]; then
      small_tree "$tree" 10 100
      mkdir "$tree/big"
      for ((f = 0; f < 1500; f++)); do printf 'entry %d\n' "$f" >"$tree/big/e$f.txt"; done
    fi
    rm -f "$out/$fs.img"
    if "$make_image" --fs "$fs" --size 256M --tree "$tree" --out "$out/$fs.img" --timeout 1800 --quiet; then
      mark "$fs"
    else
      echo "warning: make-image --fs $fs failed; $fs.img is left out" >&2
    fi
  done
else
  echo "no make-image (absent, or VANTREL_MAKE_IMAGE=none): ntfs3.img is not made" >&2
fi
# Without the kernel's exFAT volume, exfat-fuse writes the same tree.
if ! made exfat && command -v mkfs.exfat >/dev/null && command -v mount.exfat-fuse >/dev/null; then
  tree=$out/kernel-tree
  if [ ! -d "$tree" ]; then
    small_tree "$tree" 10 100
    mkdir "$tree/big"
    for ((f = 0; f < 1500; f++)); do printf 'entry %d\n' "$f" >"$tree/big/e$f.txt"; done
  fi
  rm -f "$out/exfat.img"
  truncate -s 256M "$out/exfat.img"
  mkfs.exfat -L BENCH "$out/exfat.img" >/dev/null
  mnt=$(mktemp -d)
  loop=$(losetup -f --show "$out/exfat.img")
  mount.exfat-fuse "$loop" "$mnt"
  cp -r "$tree"/. "$mnt"/
  umount "$mnt"
  losetup -d "$loop"
  rmdir "$mnt"
  echo "exfat.img written by exfat-fuse" >&2
  mark exfat
fi
rm -rf "$out/kernel-tree"

# The HFS Plus lost-file image: 256 MiB of random data with xorriso's volume
# of the reader's tests at 64 MiB, its primary volume header zeroed.
if ! made hfs-lost; then
  bash "$root/tests/fixtures/hfs_fixtures.sh" "$out/hfs-fx" >/dev/null
  head -c 256M /dev/urandom >"$out/hfs-lost.img"
  dd if="$out/hfs-fx/bare.hfs" of="$out/hfs-lost.img" bs=1M seek=64 conv=notrunc status=none
  dd if=/dev/zero of="$out/hfs-lost.img" bs=512 seek=$(((64 << 11) + 2)) count=1 conv=notrunc status=none
  rm -rf "$out/hfs-fx"
  mark hfs-lost
fi

# The hex viewer's search: random bytes in which only the planted patterns
# hold a "Z" (so that the one-byte search reports just them).
if ! made hexsearch256m; then
  random_file $((256 * 1024 * 1024)) "$out/hexsearch256m.raw" hexsearch
  tr 'Zz' 'YY' <"$out/hexsearch256m.raw" >"$out/hexsearch256m.bin"
  rm -f "$out/hexsearch256m.raw"
  python3 - "$out/hexsearch256m.bin" <<'PY'
import sys
with open(sys.argv[1], "r+b") as f:
    for i in range(1000):
        for k, pattern in enumerate((b"Z", b"ZONK", b"ZEBRA_MARK_12345")):
            f.seek(i * 268000 + 1 + k * 97)
            f.write(pattern)
PY
  mark hexsearch256m
fi

# Thumbnails: 20 MiB of pseudo-random bytes (a file with no preview in it,
# searched whole) and ImageMagick's sample pictures for the painted cells.
if ! made thumbs && command -v convert >/dev/null; then
  mkdir -p "$out/thumbs"
  random_file $((20 * 1024 * 1024)) "$out/thumbs/random20m.bin" thumbs
  for name in rose logo wizard granite netscape; do convert "$name:" -resize 260x260 "$out/thumbs/$name.png"; done
  mark thumbs
fi

# The ZFS pool (zfs-fuse; left out where it cannot run).
if ! made zfs-read; then
  if bash "$here/make_zfs_bench.sh" "$out" >/dev/null; then mark zfs-read; else echo "zfs-read left out: zfs-fuse cannot run" >&2; fi
fi

echo "benchmark images are in $out"
