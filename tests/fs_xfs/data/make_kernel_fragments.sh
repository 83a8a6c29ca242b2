#!/usr/bin/env bash
# Remakes xfs4-kernel-frag.img of this folder: a version-4 XFS volume (512-byte
# blocks, 8 KiB directory blocks, 20 MiB) written by the Linux kernel's own
# driver, with what a tar unpacked by make-image cannot make: files appended
# in turns with fsync (their data forks B-trees of extents), sparse files (one
# of holes only, one of 1 GiB), preallocated (unwritten) extents over the
# blocks of a removed file, hard links, a symbolic link of 1,000 bytes, times
# before 1970, and a volume filled to the last block. The second session
# removes files (one appended in turns among them, whose freed inode keeps the
# root of its B-tree) and grows a folder by 1,500 hard links into the freed space.
#
# The guest is the one make-image boots (Debian's 6.1 kernel under QEMU, its
# cached kernel and initramfs; ../shared/tools/kernel-fixtures), with a job of
# this script's own. The manifest has make-image's tables (entries before and
# after the removal, md5sum before; and md5sum after).
#   tests/fs_xfs/data/make_kernel_fragments.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/kernel_guest.sh"
start_guest_work
img=xfs4-kernel-frag.img
truncate -s 20M "$img"
TEST_DIR=1 TEST_DEV=1 QA_CHECK_FS=1 mkfs.xfs -q -f -m crc=0 -n ftype=0 -b size=512 -n size=8192 -d agcount=1 \
  -L FRAGS "$img" 2>/dev/null
cat >job/job.sh <<'JOB'
#!/bin/sh
set -eu
mnt=/mnt/fs
mkdir -p "$mnt"
# One 512-byte record of a file: its name and number, padded.
rec() { printf '%-511s\n' "$1 record $2"; }
. /job/lib.sh

echo "session 1"
mount -t xfs "$KF_IMAGE" "$mnt"
cd "$mnt"
mkdir -p small block leaf grown src
printf 'hello\n' >hello.txt
for i in 1 2 3; do printf 'small %s\n' $i >small/s$i.txt; done
i=1; while [ $i -le 30 ]; do rec block $i >block/b$(printf %02d $i).txt; i=$((i + 1)); done
i=1; while [ $i -le 300 ]; do printf 'leaf %s\n' $i >leaf/entry-of-the-leaf-folder-$(printf %04d $i).txt; i=$((i + 1)); done
i=1; while [ $i -le 30 ]; do printf 'source %s\n' $i >src/f$(printf %02d $i).txt; i=$((i + 1)); done
printf 'grown folder\n' >grown/first.txt
# A removed file's blocks, then a preallocation that takes them: the
# unwritten extents lie over its bytes.
i=0; while [ $i -lt 2048 ]; do rec STALE $i; i=$((i + 1)); done >stale.bin
sync
rm stale.bin
cd /
umount "$mnt"
mount -t xfs "$KF_IMAGE" "$mnt"
cd "$mnt"
fallocate -l 1048576 prealloc.bin
rec written 1 >/tmp/r
dd if=/tmp/r of=prealloc.bin bs=512 seek=700 conv=notrunc,fsync 2>/dev/null
fallocate -o 2097152 -l 262144 prealloc.bin
# Sparse: records at blocks 0, 1000 and 3000 of a file of 4 MiB; a file of holes only.
rec sparse 0 >sparse.bin
rec sparse 1000 >/tmp/r; dd if=/tmp/r of=sparse.bin bs=512 seek=1000 conv=notrunc 2>/dev/null
rec sparse 3000 >/tmp/r; dd if=/tmp/r of=sparse.bin bs=512 seek=3000 conv=notrunc 2>/dev/null
truncate -s 4194304 sparse.bin
truncate -s 1048576 holes.bin
# Sparse beyond the volume's size: 1 GiB with one record in its middle.
rec beyond 0 >/tmp/r; dd if=/tmp/r of=beyond-the-volume.bin bs=512 seek=1048576 conv=notrunc 2>/dev/null
truncate -s 1073741824 beyond-the-volume.bin
# Links.
ln hello.txt small/hello-again.txt
ln -s hello.txt short-link
long=$(i=0; while [ $i -lt 20 ]; do printf 'a-folder-name-of-fifty-characters-in-the-long-%03d/' $i; i=$((i + 1)); done)
ln -s "${long%/}" long-link
printf 'landing\n' >old-1969.txt
mkdir old-folder
sync
# The rest of the volume but about 600 KiB: one file.
free=$(df -k . | awk 'NR == 2 { print $4 }')
dd if=/dev/zero bs=1024 count=$((free - 1600)) 2>/dev/null | tr '\0' 'F' >filler.bin
sync
# Two files appended in turns, a record each, each append written out.
mkdir frag
# Notes enough that frag is a folder of directory blocks, whose removed names stay readable.
i=1; while [ $i -le 20 ]; do printf 'note %s\n' $i >frag/note-$(printf %02d $i).txt; i=$((i + 1)); done
sync
pair() {  # <first> <second> <count>
  i=0
  while [ $i -lt $3 ]; do
    rec frag-$1 $i >/tmp/r
    dd if=/tmp/r of=frag/$1.bin bs=512 oflag=append conv=notrunc,fsync 2>/dev/null || break
    rec frag-$2 $i >/tmp/r; rec frag-$2 $i.5 >>/tmp/r
    dd if=/tmp/r of=frag/$2.bin bs=1024 oflag=append conv=notrunc,fsync 2>/dev/null || break
    i=$((i + 1))
  done
  echo "appended $i records to $1 and $2 in turns"
}
pair a b 1200
# b's pieces free again; c and d (in a new inode chunk) appended in turns take them.
rm frag/b.bin
sync
mkdir frag/chunk
i=0; while [ $i -lt 70 ]; do : >frag/chunk/e$i; i=$((i + 1)); done
pair c d 1600
touch -d '1969-07-20 20:17:40' old-1969.txt
touch -d '1969-12-31 12:00:00' old-folder
cd /
umount "$mnt"

echo "session 2"
mount -t xfs "$KF_IMAGE" "$mnt"
cd "$mnt"
record_tables before
rm frag/d.bin
rm block/b05.txt block/b06.txt block/b20.txt
rm leaf/entry-of-the-leaf-folder-0100.txt leaf/entry-of-the-leaf-folder-0101.txt
rm sparse.bin
sync
i=1
while [ $i -le 1500 ]; do
  ln src/f$(printf %02d $((i % 30 + 1))).txt grown/a-hard-link-with-a-name-long-enough-to-fill-blocks-$(printf %04d $i).txt || break
  i=$((i + 1))
done
echo "linked $i"
sync
record_tables after
df -k . >/out/df.txt
cd /
umount "$mnt"
JOB
run_job_and_write_manifest make_kernel_fragments.sh
