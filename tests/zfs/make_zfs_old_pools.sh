#!/usr/bin/env bash
# Builds tests/zfs/data/openzfs from OpenZFS 2.1.11's upgrade and import test
# blockfiles (tests/zfs-tests/tests/functional/cli_root/zpool_{upgrade,import}/
# blockfiles of the zfs-2.1.11 source, CDDL-1.0): pools of every on-disk
# version 1 to 15 that Solaris and older ZFS wrote, in stripe, mirror, raidz
# and hot-spare layouts. Run by hand; the tests use the committed result.
#
#   make_zfs_old_pools.sh <blockfiles root> <output folder>
#
# <blockfiles root> holds zpool_upgrade/blockfiles and zpool_import/blockfiles.
# ZFS_KERNEL_WORK must name the work folder of make_zfs_kernel_pools.sh after
# a run (its job/ folder: the spl/zfs modules for the cached Debian 12 guest
# kernel, zpool and zfs with their libraries).
#
# Two guest runs of the OpenZFS kernel module:
# 1. every pool as shipped, imported read-only (-o readonly=on -f), and again
#    with its first member gone (the first two of the raidz2): a manifest of
#    each (solaris-v1, vbroken, brokenmirror, unclean; v999 is refused);
# 2. every pool but v999/vBROKEN imported read-write without an upgrade and
#    written to (lzjb, gzip from version 5, copies=2/3 from version 2,
#    fletcher2/fletcher4/sha256, gang blocks through metaslab_force_ganging,
#    holes, hard and symbolic links, a fat ZAP, a long and a UTF-8 name),
#    exported, imported to delete four files, exported, imported read-only
#    for the manifest (v1, v3raidz2).
# Manifest lines: <F|D|L> <md5|-> <size> <mtime> <links> <inode> <path>[ -> <target>].
set -euo pipefail
src=${1:?usage: make_zfs_old_pools.sh <blockfiles root> <output folder>}
out=${2:?usage: make_zfs_old_pools.sh <blockfiles root> <output folder>}
job=${ZFS_KERNEL_WORK:?set ZFS_KERNEL_WORK to the work folder of make_zfs_kernel_pools.sh}/job
[ -f "$job/mods/order" ] || { echo "no modules in $job (run make_zfs_kernel_pools.sh with ZFS_KERNEL_WORK)" >&2; exit 2; }
kdir=${XDG_CACHE_HOME:-$HOME/.cache}/kernel-fixtures/linux-6.1
mkdir -p "$out"; out=$(cd "$out" && pwd)
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT

