#!/usr/bin/env bash
# Remakes xfs4-kernel-split.img of this folder: a version-4 XFS volume of
# 512-byte blocks and 8 KiB directory blocks whose free space the kernel's own
# driver was made to leave in runs of 8 blocks (the reserve pool set to 0, the
# volume filled by one file, a hole punched into every other 4 KiB of it);
# then a folder grows by 1,500 hard links, so that each of its new directory
# blocks lies in two pieces, and a second folder by 400; a session later ten
# names of the first are removed, and the whole second folder.
# The guest is the one make-image boots (Debian's 6.1 kernel under QEMU, its
# cached kernel and initramfs; ../shared/tools/kernel-fixtures), with a job of
# this script's own and a small static helper for the two calls busybox lacks
# (XFS_IOC_SET_RESBLKS and punching holes). The manifest has make-image's
# tables (entries before and after the removal, md5sum before and after).
#   tests/fs_xfs/data/make_kernel_split_dirs.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/kernel_guest.sh"
start_guest_work
img=xfs4-kernel-split.img
truncate -s 20M "$img"
TEST_DIR=1 TEST_DEV=1 QA_CHECK_FS=1 mkfs.xfs -q -f -m crc=0 -n ftype=0 -b size=512 -n size=8192 -d agcount=1 \
  -L SPLIT "$img" 2>/dev/null
cat >punch.c <<'C'
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>
/* punch p <file> <step> <hole>: a hole of <hole> bytes every <step> bytes.
   punch r <path>: the volume's reserve pool set to 0. */
struct resblks { uint64_t resblks, avail; };
int main(int argc, char** argv) {
  if (argc == 3 && argv[1][0] == 'r') {
    struct resblks r = {0, 0};
    int fd = open(argv[2], O_RDONLY);
    if (fd < 0 || ioctl(fd, _IOWR('X', 114, struct resblks), &r) != 0) { perror("resblks"); return 1; }
    return 0;
  }
  if (argc != 5) return 2;
  int fd = open(argv[2], O_RDWR);
  if (fd < 0) { perror("open"); return 1; }
  off_t size = lseek(fd, 0, SEEK_END);
  long step = atol(argv[3]), hole = atol(argv[4]);
  for (off_t at = 0; at + hole <= size; at += step)
    if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, hole) != 0) { perror("punch"); return 1; }
  return fsync(fd);
}
C
gcc -static -O2 -o job/punch punch.c
cat >job/job.sh <<'JOB'
#!/bin/sh
set -eu
mnt=/mnt/fs
mkdir -p "$mnt"
. /job/lib.sh

echo "session 1"
mount -t xfs "$KF_IMAGE" "$mnt"
cd "$mnt"
mkdir split src
printf 'split folder\n' >split/first.txt
i=1; while [ $i -le 30 ]; do printf 'source %s\n' $i >src/f$(printf %02d $i).txt; i=$((i + 1)); done
sync
/job/punch r .
# One file fills the volume; every other 4 KiB of it is punched out again.
dd if=/dev/zero bs=65536 2>/dev/null | tr '\0' 'F' >filler.bin || true
sync
/job/punch p filler.bin 8192 4096
sync
i=1
while [ $i -le 1500 ]; do
  ln src/f$(printf %02d $((i % 30 + 1))).txt split/a-hard-link-with-a-name-long-enough-to-fill-blocks-$(printf %04d $i).txt
  i=$((i + 1))
done
mkdir gone
i=1
while [ $i -le 400 ]; do
  ln src/f$(printf %02d $((i % 30 + 1))).txt gone/a-removed-hard-link-with-a-name-long-enough-to-fill-blocks-$(printf %04d $i).txt
  i=$((i + 1))
done
cd /
umount "$mnt"

echo "session 2"
mount -t xfs "$KF_IMAGE" "$mnt"
cd "$mnt"
record_tables before
for i in 0100 0101 0102 0500 0700 0701 1000 1200 1400 1499; do
  rm split/a-hard-link-with-a-name-long-enough-to-fill-blocks-$i.txt
done
rm -r gone
sync
record_tables after
cd /
umount "$mnt"
JOB
run_job_and_write_manifest make_kernel_split_dirs.sh
