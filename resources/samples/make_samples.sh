#!/usr/bin/env bash
# Makes the bundled sample disk: an 8 MiB disk with an MBR partition table and
# one FAT16 volume at 1 MiB holding a few folders and files, two of the files
# deleted. Needs sfdisk and mtools. The result, fat_sample.img, is packed into
# fat_sample.tar.gz beside this script (committed); the build unpacks it into
# <build>/app/samples/images, where scripts/run points VNTTESTROOT.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
img="$work/fat_sample.img"
export MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=0

dd if=/dev/zero of="$img" bs=1M count=8 status=none
printf 'label: dos\nlabel-id: 0x5a4d1e01\nstart=2048, type=6\n' | sfdisk --quiet "$img"
part="$img@@1048576"
# 7 MiB = 14336 sectors; one sector per cluster makes it FAT16.
mformat -i "$part" -T 14336 -h 16 -s 63 -H 2048 -c 1 -v SAMPLE -N 5a4d1e02 ::

text() {  # a text of n lines about a theme
  local theme=$1 n=$2
  for i in $(seq 1 "$n"); do echo "$theme, line $i: the quick brown fox jumps over the lazy dog."; done
}

mmd -i "$part" ::/Documents ::/Photos ::/Photos/Holiday ::/Music
text "Letter to the garden club" 40 > "$work/letter.txt"
text "Minutes of the annual meeting" 120 > "$work/minutes.txt"
text "Shopping list" 8 > "$work/shopping.txt"
text "Budget 2024" 300 > "$work/budget.csv"
text "Playlist" 12 > "$work/playlist.m3u"
head -c 6000 /dev/urandom > "$work/holiday1.raw"
head -c 9000 /dev/urandom > "$work/holiday2.raw"
mcopy -i "$part" "$work/letter.txt" ::/Documents/LETTER.TXT
mcopy -i "$part" "$work/minutes.txt" ::/Documents/MINUTES.TXT
mcopy -i "$part" "$work/budget.csv" ::/Documents/BUDGET.CSV
mcopy -i "$part" "$work/shopping.txt" ::/SHOPPING.TXT
mcopy -i "$part" "$work/playlist.m3u" ::/Music/PLAYLIST.M3U
mcopy -i "$part" "$work/holiday1.raw" ::/Photos/Holiday/BEACH.RAW
mcopy -i "$part" "$work/holiday2.raw" ::/Photos/Holiday/SUNSET.RAW
# The two deleted files: their directory entries stay, marked free.
mdel -i "$part" ::/Documents/MINUTES.TXT
mdel -i "$part" ::/Photos/Holiday/SUNSET.RAW

mdir -i "$part" -/ :: >&2
tar -C "$work" --owner=0 --group=0 --numeric-owner -czf "$here/fat_sample.tar.gz" fat_sample.img
ls -l "$here/fat_sample.tar.gz" >&2