common_head() { cat <<'JOB'
set -u
dir=/job
while read -r m; do insmod "$dir/mods/$m.ko" || { echo "insmod $m failed"; exit 1; }; done <"$dir/mods/order"
mkdir -p /lib64 /lib/x86_64-linux-gnu /etc/zfs /pools /mnt /out/members
cp "$dir"/lib64/* /lib64/; cp "$dir"/lib/* /lib/x86_64-linux-gnu/
ln -sf /proc/self/mounts /etc/mtab
export PATH="$dir/bin:$PATH"
mount -t tmpfs -o size=1500m tmpfs /pools
i=0; while [ ! -e /dev/zfs ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
say() { echo "job: $*" | tee /dev/console; }
list() {
  find . ! -path . | LC_ALL=C sort | while IFS= read -r p; do
    r=${p#./}; st=$(stat -c '%Y %h %i' "$p")
    if [ -L "$p" ]; then echo "L - 0 $st $r -> $(readlink "$p")"
    elif [ -d "$p" ]; then echo "D - 0 $st $r"
    else echo "F $(md5sum <"$p" | cut -c1-32) $(stat -c %s "$p") $st $r"; fi
  done
}
unpack() {  # <group> <files...>
  g=$1; shift; mkdir -p /pools/$g
  for n in "$@"; do bunzip2 -c "$dir/media/$n.dat.bz2" >/pools/$g/$n.dat; done
}
JOB
}

# --- run 1: the pools as shipped, read-only
common_head >"$work/list.sh"
cat >>"$work/list.sh" <<'JOB'
visit() {  # <group> <suffix>
  g=$1 s=$2
  zpool import -d /pools/$g -a -f -o readonly=on -o cachefile=none -R /mnt/$g >"/out/$g$s.import" 2>&1
  echo "rc=$?" >>"/out/$g$s.import"
  zpool status -v >"/out/$g$s.status" 2>&1
  : >"/out/$g$s.manifest"
  zfs list -H -t filesystem -o name,mountpoint,mounted 2>/dev/null | while IFS="$(printf '\t')" read -r name mp mounted; do
    echo "## $name $mp $mounted" >>"/out/$g$s.manifest"
    if [ "$mounted" = yes ]; then (cd "$mp" && list) >>"/out/$g$s.manifest"; fi
  done
  for p in $(zpool list -H -o name 2>/dev/null); do zpool export -f "$p" >>"/out/$g$s.import" 2>&1; done
}
for spec in $GROUPS1; do
  g=${spec%%:*}; unpack $g $(echo "${spec#*:}" | tr , ' ')
  say "$g"; visit $g ""
  case $g in *mirror|*raidz|v3raidz2|brokenmirror)
    mkdir -p /pools/gone; set -- /pools/$g/*.dat; mv "$1" /pools/gone/; [ $g = v3raidz2 ] && mv "$2" /pools/gone/
    visit $g .degraded; mv /pools/gone/*.dat /pools/$g/ ;;
  esac
  rm -rf /pools/$g
done
JOB

# --- run 2: written to by the kernel module
common_head >"$work/write.sh"
cat >>"$work/write.sh" <<'JOB'
bytes() { awk -v s="$2" -v n="$1" 'BEGIN { while (t < n) { l = sprintf("%s-%08d\n", s, i++); if (t + length(l) > n) l = substr(l, 1, n - t); t += length(l); printf "%s", l } }'; }
with() { prop=$1; shift; old=$(zfs get -H -o value "${prop%%=*}" "$pool"); zfs set "$prop" "$pool"; "$@"; sync; zfs set "${prop%%=*}=$old" "$pool"; }
content() {
  v=$(zpool get -H -o value version "$pool")
  mkdir docs random names links gang long
  echo "hello from pool version $v" >hello.txt
  : >docs/empty.bin
  bytes 1000 a >docs/a.txt; bytes 5000 b >docs/b.txt; bytes 131073 c >docs/c.txt; bytes 600000 d >docs/d.txt
  i=1; while [ $i -le 24 ]; do dd if=/dev/urandom of=random/random.$i bs=1024 count=1 2>/dev/null; i=$((i + 1)); done
  with compression=lzjb bytes 300000 lzjb >docs/lzjb.txt
  [ "$v" -ge 5 ] && with compression=gzip bytes 200000 gzip >docs/gzip.txt
  [ "$v" -ge 2 ] && with copies=2 bytes 70000 ditto >docs/copies2.txt
  [ "$v" -ge 2 ] && with copies=3 bytes 9000 ditto3 >docs/copies3.txt
  with checksum=sha256 bytes 140000 sha >docs/sha256.txt
  with checksum=fletcher2 bytes 40000 f2 >docs/fletcher2.txt
  with checksum=fletcher4 bytes 40000 f4 >docs/fletcher4.txt
  bytes 7000 linked >links/original.txt; ln links/original.txt links/hard.txt
  ln -s ../docs/a.txt links/short-link
  ln -s "/$(awk 'BEGIN { while (i++ < 20) printf "a-rather-long-path/" }')end" links/long-link
  ln -s /nowhere links/dangling
  bytes 30 long >"names/$(awk 'BEGIN { while (i++ < 255) printf "L" }')"
  bytes 40 utf8 >"names/Ünïcödé ñame 日本語.txt"
  awk 'BEGIN { for (i = 1; i <= 60; i++) { f = sprintf("long/a name of more than fifty characters, number %03d.txt", i); printf "%s\n", f >f; close(f) } }'
  bytes 100000 head >docs/holes.bin; printf 'the tail' | dd of=docs/holes.bin bs=1 seek=2000000 conv=notrunc 2>/dev/null
  echo 8192 >/sys/module/zfs/parameters/metaslab_force_ganging
  with recordsize=8K bytes 1600000 gang >gang/g.bin
  echo 16777217 >/sys/module/zfs/parameters/metaslab_force_ganging
  bytes 20000 gone1 >gone1.txt; bytes 300000 gone2 >docs/gone2.bin; bytes 50 gone3 >names/gone3.txt
  dd if=/dev/urandom of=random/gone4.bin bs=1024 count=3 2>/dev/null
}
imp() { zpool import -d /pools/$g -f -o cachefile=none -R /mnt/$g "$@" >>"/out/$g.log" 2>&1; echo "import $* rc=$?" >>"/out/$g.log"; }
exp() { zpool export "$pool" >>"/out/$g.log" 2>&1; echo "export rc=$?" >>"/out/$g.log"; }
for spec in $GROUPS2; do
  g=${spec%%:*}; files=$(echo "${spec#*:}" | tr , ' '); unpack $g $files; say "$g"
  pool=$(zpool import -d /pools/$g 2>/dev/null | sed -n 's/^ *pool: //p' | head -n 1)
  imp -a; (cd "/mnt/$g/$pool" && content); sync; exp
  imp -a; rm "/mnt/$g/$pool/gone1.txt" "/mnt/$g/$pool/docs/gone2.bin" "/mnt/$g/$pool/names/gone3.txt" "/mnt/$g/$pool/random/gone4.bin"; sync; exp
  imp -a -o readonly=on; (cd "/mnt/$g/$pool" && list) >"/out/$g.manifest"; exp
  for f in $files; do gzip -c /pools/$g/$f.dat >/out/members/$f.gz; done
  rm -rf /pools/$g
done
JOB

run_guest() {  # <script> <vars> <result folder>
  rm -rf "$work/job"; mkdir -p "$work/job/media"
  cp -r "$job"/mods "$job"/bin "$job"/lib "$job"/lib64 "$work/job/"
  cp "$src"/zpool_upgrade/blockfiles/*.bz2 "$src"/zpool_import/blockfiles/unclean_export.dat.bz2 "$work/job/media/"
  { echo "$2"; cat "$1"; } >"$work/job/job.sh"
  tar --create --file "$work/job.tar" --format=gnu -C "$work/job" .
  rm -f "$work/out.img"; truncate -s 1G "$work/out.img"
  timeout --kill-after=10 3000 qemu-system-x86_64 -accel tcg -machine pc -smp 1 -m 2048 \
    -nodefaults -display none -no-reboot -monitor none -serial "file:$work/console.log" \
    -kernel "$kdir/vmlinuz" -initrd "$kdir/initramfs.cpio" -append 'console=ttyS0 panic=-1 quiet' \
    -drive "if=none,id=job,file=$work/job.tar,format=raw,readonly=on" -device virtio-blk-pci,drive=job,serial=kf-job \
    -drive "if=none,id=out,file=$work/out.img,format=raw" -device virtio-blk-pci,drive=out,serial=kf-out \
    </dev/null >"$work/qemu.log" 2>&1 || true
  rm -rf "$3"; mkdir -p "$3"
  tar -x -f "$work/out.img" -C "$3" || { tail -n 30 "$work/console.log" >&2; exit 1; }
  [ "$(cat "$3/status")" = 0 ] || { tail -n 40 "$3/job.log" >&2; exit 1; }
}
run_guest "$work/list.sh" 'GROUPS1="v1:zfs-pool-v1 v999:zfs-pool-v999 vBROKEN:zfs-pool-vBROKEN brokenmirror:zfs-broken-mirror1,zfs-broken-mirror2 unclean:unclean_export"' "$work/r1"
run_guest "$work/write.sh" 'GROUPS2="v1:zfs-pool-v1 v3raidz2:zfs-pool-v3raidz21,zfs-pool-v3raidz22,zfs-pool-v3raidz23"' "$work/r2"

x() { xz -9 -T1 -c; }
bunzip2 -c "$src/zpool_upgrade/blockfiles/zfs-pool-v1.dat.bz2" | x >"$out/solaris-v1-d1.xz"
grep -v '^##' "$work/r1/v1.manifest" >"$out/solaris-v1.manifest"
bunzip2 -c "$src/zpool_upgrade/blockfiles/zfs-pool-v999.dat.bz2" | x >"$out/v999-d1.xz"; : >"$out/v999.manifest"
bunzip2 -c "$src/zpool_upgrade/blockfiles/zfs-pool-vBROKEN.dat.bz2" | x >"$out/vbroken-d1.xz"
grep -v '^##' "$work/r1/vBROKEN.manifest" >"$out/vbroken.manifest" || true
for k in 1 2; do bunzip2 -c "$src/zpool_upgrade/blockfiles/zfs-broken-mirror$k.dat.bz2" | x >"$out/brokenmirror-m$k.xz"; done
grep -v '^##' "$work/r1/brokenmirror.manifest" >"$out/brokenmirror.manifest" || true
bunzip2 -c "$src/zpool_import/blockfiles/unclean_export.dat.bz2" | x >"$out/unclean-d1.xz"
grep -v '^##' "$work/r1/unclean.manifest" >"$out/unclean.manifest" || true
gzip -dc "$work/r2/members/zfs-pool-v1.gz" | x >"$out/v1-d1.xz"; cp "$work/r2/v1.manifest" "$out/v1.manifest"
for k in 1 2 3; do gzip -dc "$work/r2/members/zfs-pool-v3raidz2$k.gz" | x >"$out/v3raidz2-r$k.xz"; done
cp "$work/r2/v3raidz2.manifest" "$out/v3raidz2.manifest"
ls -la "$out"
