#!/usr/bin/env bash
# Makes the seed corpus of every fuzz target with the real tools (mkfs.fat and
# mtools, makefs, sfdisk, sgdisk, parted, fdisk, genisoimage, qemu-img, sox, lame,
# oggenc, ffmpeg) and the program's own writers (fuzz_seedgen: the dynamic-disk database, the
# program's image format, scan stores and index.ini of real scans), and
# stores them gzip-compressed in fuzz/corpus/<target>/. Run it again when a
# reader learns a new structure; the seeds are committed. Targets named after
# the build folder are the only ones whose seeds are made anew.
#   fuzz/make_seeds.sh [build folder [target...]]      (default: build, every target)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-${VANTREL_BUILD_DIR:-build}}
shift $(($# > 0 ? 1 : 0))
only=("$@")
export PATH="$PATH:/usr/sbin:/sbin" TZ=UTC LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 SOURCE_DATE_EPOCH=1600000000
for tool in mkfs.fat mmd mcopy mdel mdeltree sfdisk sgdisk parted fdisk genisoimage qemu-img gzip cjpeg zip \
  sox lame oggenc ffmpeg gsf wixl enscript rpmbuild jlha; do
  command -v "$tool" >/dev/null || { echo "make_seeds: the tool '$tool' is missing - run scripts/setup" >&2; exit 2; }
done
cmake --build "$build" --target fuzz_seedgen >/dev/null
seedgen=$root/$build/fuzz/fuzz_seedgen

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
out=$root/fuzz/corpus
chosen() { [ ${#only[@]} -eq 0 ] || [[ " ${only[*]} " == *" $1 "* ]]; }
if [ ${#only[@]} -eq 0 ]; then
  rm -rf "$out"
else
  for t in "${only[@]}"; do rm -rf "${out:?}/$t"; done
fi
mkdir -p "$out"

# seed <target> <name> <file>: stored compressed; disks in the sparse form
# (fuzz/sparse_seed.py), so that the fuzzer mutates their used blocks only.
seed() {
  chosen "$1" || return 0
  mkdir -p "$out/$1"
  local form
  form=$(sparse_form "$1")
  if [ -n "$form" ]; then
    python3 "$root/fuzz/sparse_seed.py" "$form" "$3" "$3.sparse"
    gzip -9 -n -c "$3.sparse" >"$out/$1/$2.gz"
    rm -f "$3.sparse"
  else
    gzip -9 -n -c "$3" >"$out/$1/$2.gz"
  fi
}
# The input form of a target whose input holds a disk.
sparse_form() {
  case "$1" in
    fatmount | fatsave | exfatmount | exfatsave | ntfsmount | ntfssave | ntfsanalyser | extmount | parttables) echo disk ;;
    reisermount | ufsmount) echo disk ;;
    fatanalyser | exfatanalyser | extanalyser | ntfslost | rawscan) echo picked ;;
    reiseranalyser | ufsanalyser) echo picked ;;
    resume | exfatresume | ntfsresume | rawresume) echo resume ;;
  esac
}
u32le() {
  local v=$1
  printf "\\$(printf %03o $((v & 255)))\\$(printf %03o $(((v >> 8) & 255)))\\$(printf %03o $(((v >> 16) & 255)))\\$(printf %03o $(((v >> 24) & 255)))"
}
# pack <out> <file>...: the packed-files input of the multi-file targets.
pack() {
  local o=$1
  shift
  : >"$o"
  for f in "$@"; do
    local n
    n=$(basename "$f")
    { printf "\\$(printf %03o ${#n})"; printf %s "$n"; u32le "$(stat -c %s "$f")"; cat "$f"; } >>"$o"
  done
}
text() {  # <bytes> <tag>: that many bytes of numbered lines
  awk -v n="$1" -v s="$2" 'BEGIN { while (t < n) { l = sprintf("%s-%06d\n", s, i++); if (t + length(l) > n) l = substr(l, 1, n - t); t += length(l); printf "%s", l } }'
}
# fill <image>: folders, long names, a fragmented file, deleted files and a deleted folder.
fill() {
  local img=$1
  mkdir -p src
  text 3000 report >"src/report final.txt"
  text 700 keep >src/KEEP.TXT
  text 5000 long >"src/a long deleted name.bin"
  text 1200 deep >src/deep.txt
  text 2048 fa >src/FRAGA.BIN
  text 4096 fb >src/FRAGB.BIN
  text 8192 fd >src/FRAGD.BIN
  mmd -i "$img" ::/Docs ::/Trash ::/Trash/Inner "::/Ünïcode folder"
  mcopy -i "$img" "src/report final.txt" src/KEEP.TXT ::/Docs/
  mcopy -i "$img" "src/a long deleted name.bin" ::/Trash/
  mcopy -i "$img" src/deep.txt ::/Trash/Inner/
  mcopy -i "$img" src/FRAGA.BIN src/FRAGB.BIN "::/Ünïcode folder/"
  mdel -i "$img" "::/Ünïcode folder/FRAGA.BIN"
  mcopy -i "$img" src/FRAGD.BIN ::/
  mdel -i "$img" "::/Docs/report final.txt"
  mdeltree -i "$img" ::/Trash
}

# --- FAT volumes
mkfs.fat -C -F 12 -s 2 -n SEED12 fat12.img 200 >/dev/null
fill fat12.img
mkfs.fat -C -F 16 -s 1 -n SEED16 fat16.img 2200 >/dev/null
fill fat16.img
truncate -s 256K fat16.img  # tables, root folder and files; the rest is empty
# FAT32 needs 65525 clusters: the volume is made whole, filled, and cut to
# its first MiB (tables, root folder and files), which the seed keeps.
mkfs.fat -C -F 32 -s 1 -n SEED32 fat32.img 34000 >/dev/null
fill fat32.img
truncate -s 1M fat32.img
mkfs.fat -C -F 12 -n SMALL small.img 64 >/dev/null
mcopy -i small.img src/KEEP.TXT ::/
mmd -i small.img ::/Folder
mcopy -i small.img src/deep.txt ::/Folder/
mdel -i small.img ::/KEEP.TXT
for t in fatmount fatsave; do
  for f in fat12 fat16 fat32 small; do seed $t $f $f.img; done
done
# The analyser: a deleted-files scan (first byte 0) of the volumes, a
# lost-volumes scan (first byte 1) of a disk whose table is gone.
for f in fat12 fat16 fat32 small; do
  { printf '\000'; cat $f.img; } >scan-$f.bin
  seed fatanalyser deleted-$f scan-$f.bin
done
truncate -s 300K lost.img
printf 'label: dos\nstart=64, type=1\n' | sfdisk --quiet --no-reread --no-tell-kernel lost.img
mkfs.fat -F 12 --offset 64 -n LOST lost.img 200 >/dev/null
dd if=/dev/zero of=lost.img bs=512 count=1 conv=notrunc status=none
{ printf '\001'; cat lost.img; } >scan-lost.bin
seed fatanalyser lost-volume scan-lost.bin
# A partition table holding a volume (the FAT16 one with its deletions),
# scanned both ways.
truncate -s 320K partfat.img
printf 'label: dos\nstart=64, size=512, type=6\n' | sfdisk --quiet --no-reread --no-tell-kernel partfat.img
dd if=fat16.img of=partfat.img bs=512 seek=64 count=512 conv=notrunc status=none
{ printf '\000'; cat partfat.img; } >scan-part0.bin
seed fatanalyser deleted-partitioned-fat16 scan-part0.bin
{ printf '\001'; cat partfat.img; } >scan-part1.bin
seed fatanalyser lost-volumes-partitioned-fat16 scan-part1.bin

# --- partition tables
truncate -s 256K mbr.img
sfdisk --quiet --no-reread --no-tell-kernel mbr.img <<'TABLE' 2>/dev/null
label: dos
start=8, size=64, type=83
start=72, size=64, type=7, bootable
start=136, size=300, type=5
start=144, size=32, type=82
start=184, size=32, type=b
start=224, size=32, type=d
TABLE
truncate -s 256K gpt.img
sgdisk -a 1 -n 1:40:79 -t 1:0700 -n 2:80:119 -t 2:8200 -n 3:120:159 -t 3:fd00 -n 4:160:199 -t 4:4201 \
  -n 5:200:239 -t 5:4200 -n 6:240:279 -t 6:af00 -n 7:280:319 -t 7:8300 gpt.img >/dev/null
truncate -s 512K mac.img
parted -s -a none mac.img mklabel mac mkpart MacData hfs+ 128s 399s mkpart Unix ext2 401s 800s 2>/dev/null
# parted places IRIX partitions after the 2 MiB volume header area; the seed
# keeps the disk's first 256 KiB, which hold the whole header.
truncate -s 3M dvh.img
parted -s -a none dvh.img mklabel dvh mkpart primary xfs 4096s 4499s mkpart primary ext2 4500s 5000s 2>/dev/null
truncate -s 256K dvh.img
truncate -s 512K ldm.img
printf 'label: dos\nstart=63, type=42\n' | sfdisk --quiet --no-reread --no-tell-kernel ldm.img
"$seedgen" ldm ldm.img >/dev/null
# An extended chain of 40 logical partitions at odd sectors (sfdisk).
truncate -s 256K mbrlong.img
{
  echo 'label: dos'
  echo 'start=3, size=5, type=c'
  echo 'start=9, size=480, type=5'
  for i in $(seq 0 39); do echo "start=$((10 + i * 12 + i % 3)), size=$((9 - i % 3)), type=83"; done
} | sfdisk --quiet --no-reread --no-tell-kernel mbrlong.img
# Logical partitions out of disk order, as fdisk leaves them when one is
# made in a gap before others.
truncate -s 256K mbrorder.img
printf 'o\nn\np\n1\n4\n+10\nn\ne\n2\n16\n\nn\nl\n18\n+20\nn\nl\n41\n+30\nn\nl\n73\n+30\nd\n6\nn\nl\n43\n+10\nw\n' |
  fdisk mbrorder.img >/dev/null 2>&1
# parted's chain: each EBR right before its logical partition.
truncate -s 256K mbrparted.img
parted -s -a none mbrparted.img mklabel msdos mkpart primary 4s 40s mkpart extended 41s 400s \
  mkpart logical 43s 80s mkpart logical 83s 120s mkpart logical 123s 200s 2>/dev/null
# Two extended partitions in the MBR, each the head of a chain (sfdisk
# writes one per table: the second chain comes from a twin image).
truncate -s 256K mbrtwoext.img mbrtwoext.twin
printf 'label: dos\nstart=4, size=20, type=6\nstart=200, size=200, type=83\nstart=30, size=160, type=5\nstart=32, size=40, type=6\nstart=80, size=40, type=6\n' |
  sfdisk --quiet --no-reread --no-tell-kernel mbrtwoext.img
printf 'label: dos\nstart=200, size=200, type=5\nstart=202, size=40, type=6\nstart=250, size=40, type=6\n' |
  sfdisk --quiet --no-reread --no-tell-kernel mbrtwoext.twin
for ebr in 200 249; do dd if=mbrtwoext.twin of=mbrtwoext.img bs=512 skip=$ebr seek=$ebr count=1 conv=notrunc status=none; done
printf '\005' | dd of=mbrtwoext.img bs=1 seek=$((446 + 16 + 4)) conv=notrunc status=none
# A GPT of 256 entries with partitions in entries 1, 129 and 256, its
# entries out of disk order (sgdisk), and a hybrid MBR over two of them.
truncate -s 512K gptfar.img
sgdisk -a 1 -S 256 -n 129:80:119 -t 129:8300 -n 1:120:159 -t 1:0700 -n 256:160:199 -t 256:8200 gptfar.img >/dev/null
cp gptfar.img gpthybrid.img
sgdisk -h 1:129 gpthybrid.img >/dev/null
# The GPT and the MBR of a disk of 4 KiB sectors (fdisk -b 4096).
truncate -s 1M gpt4k.img mbr4k.img
printf 'g\nn\n\n6\n+20\nn\n\n\n+40\nw\n' | fdisk -b 4096 gpt4k.img >/dev/null 2>&1
printf 'o\nn\np\n1\n2\n+20\nn\ne\n2\n30\n\nn\nl\n32\n+10\nn\nl\n44\n+8\nw\n' | fdisk -b 4096 mbr4k.img >/dev/null 2>&1
rm -f mbrtwoext.twin
for f in mbr gpt mac dvh ldm mbrlong mbrorder mbrparted mbrtwoext gptfar gpthybrid gpt4k mbr4k; do
  seed parttables $f $f.img
done

# --- image files: the program's format, an ISO image, a raw disk
"$seedgen" image fat12.img own.img >/dev/null
mkdir -p iso/dir && text 3000 iso >iso/dir/file.txt
genisoimage -quiet -V SEED -o seed.iso iso
for f in own.img seed.iso mbr.img; do seed imagedisk "${f%%.*}-${f##*.}" $f; done

# --- VMDK: monolithic sparse, flat with a descriptor, split sparse, a child with its parent
qemu-img convert -q -f raw -O vmdk -o subformat=monolithicSparse small.img sparse.vmdk
qemu-img convert -q -f raw -O vmdk -o subformat=monolithicFlat small.img flat.vmdk
qemu-img convert -q -f raw -O vmdk -o subformat=twoGbMaxExtentSparse small.img split.vmdk
qemu-img create -q -f vmdk -b sparse.vmdk -F vmdk child.vmdk
qemu-io -f vmdk -c 'write -P 0x5a 4k 8k' child.vmdk >/dev/null 2>&1 || true
pack v1 sparse.vmdk && seed vmdk monolithic-sparse v1
pack v2 flat.vmdk flat-flat.vmdk && seed vmdk monolithic-flat v2
pack v3 split.vmdk split-s001.vmdk && seed vmdk split-sparse v3
pack v4 child.vmdk sparse.vmdk && seed vmdk child-with-parent v4

# --- spanned sets
split -b 128K -d mbr.img part.
pack s1 part.00 part.01 && seed spanned mbr-in-two s1
pack s2 small.img own.img && seed spanned raw-and-own s2

# --- scan stores and resume sessions of real scans
"$seedgen" scan fat12.img sessions-deleted deleted >/dev/null
"$seedgen" scan lost.img sessions-lost lost >/dev/null
seed scanstore deleted-fat12 sessions-deleted/resume_1_FAT.dat
seed scanstore lost-volumes sessions-lost/resume_1_FAT.dat
{ u32le "$(stat -c %s fat12.img)"; cat fat12.img sessions-deleted/resume_1_FAT.dat; } >resume-fat12.bin
seed resume deleted-fat12 resume-fat12.bin
{ u32le "$(stat -c %s lost.img)"; cat lost.img sessions-lost/resume_1_FAT.dat; } >resume-lost.bin
seed resume lost-volumes resume-lost.bin
# The index of a session of the 64 KiB disk the index target uses.
"$seedgen" scan small.img sessions-small deleted >/dev/null
seed resumeindex session-of-small sessions-small/index.ini
seed resumeindex session-of-fat12 sessions-deleted/index.ini
# A raw signature scan kept in a session: a JPEG (cjpeg) and a ZIP on a small disk.
printf 'P6\n16 16\n255\n' >noise.ppm
head -c 768 /dev/urandom >>noise.ppm
cjpeg -quality 80 noise.ppm >noise.jpg
printf 'hello\n' >h.txt
zip -q -X h.zip h.txt
truncate -s 128K rawdisk.img
dd if=noise.jpg of=rawdisk.img bs=1K seek=16 conv=notrunc status=none
dd if=h.zip of=rawdisk.img bs=1K seek=64 conv=notrunc status=none
"$seedgen" rawlost rawdisk.img sessions-raw >/dev/null
{ u32le "$(stat -c %s rawdisk.img)"; cat rawdisk.img sessions-raw/resume_1_Raw.dat; } >resume-raw.bin
seed rawresume jpeg-zip-session resume-raw.bin

# --- bad-block lists as the program saves them
"$seedgen" badblocks badblocks.txt >/dev/null
seed badblocks saved-list badblocks.txt
printf 'header\r\ncolumns\r\n1;2;\r\n\r\n-5;3;\r\n9223372036854775807;0;\r\nx;y;\r\n' >edges.txt
seed badblocks edge-lines edges.txt

# --- exFAT volumes: a fresh one and one filled through exfat-fuse (loop
# device and FUSE: root only), folders placed right after the boot region
# (-b 4K) so the seed keeps their first 64 KiB
if command -v mkfs.exfat >/dev/null; then
  truncate -s 8M exfat.img
  mkfs.exfat -c 4K -b 4K -L FRESH exfat.img >/dev/null
  head -c 65536 exfat.img >exfat-cut.img
  seed exfatmount fresh-4k exfat-cut.img
  seed exfatsave fresh-4k exfat-cut.img
  if [ "$(id -u)" = 0 ] && command -v mount.exfat-fuse >/dev/null; then
    rm -f exfat.img; truncate -s 8M exfat.img
    mkfs.exfat -c 4K -b 4K -L SEED exfat.img >/dev/null
    mkdir -p exmnt
    loop=$(losetup -f --show exfat.img)
    mount.exfat-fuse "$loop" exmnt >/dev/null
    mkdir -p exmnt/dir/sub
    echo hello >exmnt/dir/a.txt
    printf 'caf\xc3\xa9' >"exmnt/caf$(printf '\xc3\xa9').txt"
    head -c 5000 /dev/zero | tr '\0' x >exmnt/dir/sub/big.bin
    echo x >exmnt/gone.txt
    sync
    rm exmnt/gone.txt
    umount exmnt
    losetup -d "$loop"
    head -c 65536 exfat.img >exfat-cut.img
    seed exfatmount filled-4k exfat-cut.img
    seed exfatsave filled-4k exfat-cut.img
    # The analyser: a deleted-files scan (first byte 0) of a small filled
    # volume, a lost-files scan (1) of it without its boot regions, and a
    # lost-volumes scan (2) of a disk whose partition table is gone.
    rm -f exsmall.img; truncate -s 1M exsmall.img
    mkfs.exfat -c 512 -b 4K -L SMALL exsmall.img >/dev/null
    loop=$(losetup -f --show exsmall.img)
    mount.exfat-fuse "$loop" exmnt >/dev/null
    mkdir -p exmnt/dir/sub
    for i in 1 2 3 4 5 6 7 8 9 10 11 12; do echo "file $i" >"exmnt/dir/file number $i.txt"; done
    text 3000 sub >exmnt/dir/sub/data.txt
    echo gone >exmnt/gone.txt
    sync
    rm exmnt/gone.txt
    umount exmnt
    losetup -d "$loop"
    { printf '\000'; cat exsmall.img; } >scan-exfat-deleted.bin
    seed exfatanalyser deleted-small scan-exfat-deleted.bin
    cp exsmall.img exlost.img
    dd if=/dev/zero of=exlost.img bs=512 count=24 conv=notrunc status=none
    { printf '\001'; cat exlost.img; } >scan-exfat-lost.bin
    seed exfatanalyser lost-files-small scan-exfat-lost.bin
    # The same lost-files scan kept in a session: the exFAT store, for resume.
    "$seedgen" exfatlost exlost.img sessions-exfat >/dev/null
    { u32le "$(stat -c %s exlost.img)"; cat exlost.img sessions-exfat/resume_1_ExFAT.dat; } >resume-exfat.bin
    seed exfatresume lost-small-session resume-exfat.bin
    # The whole tree saved, the removed file's entry set included.
    seed exfatsave deleted-small exsmall.img
  fi
  truncate -s 1100K expart.img
  printf 'label: dos\nstart=64, type=7\n' | sfdisk --quiet --no-reread --no-tell-kernel expart.img
  dd if=/dev/zero of=expart.img bs=512 count=1 conv=notrunc status=none
  truncate -s 1M exvol.img
  mkfs.exfat -c 4K -b 4K -L LOSTVOL exvol.img >/dev/null
  dd if=exvol.img of=expart.img bs=512 seek=64 conv=notrunc status=none
  { printf '\002'; cat expart.img; } >scan-exfat-volume.bin
  seed exfatanalyser lost-volume scan-exfat-volume.bin
fi

# --- exFAT written by the kernel's own driver (the shared kernel-fixtures
# tools beside the checkout; skipped without them): a 1 MiB volume, two files
# deleted by the kernel, for both analysers' deleted-files scans.
kernel_tool=${VANTREL_KERNEL_FIXTURES:-$root/../shared/tools/kernel-fixtures/make-image}
if [ -x "$kernel_tool" ]; then
  mkdir -p ktree/d
  for i in 1 2 3 4 5 6; do echo "kernel file $i" >"ktree/d/f$i.txt"; done
  echo top >ktree/top.txt
  "$kernel_tool" --fs exfat --size 1M --tree ktree --out kex1m.img --mkfs-args '-c 512 -b 4K' \
    --delete 'd/f2.txt d/f5.txt' --quiet
  { printf '\000'; cat kex1m.img; } >scan-kernel-exfat.bin
  seed fatanalyser deleted-kernel-exfat scan-kernel-exfat.bin
  seed exfatanalyser deleted-kernel-exfat scan-kernel-exfat.bin
fi

# --- NTFS file records: records of the metadata files of a fresh mkntfs volume
if command -v mkntfs >/dev/null; then
  truncate -s 8M ntfs.img
  mkntfs -F -f -q -c 4096 ntfs.img >/dev/null
  mft=$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(64); print(struct.unpack_from("<q",d,0x30)[0]*struct.unpack_from("<H",d,11)[0]*d[13])' ntfs.img)
  for n in 0 1 3 5 6 7 11; do
    dd if=ntfs.img of=rec.bin bs=1024 skip=$((mft / 1024 + n)) count=1 status=none
    seed ntfsrecord "mft-record-$(printf %02d $n)" rec.bin
  done
fi

# --- NTFS volumes of 1050 KiB (about mkntfs's smallest): a fresh mkntfs
# volume and ones filled through ntfs-3g (folders, a named stream, removed
# files). A seed keeps the volume's first blocks only - boot sector, MFT,
# root index, bitmaps and, placed among them (ntfs_low), what ntfs-3g wrote -
# and leaves out what follows: $UpCase, the MFT mirror and $LogFile, which
# the readers do not need, and the backup boot sector. The scans then visit
# a disk of some 320 blocks instead of 2,100.
# ntfs_low <image> <mount point>: mounts the volume with the free clusters
# past the metadata, where ntfs-3g allocates first, taken by the file
# "filler", so that what is written next lands in the blocks the seed keeps;
# the writer empties and removes "filler" before it unmounts.
ntfs_low() {
  local img=$1 mnt=$2 first total
  ntfs-3g "$img" "$mnt"
  head -c 4096 /dev/zero >"$mnt/probe"
  umount "$mnt"
  first=$(istat "$img" "$(ifind -n /probe "$img")" | awk '/Non-Resident/ {getline; print $1; exit}')
  total=$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(64); print(struct.unpack_from("<q",d,0x28)[0]//d[13])' "$img")
  ntfs-3g "$img" "$mnt"
  rm "$mnt/probe"
  head -c $(((total - first) * $(stat -f -c %S "$mnt"))) /dev/zero >"$mnt/filler"
}
ntfs_unfill() {  # <mount point>
  : >"$1/filler"
  rm "$1/filler"
}
# cut_ntfs <image> [mirror]: the image ends before the first cluster of
# $LogFile, $UpCase or the MFT mirror, or earlier where 64 KiB of zeros begin
# inside $Secure's stream (the room before the copy at its end). With
# "mirror" the MFT mirror and the backup boot sector stay where they are and
# only the rest is zeroed: the lost scans' proofs of a volume without its
# boot sector or system records.
cut_ntfs() {
  python3 - "$@" <<'PY'
import struct, subprocess, sys
img = sys.argv[1]
keep = sys.argv[2:] == ["mirror"]
whole = bytearray(open(img, "rb").read())
d = bytearray(open(img, "rb").read())
cluster = d[13] * struct.unpack_from("<H", d, 11)[0]
def first_cluster(rec, stream):  # the first cluster of a non-resident $DATA stream
    lines = subprocess.run(["istat", img, rec], capture_output=True, text=True).stdout.splitlines()
    for i, line in enumerate(lines):
        if line.startswith("Type: $DATA") and "Name: " + stream in line and "Non-Resident" in line:
            return int(lines[i + 1].split()[0])
    return None
mirror = struct.unpack_from("<q", d, 0x38)[0] * cluster
cut = mirror
for rec in ("2", "10"):
    c = first_cluster(rec, "N/A")
    if c is not None:
        cut = min(cut, c * cluster)
d = d[:cut]
sds = first_cluster("9", "$SDS")
zeros = 0
for b in range((sds or 0) * cluster // 512 if sds is not None else len(d) // 512, len(d) // 512):
    zeros = 0 if any(d[b * 512:(b + 1) * 512]) else zeros + 1
    if zeros == 128:
        d = d[:(b + 1 - zeros) * 512]
        break
while len(d) >= 512 and not any(d[-512:]):
    del d[-512:]
if keep:
    record = 1 << (256 - d[0x40]) if d[0x40] >= 0x80 else d[0x40] * cluster
    kept = bytearray(len(whole))
    kept[:len(d)] = d
    kept[mirror:mirror + 4 * record] = whole[mirror:mirror + 4 * record]
    kept[-512:] = whole[-512:]
    d = kept
open(img, "wb").write(d)
PY
}
ntfs_volume() {  # <image> [cluster size]
  rm -f "$1"
  truncate -s 1050K "$1"
  mkntfs -q -F -f -c "${2:-512}" -L SEED "$1" >/dev/null 2>&1
}
if command -v mkntfs >/dev/null && command -v istat >/dev/null; then
  ntfs_volume ntfsfresh.img
  cut_ntfs ntfsfresh.img
  seed ntfsmount fresh-512 ntfsfresh.img
  seed ntfssave fresh-512 ntfsfresh.img
  seed ntfsanalyser fresh-512 ntfsfresh.img
  # The NTFS lost scans: the first byte picks the scan (1 lost volumes, 0 lost files).
  { printf '\001'; cat ntfsfresh.img; } >scan-ntfs-fresh-volume.bin
  seed ntfslost lost-volume-fresh-512 scan-ntfs-fresh-volume.bin
  { printf '\000'; cat ntfsfresh.img; } >scan-ntfs-fresh-files.bin
  seed ntfslost lost-files-fresh-512 scan-ntfs-fresh-files.bin
  if [ "$(id -u)" = 0 ] && command -v ntfs-3g >/dev/null && command -v setfattr >/dev/null && command -v ifind >/dev/null; then
    mkdir -p ntmnt
    ntfs_volume ntfsvol.img
    ntfs_low ntfsvol.img ntmnt
    umount ntmnt
    ntfs-3g -o streams_interface=xattr ntfsvol.img ntmnt
    mkdir -p ntmnt/dir/sub
    echo hello >ntmnt/dir/a.txt
    head -c 5000 /dev/zero | tr '\0' x >ntmnt/dir/sub/big.bin
    echo s >ntmnt/s.txt
    setfattr -n user.side -v "side stream" ntmnt/s.txt
    echo gone >ntmnt/gone.txt
    umount ntmnt
    ntfs-3g ntfsvol.img ntmnt
    rm ntmnt/gone.txt
    ntfs_unfill ntmnt
    umount ntmnt
    cp ntfsvol.img ntfsvolwhole.img
    cut_ntfs ntfsvol.img
    seed ntfsmount filled-512 ntfsvol.img
    seed ntfssave filled-512 ntfsvol.img
    seed ntfsanalyser filled-512 ntfsvol.img
    { printf '\001'; cat ntfsvol.img; } >scan-ntfs-filled-volume.bin
    seed ntfslost lost-volume-filled-512 scan-ntfs-filled-volume.bin
    # The lost-files scan meets the system records without a boot sector;
    # with the MFT mirror it rebuilds the volume from them, and the
    # lost-volumes scan finds it by its backup boot sector.
    cp ntfsvol.img ntfsnoboot.img
    dd if=/dev/zero of=ntfsnoboot.img bs=512 count=1 conv=notrunc status=none
    { printf '\000'; cat ntfsnoboot.img; } >scan-ntfs-noboot.bin
    seed ntfslost lost-files-filled-512-noboot scan-ntfs-noboot.bin
    cp ntfsvolwhole.img ntfsmirror.img
    cut_ntfs ntfsmirror.img mirror
    dd if=/dev/zero of=ntfsmirror.img bs=512 count=1 conv=notrunc status=none
    { printf '\000'; cat ntfsmirror.img; } >scan-ntfs-mirror-files.bin
    seed ntfslost lost-files-filled-512-noboot-mirror scan-ntfs-mirror-files.bin
    { printf '\001'; cat ntfsmirror.img; } >scan-ntfs-mirror-volume.bin
    seed ntfslost lost-volume-filled-512-backup-boot scan-ntfs-mirror-volume.bin
    # The volume's start formatted over: besides the boot sector, the first
    # eight MFT records ($MFT's own and the root folder's among them) gone;
    # the backup boot sector and $MFTMirr mount the volume, and the records
    # found are its root folder's files.
    cp ntfsmirror.img ntfsformatted.img
    python3 - ntfsvolwhole.img ntfsformatted.img <<'PY'
import struct, sys
boot = open(sys.argv[1], 'rb').read(512)
cluster = struct.unpack_from('<H', boot, 0x0B)[0] * boot[0x0D]
mft = struct.unpack_from('<Q', boot, 0x30)[0] * cluster
with open(sys.argv[2], 'r+b') as f:
    f.seek(mft)
    f.write(bytes(8 * 1024))
PY
    { printf '\000'; cat ntfsformatted.img; } >scan-ntfs-formatted.bin
    seed ntfslost lost-files-filled-512-formatted-over scan-ntfs-formatted.bin
    # A deleted tree under folders in use: a file of a/b and all of a/b/c removed.
    ntfs_volume ntfsdel.img
    ntfs_low ntfsdel.img ntmnt
    mkdir -p ntmnt/a/b/c/d
    echo top >ntmnt/a/top.txt
    echo one >ntmnt/a/b/c/one.txt
    head -c 3000 /dev/zero | tr '\0' y >ntmnt/a/b/c/d/deep.bin
    echo gone >ntmnt/a/b/gone.txt
    umount ntmnt
    ntfs-3g ntfsdel.img ntmnt
    rm ntmnt/a/b/gone.txt
    rm -r ntmnt/a/b/c
    ntfs_unfill ntmnt
    umount ntmnt
    cut_ntfs ntfsdel.img
    seed ntfsanalyser deleted-tree-512 ntfsdel.img
    dd if=/dev/zero of=ntfsdel.img bs=512 count=1 conv=notrunc status=none
    { printf '\000'; cat ntfsdel.img; } >scan-ntfs-deleted.bin
    seed ntfslost lost-files-deleted-tree-512-noboot scan-ntfs-deleted.bin
    # No boot sector and no system records (MFT records 0-15 zeroed): the
    # volume comes back from the pooled records and a folder's INDX block at
    # VCN 0. Clusters of 4 KiB: the block is one cluster, whole wherever
    # ntfs-3g puts it among the first blocks (in clusters of 512 bytes it
    # would be split over two gaps there, and no longer read as a block).
    ntfs_volume ntfspool.img 4096
    ntfs_low ntfspool.img ntmnt
    mkdir -p ntmnt/list/sub
    for i in $(seq 1 30); do echo "entry $i" >"ntmnt/list/entry-number-$i.txt"; done
    echo inner >ntmnt/list/sub/inner.txt
    ntfs_unfill ntmnt
    umount ntmnt
    cut_ntfs ntfspool.img
    python3 - ntfspool.img <<'PY'
import struct, sys
img = sys.argv[1]
d = bytearray(open(img, "rb").read())
spc = d[13] * struct.unpack_from("<H", d, 11)[0]
mft = struct.unpack_from("<q", d, 0x30)[0] * spc
d[mft:mft + 16 * 1024] = bytes(16 * 1024)
d[0:512] = bytes(512)
open(img, "wb").write(d)
PY
    { printf '\000'; cat ntfspool.img; } >scan-ntfs-pooled.bin
    seed ntfslost lost-files-pooled-4k-nosystem scan-ntfs-pooled.bin
    # The same scan cancelled half way, kept in a session: the NTFS store with the pools.
    "$seedgen" ntfslost ntfspool.img sessions-ntfs >/dev/null
    { u32le "$(stat -c %s ntfspool.img)"; cat ntfspool.img sessions-ntfs/resume_1_NTFS.dat; } >resume-ntfs.bin
    seed ntfsresume pooled-half-scanned resume-ntfs.bin
  fi
fi

# --- NTFS written by the Linux kernel's ntfs3 driver (make-image boots it
# under QEMU; without it these seeds are left out): a folder whose entries
# overflow into an INDX block, files under nested folders, and files removed
# by the driver, which takes the names out of the records it frees. Kept:
# what the readers use - $LogFile, $UpCase, the MFT mirror, the backup boot
# sector and the MFT records the driver formatted but never used (past the
# first two) are zeroed, so that the deleted-files scan meets some 60
# records instead of 131 and the seed keeps some 160 blocks. A second copy
# keeps the MFT mirror and loses the boot sector and the MFT's first sixteen
# records instead: the lost-files scan then has only the mirror's copy of
# $MFT's record to place the driver's records (which carry no number of
# their own) in the MFT; its lost-files scan stopped past the mirror and
# kept in a session is the seed of a resumed scan whose store holds that copy.
if [ -x "$kernel_tool" ] && command -v istat >/dev/null && { chosen ntfsanalyser || chosen ntfslost || chosen ntfsresume; }; then
  rm -rf ntfs3src && mkdir -p ntfs3src/many ntfs3src/a/b
  for i in $(seq 1 24); do echo "entry $i" >"ntfs3src/many/a-rather-long-entry-name-number-$i.txt"; done
  echo top >ntfs3src/a/top.txt
  echo gone >ntfs3src/a/b/gone.txt
  head -c 3000 /dev/zero | tr '\0' y >ntfs3src/a/b/deep.bin
  head -c 5000 /dev/zero | tr '\0' z >ntfs3src/big.bin
  if "$kernel_tool" --fs ntfs3 --size 1050K --mkfs-args '-c 512' --tree ntfs3src --quiet \
    --delete 'a/b/gone.txt many/a-rather-long-entry-name-number-7.txt big.bin' --out ntfs3.img >/dev/null 2>&1; then
    cp ntfs3.img ntfs3-mirror.img
    # trim.py <image> <records whose data is zeroed> [nostart]: nostart zeroes
    # the boot sector and the MFT's first sixteen records as well.
    cat >trim.py <<'PY'
import struct, subprocess, sys
img = sys.argv[1]
d = bytearray(open(img, "rb").read())
cluster = d[13] * struct.unpack_from("<H", d, 11)[0]
record = 1 << (256 - d[0x40]) if d[0x40] >= 0x80 else d[0x40] * cluster
def clusters(rec):  # the clusters of a record's unnamed non-resident $DATA
    got, on = [], False
    for line in subprocess.run(["istat", img, rec], capture_output=True, text=True).stdout.splitlines():
        if line.startswith("Type: "):
            on = line.startswith("Type: $DATA") and "Name: N/A" in line and "Non-Resident" in line
        elif on:
            got += [int(x) for x in line.split() if x.isdigit()]
    return got
for rec in sys.argv[2].split():  # of $MFTMirr (1), $LogFile (2), $UpCase (10)
    for c in clusters(rec):
        d[c * cluster:(c + 1) * cluster] = bytes(cluster)
d[-512:] = bytes(512)
# The MFT's records after the last that ever held an attribute, past the first two of them.
mft = clusters("0")
def at(n):
    return mft[n * record // cluster] * cluster + n * record % cluster
def empty(n):
    r = d[at(n):at(n) + record]
    return r[:4] == b"FILE" and struct.unpack_from("<I", r, struct.unpack_from("<H", r, 0x14)[0])[0] == 0xFFFFFFFF
count = len(mft) * cluster // record
last = max(n for n in range(count) if not empty(n))
for n in range(last + 3, count):
    d[at(n):at(n) + record] = bytes(record)
if sys.argv[3:] == ["nostart"]:
    d[:512] = bytes(512)
    for n in range(16):
        d[at(n):at(n) + record] = bytes(record)
while len(d) >= 512 and not any(d[-512:]):
    del d[-512:]
open(img, "wb").write(d)
PY
    python3 trim.py ntfs3-mirror.img "2 10" nostart
    # Past the mirror's first four records (a stop of the scan after it has met them).
    past_mirror=$(python3 -c 'import struct, sys
d = open(sys.argv[1], "rb").read(512)
print(struct.unpack_from("<q", d, 0x38)[0] * d[13] * struct.unpack_from("<H", d, 11)[0] + 4096)' ntfs3.img)
    python3 trim.py ntfs3.img "1 2 10"
    seed ntfsanalyser ntfs3-deleted-512 ntfs3.img
    # The lost-files scan of the same volume without its boot sector: the
    # freed records without names are pooled by number. The driver put the
    # files' data near the volume's end (block 1,868 on); the lost-files
    # disks end past the MFT mirror instead, at its last block or, where it
    # is zeroed, at their last data before it (blocks 1,057 and 830, not
    # 1,892): the scan visits half the blocks and the walk reads the files'
    # data past the end as from an image cut short.
    dd if=/dev/zero of=ntfs3.img bs=512 count=1 conv=notrunc status=none
    { printf '\000'; cat ntfs3.img; } >scan-ntfs3-noboot.bin
    { printf '\000'; cat ntfs3-mirror.img; } >scan-ntfs3-nostart.bin
    python3 - "$((past_mirror + 1))" scan-ntfs3-noboot.bin scan-ntfs3-nostart.bin <<'PY'
import sys
end = int(sys.argv[1])
for f in sys.argv[2:]:
    d = bytearray(open(f, "rb").read()[:end])
    while len(d) > 512 and not any(d[-512:]):
        del d[-512:]
    open(f, "wb").write(d)
PY
    seed ntfslost lost-files-ntfs3-512-noboot scan-ntfs3-noboot.bin
    seed ntfslost lost-files-ntfs3-512-nostart scan-ntfs3-nostart.bin
    if chosen ntfsresume; then
      "$seedgen" ntfslost ntfs3-mirror.img sessions-ntfs3 "$past_mirror" >/dev/null
      { u32le "$(stat -c %s ntfs3-mirror.img)"; cat ntfs3-mirror.img sessions-ntfs3/resume_1_NTFS.dat; } >resume-ntfs3.bin
      seed ntfsresume ntfs3-nostart-past-mirror resume-ntfs3.bin
    fi
  else
    echo "make_seeds: make-image --fs ntfs3 failed; the ntfs3 seeds are left out" >&2
  fi
fi

# --- ext volumes by mke2fs -d: ext2 and ext3 with 1 KiB blocks (block maps,
# a double-indirect file), ext4 with extents, 64bit and checksums, ext4 with
# inline data, and ext2 with files removed by debugfs
if command -v mke2fs >/dev/null && command -v debugfs >/dev/null; then
  rm -rf extsrc && mkdir -p extsrc/dir/sub extsrc/many
  printf 'hello\n' >extsrc/hello.txt
  text 100 medium >extsrc/medium.txt
  text 3000 report >extsrc/dir/report.txt
  printf '%.0sdouble indirect\n' $(seq 17500) >extsrc/double.bin
  printf 'deep\n' >extsrc/dir/sub/deep.txt
  for i in $(seq 1 40); do printf 'entry %d\n' "$i" >"extsrc/many/entry $i.txt"; done
  ln -s hello.txt extsrc/link
  ext() {  # <image> <size> <mke2fs arguments...>
    local img=$1 size=$2
    shift 2
    E2FSPROGS_FAKE_TIME=1600000000 mke2fs -q -F -E root_owner=0:0 -U 2f1d8c61-7e2c-4b55-9a0a-000000000002 \
      "$@" -d extsrc "$img" "$size" >/dev/null 2>&1
  }
  ext ext2.img 1M -t ext2 -b 1024
  ext ext3.img 2M -t ext3 -b 1024
  ext ext4.img 2M -t ext4 -b 4096 -O ^has_journal,64bit,metadata_csum
  ext ext4inline.img 1M -t ext4 -b 1024 -O ^has_journal,inline_data
  cp ext2.img ext2del.img
  debugfs -w -R "rm /dir/report.txt" ext2del.img >/dev/null 2>&1
  debugfs -w -R "rm /double.bin" ext2del.img >/dev/null 2>&1
  for f in ext2 ext3 ext4 ext4inline ext2del; do seed extmount $f $f.img; done
  # The analyser's scans: deleted files of the debugfs removals; a lost-files
  # scan of an ext4 whose primary superblock is zeroed (its copy in group 1
  # remains) at 64 KiB of a disk; a lost-volumes scan of a 1 KiB-block ext2
  # at 64 KiB of a disk.
  { printf '\000'; cat ext2del.img; } >scan-ext-deleted.bin
  seed extanalyser deleted-ext2 scan-ext-deleted.bin
  ext extgroups.img 2M -t ext4 -b 1024 -g 1024 -O ^has_journal,^resize_inode
  { printf '\001'; head -c 65536 /dev/zero; cat extgroups.img; } >scan-ext-lost.bin
  dd if=/dev/zero of=scan-ext-lost.bin bs=1 seek=$((1 + 65536 + 1024)) count=1024 conv=notrunc status=none
  seed extanalyser lost-files-ext4 scan-ext-lost.bin
  { printf '\002'; head -c 65536 /dev/zero; cat ext2.img; } >scan-ext-volume.bin
  seed extanalyser lost-volume-ext2 scan-ext-volume.bin
fi

# --- ReiserFS: fresh mkreiserfs volumes of formats 3.5 and 3.6 (1 KiB
# blocks), and the head of the committed kernel-written 3.6 volume (its whole
# tree: internal nodes, leaves with stat data, folder, direct and indirect
# items, and the leaves of the files the kernel deleted)
if command -v mkreiserfs >/dev/null && command -v xz >/dev/null; then
  for fmt in 3.5 3.6; do
    truncate -s 2M "reiser${fmt/./}.img"
    mkreiserfs -ff -q --format "$fmt" -b 1024 -s 513 "reiser${fmt/./}.img" >/dev/null 2>&1
  done
  # Unpacked whole first: head ending the pipe early would end xz with SIGPIPE.
  xz -dc "$root/tests/fs_reiser/data/kernel-36-4k.img.xz" >reiserkernel.full
  head -c 2500000 reiserkernel.full >reiserkernel.img
  for f in reiser35 reiser36 reiserkernel; do seed reisermount $f $f.img; done
  # The analyser's scans: deleted files of the kernel volume; a lost-files
  # scan and a lost-volumes scan of volumes at 64 KiB of a disk.
  { printf '\000'; cat reiserkernel.img; } >scan-reiser-deleted.bin
  seed reiseranalyser deleted-kernel scan-reiser-deleted.bin
  { printf '\001'; head -c 65536 /dev/zero; cat reiser36.img; } >scan-reiser-lost.bin
  seed reiseranalyser lost-files-36 scan-reiser-lost.bin
  { printf '\002'; head -c 65536 /dev/zero; cat reiser35.img; } >scan-reiser-volume.bin
  seed reiseranalyser lost-volume-35 scan-reiser-volume.bin
  # A lost-files scan of the kernel volume of 1 KiB blocks with its
  # superblock zeroed: the copies of it in the journal, placed by the journal
  # header (at 578 KiB, inside the 2 MiB a scan target's disk holds).
  xz -dc "$root/tests/fs_reiser/data/kernel-36-1k.img.xz" >reiserkernel1k.full
  head -c 2000000 reiserkernel1k.full >reiserkernel-nosb.img
  dd if=/dev/zero of=reiserkernel-nosb.img bs=1 seek=65536 count=1024 conv=notrunc status=none
  { printf '\001'; cat reiserkernel-nosb.img; } >scan-reiser-journal.bin
  seed reiseranalyser lost-files-journal-copies scan-reiser-journal.bin
fi

# --- UFS volumes by makefs: UFS1 and UFS2 in both byte orders (a file through
# a single indirect block), UFS1 with names unlinked by the FFS rules (in the
# slack, a folder's inode released) and UFS2 with a soft-updates journal that
# adds and removes inode 20 in the root
if command -v makefs >/dev/null; then
  rm -rf ufssrc && mkdir -p ufssrc/dir/sub
  printf 'hello\n' >ufssrc/hello.txt
  text 3000 report >ufssrc/dir/report.txt
  text 1200 deep >ufssrc/dir/sub/deep.txt
  text 70000 indirect >ufssrc/indirect.bin
  for i in 1 2 3 4 5 6; do printf 'entry %d\n' "$i" >"ufssrc/dir/entry $i.txt"; done
  ufs() {  # <image> <version> <bsize,fsize> [makefs arguments...]
    local img=$1 v=$2 sizes=$3
    shift 3
    makefs -t ffs -o "version=$v" -o "bsize=${sizes%,*},fsize=${sizes#*,}" "$@" -s 1m "$img" ufssrc >/dev/null
  }
  ufs ufs1.img 1 4096,512
  ufs ufs1be.img 1 4096,512 -B be
  ufs ufs2.img 2 8192,1024
  ufs ufs2be.img 2 8192,1024 -B be
  cp ufs1.img ufs1del.img
  python3 "$root/tests/fixtures/ufs_unlink.py" ufs1del.img rm dir/report.txt rm-keep "dir/entry 3.txt" rm dir/sub >/dev/null
  python3 - ufssrc/.sujournal <<'PY'
import struct, sys
def sector(seq, records):
    s = struct.pack("<QQHxxxxxxxxxxxxxx", seq, 0, len(records))
    for op, ino, value in records:
        s += struct.pack("<IIQQQ", op, ino, value, 0, 0)
    return s.ljust(512, b"\0")
open(sys.argv[1], "wb").write(sector(7, [(1, 20, 2), (3, 20, 40)]) + sector(9, [(2, 20, 2)]))
PY
  ufs ufs2journal.img 2 8192,1024
  for f in ufs1 ufs1be ufs2 ufs2be ufs1del ufs2journal; do seed ufsmount $f $f.img; done
  { printf '\001'; cat ufs1del.img; } >scan-ufs-lost.bin
  seed ufsanalyser lost-files-ufs1 scan-ufs-lost.bin
  { printf '\002'; head -c 65536 /dev/zero; cat ufs2.img; } >scan-ufs-volume.bin
  seed ufsanalyser lost-volume-ufs2 scan-ufs-volume.bin
fi

# --- configuration and language files
seed config vantrel-ini "$root/resources/vantrel.ini.in"
seed config setup-ini "$root/resources/setup.ini"
seed language en-lif "$root/resources/lang/en.lif"

# --- MIME filter expressions
printf '%s' 'image/*' >f-image.txt
printf '%s' '(application/msword)|(application/msexcel)|(application/mspowerpoint)' >f-office.txt
printf '%s' '(image/*&!image/jpeg)|audio/?peg|video/**' >f-nested.txt
printf '%s' 'image/*|audio/*&(video/*' >f-malformed.txt
for f in image office nested malformed; do seed mimefilter "$f" "f-$f.txt"; done

# --- the SMART attribute database and the sectors of a drive's SMART answers
seed smartdb shipped "$root/resources/smart/smart.db"
printf "; forms\n(v:194); (n:'Temperature'); (fi:0)\nv:5; n:'Realloc; Sectors'; b:L; fi:1\nv:7; d:\"a;b\"\nno colon here\nv:0x10; v:zz; b:q\n" >smartforms.db
seed smartdb forms smartforms.db
python3 - <<'PY'
import struct
a = bytearray(512)
t = bytearray(512)
struct.pack_into('<H', a, 0, 16)
struct.pack_into('<H', t, 0, 16)
attrs = [(1, 0x0b, 200, 200, 0), (5, 0x33, 100, 100, 8), (9, 0x32, 90, 90, 12345),
         (194, 0x22, 112, 98, 0x2a00140028), (153, 0, 1, 2, 3)]
for i, (ident, flags, cur, worst, raw) in enumerate(attrs):
    o = 2 + 12 * i
    a[o] = ident
    struct.pack_into('<H', a, o + 1, flags)
    a[o + 3], a[o + 4] = cur, worst
    a[o + 5:o + 11] = raw.to_bytes(6, 'little')
for i, (ident, th) in enumerate([(1, 51), (5, 140), (9, 0), (194, 0)]):
    t[2 + 12 * i], t[3 + 12 * i] = ident, th
open('smartsectors.bin', 'wb').write(bytes(a + t))
open('smartshort.bin', 'wb').write(bytes(a[:100]))
s = bytearray(22)  # descriptor sense with the ATA status return of an aborted command
s[0], s[1], s[3], s[7], s[8], s[9], s[11], s[21] = 0x72, 0x0b, 0x1d, 14, 9, 12, 4, 0x51
open('smartsense.bin', 'wb').write(bytes(s))
PY
seed smartsectors sectors smartsectors.bin
seed smartsectors short smartshort.bin
seed smartsectors sense smartsense.bin

# --- the raw signature scan: small JPEGs, an MPO pair, archives made by zip
# (deflated, stored, streamed, zip64) and an OOXML document, alone and packed
# at sector boundaries; the first byte picks the matcher (0 on, 1 off)
python3 - <<'PY'
import random
r = random.Random(11)
def ppm(name, w, h):
    px = bytes((x * 7 + r.randrange(30)) & 255 for _ in range(h) for x in range(w) for _c in range(3))
    open(name, "wb").write(b"P6\n%d %d\n255\n" % (w, h) + px)
ppm("s1.ppm", 32, 24)
ppm("s2.ppm", 24, 16)
open("words.txt", "w").write(" ".join(r.choice(["ab", "cd", "ef"]) for _ in range(300)))
PY
cjpeg -quality 60 -outfile s1.jpg s1.ppm
cjpeg -quality 60 -progressive -outfile s2.jpg s2.ppm
cat s1.jpg s2.jpg >pair.mpo
zip -q -X -9 deflated.zip words.txt
zip -q -X -0 stored.zip words.txt
cat words.txt | zip -q -X -9 - - | cat >streamed.zip
zip -q -X -9 -fz zip64.zip words.txt
mkdir -p doc/word doc/_rels && cp words.txt doc/word/document.xml && printf '<Types/>' >"doc/[Content_Types].xml"
(cd doc && zip -q -X -9 -r ../doc.docx "[Content_Types].xml" word)
for f in s1.jpg s2.jpg pair.mpo deflated.zip stored.zip streamed.zip zip64.zip doc.docx; do
  { printf '\0'; cat "$f"; } >"raw-$f"
  seed rawscan "${f%.*}-${f##*.}" "raw-$f"
done
python3 - <<'PY'
parts = [open(f, "rb").read() for f in ["s1.jpg", "deflated.zip", "pair.mpo", "doc.docx", "s2.jpg", "zip64.zip"]]
img = bytearray()
for p in parts:
    img += p + b"\0" * (-len(p) % 512) + b"ZZ" + b"z" * 510
cut = parts[0][: len(parts[0]) // 2]
img += cut + b"\0" * (-len(cut) % 512)
open("packed-on.bin", "wb").write(b"\0" + img)
open("packed-off.bin", "wb").write(b"\1" + img)
PY
seed rawscan packed-matcher-on packed-on.bin
seed rawscan packed-matcher-off packed-off.bin
# The audio and video analysers: small files of sox, lame, oggenc and ffmpeg,
# each alone at a sector boundary (matcher on), and ffmpeg's ADTS stream marked
# MPEG-2 with the matcher off (that analyser registers no signature)
ffs() { ffmpeg -nostdin -hide_banner -loglevel error -y -bitexact "$@"; }
v=(-f lavfi -i "testsrc=size=32x32:rate=25:duration=0.2")
a=(-f lavfi -i "sine=sample_rate=8000:duration=0.2")
sox -n -r 8000 -c 1 -b 8 av.wav synth 0.05 sine 440
sox -n -r 8000 -c 1 -b 8 av.aiff synth 0.05 sine 440
sox -n -r 8000 -c 1 -b 16 long.wav synth 7.3 sine 440
lame --quiet -b 8 --add-id3v2 --tt Seed long.wav av.mp3
sox -n -r 8000 -c 1 -b 16 short.wav synth 0.2 sine 440
oggenc --quiet -o av.ogg short.wav
ffs "${v[@]}" "${a[@]}" -c:v mpeg4 -c:a aac -shortest -f mp4 av.mp4
ffs "${v[@]}" "${a[@]}" -c:v mpeg4 -c:a pcm_u8 -shortest -f avi av.avi
ffs "${v[@]}" -c:v mpeg1video -f mpeg av.mpg
ffs "${v[@]}" -c:v mpeg2video -f mpegts av.ts
ffs "${v[@]}" -c:v mpeg2video -f mpegts -mpegts_m2ts_mode 1 av.m2ts
ffs "${v[@]}" -c:v wmv2 -f asf av.asf
ffs "${v[@]}" -c:v flv -f flv av.flv
ffs "${v[@]}" -c:v flv -f swf av.swf
ffs "${v[@]}" -c:v rv10 -f rm av.rm
ffs -f lavfi -i "testsrc=size=32x32:rate=25:duration=0.2" -c:v mpeg2video -f mxf av.mxf
ffs -f lavfi -i "sine=duration=0.2" -c:a aac -b:a 32k -f adts av.aac
python3 - <<'PY'
d = bytearray(open("av.aac", "rb").read())
pos = 0
while pos + 7 <= len(d) and d[pos] == 0xFF:
    d[pos + 1] = 0xF9
    pos += (d[pos + 3] & 3) << 11 | d[pos + 4] << 3 | d[pos + 5] >> 5
open("av-off.bin", "wb").write(b"\1" + bytes(d))
PY
seed rawscan adts-matcher-off av-off.bin
for f in av.wav av.aiff av.mp3 av.ogg av.mp4 av.avi av.mpg av.ts av.m2ts av.asf av.flv av.swf av.rm av.mxf; do
  { printf '\0'; cat "$f"; } >"raw-$f"
  seed rawscan "${f%.*}-${f##*.}" "raw-$f"
done

# --- the raw scan's document, database and archive analysers: the small files
# of the documents fixture (libgsf, wixl, enscript, gzip, ar, dpkg-deb,
# rpmbuild, jlha, MariaDB and hand-built PST, MDB, DWG and RAR 4 files),
# alone and packed at sector boundaries with the matcher on and off
bash "$root/tests/fixtures/docs_fixtures.sh" docs >/dev/null 2>&1
for f in letter.doc budget.xls slides.ppt sectors4k.xls setup.msi note.rtf plain-n.gz named-N.gz plain.a \
  libanswer.a fixture.deb fixture.rpm level0.lzh level1.lzh level2.lzh people.frm orders.frm mail.pst \
  offline.ost access.mdb access.accdb plan2000.dwg plan2004.dwg archive.rar; do
  { printf '\0'; cat "docs/sources/$f"; } >"raw-$f"
  seed rawscan "${f%.*}-${f##*.}" "raw-$f"
done
python3 - <<'PY'
names = ["letter.doc", "note.rtf", "plain-n.gz", "libanswer.a", "fixture.rpm", "level1.lzh", "people.frm",
         "offline.ost", "access.accdb", "plan2000.dwg", "plan2004.dwg", "archive.rar", "fixture.deb"]
img = bytearray()
for n in names:
    p = open("docs/sources/" + n, "rb").read()
    img += p + b"\0" * (-len(p) % 512) + b"ZZ" + b"z" * 510
open("docs-on.bin", "wb").write(b"\0" + img)
open("docs-off.bin", "wb").write(b"\1" + img)
PY
seed rawscan docs-matcher-on docs-on.bin
seed rawscan docs-matcher-off docs-off.bin

# Still pictures, TIFF and camera RAW of the raw scan: small files by the real
# tools, hand-built CRW, RAF, X3F and MRW headers, and one packed image of them.
for tool in convert-im6.q16 pnmtopng ppmtobmp gifsicle tiffcp exiftool; do
  command -v "$tool" >/dev/null || { echo "make_seeds: the tool '$tool' is missing - run scripts/setup" >&2; exit 2; }
done
mkdir -p pic && (
  cd pic
  im=convert-im6.q16
  $im -seed 3 -size 24x16 plasma:fractal -strip p.ppm
  pnmtopng p.ppm >png.png
  $im p.ppm -strip GIF87:g87.gif
  gifsicle --loopcount=0 g87.gif >gif.gif
  ppmtobmp p.ppm >bmp.bmp 2>/dev/null
  $im p.ppm -strip -compress RLE psd.psd
  $im p.ppm -strip ico.ico
  $im p.ppm -depth 8 -strip -compress none base.tif
  tiffcp -B -c lzw -r 4 base.tif tif.tif
  tiffcp -c none -r 8 base.tif nef.tif
  exiftool -q -overwrite_original -Make="NIKON CORPORATION" -Model="D3" -DNGVersion=1.4.0.0 nef.tif
  python3 - <<'PY'
import struct
open("crw.crw", "wb").write(b"II" + struct.pack("<I", 26) + b"HEAPCCDR" + b"\0" * 12 + b"v" * 100 + struct.pack("<H", 1) + struct.pack("<HII", 0x2005, 100, 0) + struct.pack("<I", 100))
open("raf.raf", "wb").write((b"FUJIFILMCCD-RAW 0201FF390000".ljust(100, b"\0") + struct.pack(">II", 128, 50)).ljust(128, b"\0") + b"c" * 100)
open("x3f.x3f", "wb").write(b"FOVb" + struct.pack("<HH", 1, 2) + b"d" * 40 + b"SECd" + bytes([0, 0, 2, 0]) + struct.pack("<I", 1) + struct.pack("<III", 8, 40, 0) + struct.pack("<I", 48))
prd = b"\0PRD" + struct.pack(">I", 24) + b"21810002" + struct.pack(">HHHHB", 4, 4, 4, 4, 12)
open("mrw.mrw", "wb").write(b"\0MRM" + struct.pack(">I", 504) + prd.ljust(504, b"\0") + b"m" * 24)
PY
)
for f in png.png gif.gif bmp.bmp psd.psd ico.ico tif.tif nef.tif crw.crw raf.raf x3f.x3f mrw.mrw; do
  { printf '\0'; cat "pic/$f"; } >"raw-$f"
  seed rawscan "pic-${f%.*}" "raw-$f"
done
python3 - <<'PY'
names = ["png.png", "tif.tif", "gif.gif", "crw.crw", "bmp.bmp", "raf.raf", "psd.psd", "x3f.x3f", "ico.ico", "mrw.mrw", "nef.tif"]
img = bytearray()
for n in names:
    p = open("pic/" + n, "rb").read()
    img += p + b"\0" * (-len(p) % 512) + b"ZZ" + b"z" * 510
open("pics-on.bin", "wb").write(b"\0" + img)
open("pics-off.bin", "wb").write(b"\1" + img)
PY
seed rawscan pictures-matcher-on pics-on.bin
seed rawscan pictures-matcher-off pics-off.bin

# --- the walks of the carving corpus: GNU and POSIX tar, two gzip members, a
# ghostscript PDF, a V5 bitmap, an LZW TIFF, a short MP3 and an Ogg stream,
# each alone, and a cut Ogg with a ZIP written over its tail
bash "$root/tests/fixtures/carve_corpus.sh" corpus >/dev/null 2>&1
for f in c0_gnu.tar c0_ustar.tar c0_two.gz c0_gs.pdf c0_os2.bmp c0_plain.tif c0_short.mp3 c0_q7.ogg; do
  { printf '\0'; cat "corpus/sources/$f"; } >"raw-$f"
  seed rawscan "carve-${f%.*}-${f##*.}" "raw-$f"
done
{ printf '\0'; cat corpus/sources/cut_c0_q3.ogg corpus/sources/c0_def.zip; } >raw-cut.bin
seed rawscan carve-cut-ogg raw-cut.bin

# The bulk analyser's external signature file: valid rows, garbage before a
# row, a damaged record between rows, a record cut short, and one row too many.
python3 - <<'PY'
import struct
def rec(ext, mime, s1, s2, o1, o2, flags=1, l1=None):
    f = lambda b, l=None: struct.pack("<i", len(b) if l is None else l) + b
    return (b"\xcc" + f(ext) + f(mime) + f(s1, l1) + f(s2) + struct.pack("<HHH", o1, o2, flags))
row = lambda n: rec(b"x%d" % n, b"application/x-ext%d" % n, b"EXT%d" % (1000 + n), b"ROW%d" % (1000 + n), n % 40, 100 + n)
open("three.dat", "wb").write(row(1) + row(2) + row(3))
open("garbage.dat", "wb").write(bytes((i * 37 + 11) % 204 for i in range(3000)) + row(4))
open("damaged.dat", "wb").write(row(1) + rec(b"a/b", b"image/../x", b"", b"Z" * 10, 595, 0) + row(2))
open("cutshort.dat", "wb").write(row(1) + row(2)[:17])
open("huge.dat", "wb").write(row(1) + rec(b"e", b"a/b", b"S", b"T", 0, 1, 1, 0x7fffffff))
open("toomany.dat", "wb").write(b"".join(row(n) for n in range(1, 59)))
PY
for f in three garbage damaged cutshort huge toomany; do seed bulksignatures "$f" "$f.dat"; done

# The ISO 9660 targets: images of genisoimage and xorriso.
if chosen isomount || chosen isoanalyser; then bash "$root/fuzz/make_iso_seeds.sh" "$out"; fi

# The deflate walker: streams of gzip, zip, 7-Zip and zlib.
if chosen deflatewalk; then bash "$root/fuzz/make_deflate_seeds.sh" "$out"; fi

du -sh "$out"
ls "$out"/*
