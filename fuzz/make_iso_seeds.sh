#!/usr/bin/env bash
# The seeds of the ISO 9660 targets, from the images of the reader's tests
# (genisoimage, xorriso, two sessions, a file in two extents): stored
# gzip-compressed in <corpus>/isomount and <corpus>/isoanalyser, each behind
# the byte that picks the block size (and, for the analyser, the scan).
#   fuzz/make_iso_seeds.sh [corpus folder]      (default: fuzz/corpus)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${1:-$root/fuzz/corpus}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bash "$root/tests/fixtures/iso_fixtures.sh" "$work/img" >/dev/null
cd "$work"
rm -rf "$out/isomount" "$out/isoanalyser"
mkdir -p "$out/isomount" "$out/isoanalyser"
# seed <target> <name> <first byte> <file>
seed() {
  { printf "\\$(printf %03o "$3")"; cat "$4"; } | gzip -9 -n >"$out/$1/$2.gz"
}
for img in joliet primary xorriso twosession multiextent; do
  seed isomount "$img" 0 "img/$img.iso"
done
seed isomount onpart512 1 img/onpart.img
# A disk with the volume 40 blocks in, and one with its primary descriptor zeroed.
{ head -c $((40 * 2048)) /dev/zero; cat img/multiextent.iso; } >offset.img
cp img/primary.iso zeroed.img
dd if=/dev/zero of=zeroed.img bs=2048 seek=16 count=1 conv=notrunc status=none
seed isoanalyser volumes512 1 offset.img
seed isoanalyser volumes2048 3 offset.img
seed isoanalyser twosession 3 img/twosession.iso
seed isoanalyser lostfiles512 0 zeroed.img
seed isoanalyser lostfiles2048 2 zeroed.img
seed isoanalyser lostjoliet 2 img/xorriso.iso
du -sh "$out/isomount" "$out/isoanalyser"
