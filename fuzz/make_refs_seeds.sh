#!/usr/bin/env bash
# The seeds of the ReFS targets. No tool on Linux writes ReFS: the images
# come from the reader's own test writer (tests/fs_refs/refsbuilder.h, through
# fuzz_seedgen), with text as file data so the seeds stay small. Stored
# gzip-compressed in <corpus>/refsblocks, refsmount, refsanalyser and
# refsresume.
#   fuzz/make_refs_seeds.sh [build folder] [corpus folder]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-${VANTREL_BUILD_DIR:-build}}
out=${2:-$root/fuzz/corpus}
cmake --build "$build" --target fuzz_seedgen >/dev/null
seedgen=$root/$build/fuzz/fuzz_seedgen
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
for t in refsblocks refsmount refsanalyser refsresume; do rm -rf "${out:?}/$t"; mkdir -p "$out/$t"; done
u32le() { printf "\\$(printf %03o $(($1 & 255)))\\$(printf %03o $(($1 >> 8 & 255)))\\$(printf %03o $(($1 >> 16 & 255)))\\$(printf %03o $(($1 >> 24 & 255)))"; }
# seed <target> <name> <first byte or -> <file>
seed() {
  # Disks are stored sparse (fuzz/sparse_seed.py): their used blocks only.
  local form=disk
  case "$1" in refsblocks) form= ;; refsresume) form=resume ;; esac
  if [ "$3" = - ]; then cat "$4"; else { printf "\\$(printf %03o "$3")"; cat "$4"; }; fi >"$4.seed"
  [ "$3" = - ] || form=picked
  if [ -n "$form" ]; then python3 "$root/fuzz/sparse_seed.py" "$form" "$4.seed" /dev/stdout; else cat "$4.seed"; fi |
    gzip -9 -n >"$out/$1/$2.gz"
  rm -f "$4.seed"
}
for v in standard zeroboot backup at1mib; do "$seedgen" refsimage "$v.img" "$v" >/dev/null; done
# The block parsers see the metadata blocks: the first 72 blocks of the volume.
head -c $((72 * 16384)) standard.img >meta.img
seed refsblocks standard - meta.img
seed refsmount standard - standard.img
seed refsmount backup - backup.img
seed refsanalyser deleted 0 standard.img
seed refsanalyser lost 1 standard.img
seed refsanalyser lost-at1mib 1 at1mib.img
seed refsanalyser volumes 2 at1mib.img
"$seedgen" refslost at1mib.img sessions >/dev/null
{ u32le "$(stat -c %s at1mib.img)"; cat at1mib.img sessions/resume_1_ReFS.dat; } >resume.bin
seed refsresume lost-half - resume.bin
ls -l "$out"/refs*/
