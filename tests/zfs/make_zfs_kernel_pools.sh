#!/usr/bin/env bash
# Builds ZFS pools written by the OpenZFS kernel module (Debian 12's
# zfs-linux 2.1, from contrib), the second writer beside zfs-fuse
# (make_zfs_volumes.sh). This machine's kernel has no ZFS, so the pools are
# made in a guest: the Debian kernel and busybox initramfs that the shared
# kernel-fixtures tool keeps in its cache, with spl/zfs modules compiled here
# for exactly that kernel (zfs-dkms' source against the kernel's
# linux-headers packages, unpacked, never installed; gcc-12 is the kernel's
# compiler) and zpool/zfs of zfsutils-linux with their libraries. Run by hand;
# the tests use the committed result (tests/zfs/data/oz*).
#
#   make_zfs_kernel_pools.sh <output folder>
#
# ZFS_KERNEL_WORK names a folder that keeps the packages and the module
# build between runs (the build takes a quarter of an hour); else a
# temporary one is used and removed.
#
# Every pool has every feature of zpool create's default (lz4, embedded
# data, large blocks, spacemap v2, ...), compression=lz4, 64 MiB file
# members, and is exported before its members are copied out. Pools:
# - ozsingle:  one member, ashift=9. The common set (below) and: a folder of
#   1,600 files (a fat ZAP), files written while the root dataset had
#   compression gzip, gzip-9, zle, lzjb or off, and recordsize=1M (text and
#   random bytes; large blocks), random bytes under lz4, a file with holes,
#   a hard link, a name of 255 bytes and one of UTF-8, two child datasets
#   (gzip; recordsize=1M) with files.
# - ozmirror:  a two-way mirror, ashift=12; the common set.
# - ozraidz1:  raidz1 over three members, ashift=9; the common set, files of
#   one sector to 1 MiB, a 2 MiB file with recordsize=1M.
# - ozraidz2:  raidz2 over four members, ashift=12; the common set, and the
#   sizes as for raidz1.
# The common set: small text and an empty file, 40 small files that fit in
# a block pointer (embedded data), a 3 MiB file, three files written in
# turns a few KiB at a time with a sync between turns (fragmented),
# symbolic links, and files deleted after an export and import.
#
# Beside each pool: <pool>.manifest, what the guest saw while the pool was
# imported (the format of make_zfs_volumes.sh: "F <md5> <size> <path>",
# "D - 0 <path>", "L - 0 <path> -> <target>"), <pool>.status (zpool status,
# the pool's feature states, dataset properties) and <pool>-<member>.zdb
# (`zdb -l` of the member by zfsutils-linux's zdb run here).
set -euo pipefail
out=${1:?usage: make_zfs_kernel_pools.sh <output folder>}
mkdir -p "$out"
out=$(cd "$out" && pwd)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
kdir=${XDG_CACHE_HOME:-$HOME/.cache}/kernel-fixtures/linux-6.1
[ -f "$kdir/vmlinuz" ] && [ -f "$kdir/initramfs.cpio" ] && [ -s "$kdir/kernel.txt" ] || {
  echo "no kernel cache at $kdir (run make-image --prepare vfat)" >&2; exit 2; }
for tool in qemu-system-x86_64 apt-get dpkg-deb gcc-12 make modinfo xz strip; do
  command -v $tool >/dev/null || { echo "missing $tool" >&2; exit 2; }
done
uname=$(sed -n 's/^uname //p' "$kdir/kernel.txt")
version=$(sed -n 's/^version //p' "$kdir/kernel.txt")
series=$(echo "$version" | cut -d. -f1,2)
if [ -n "${ZFS_KERNEL_WORK:-}" ]; then work=$ZFS_KERNEL_WORK; mkdir -p "$work"; keep=1; else work=$(mktemp -d); keep=; fi
trap '[ -n "$keep" ] || rm -rf "$work"' EXIT

# --- the packages: contrib is not in this machine's sources, so apt gets a list of its own
apt_opts=(-o "Dir::Etc::SourceList=$work/apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
          -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache")
if [ ! -f "$work/debs/done" ]; then
  mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/debs"
  key=/usr/share/keyrings/debian-archive-keyring.gpg
  cat >"$work/apt/sources.list" <<EOF
deb [signed-by=$key] http://deb.debian.org/debian bookworm main contrib
deb [signed-by=$key] http://deb.debian.org/debian-security bookworm-security main
EOF
  apt-get "${apt_opts[@]}" update >/dev/null
  (cd "$work/debs" && apt-get "${apt_opts[@]}" download zfs-dkms zfsutils-linux libzfs4linux libzpool5linux \
    libnvpair3linux libuutil3linux "linux-headers-$uname=$version" "linux-headers-${uname%-amd64}-common=$version" \
    "linux-kbuild-$series=$version" >/dev/null)
  touch "$work/debs/done"
fi
root=$work/root
if [ ! -d "$root/usr/src" ]; then
  mkdir -p "$root"
  for d in "$work"/debs/*.deb; do dpkg-deb -x "$d" "$root"; done
  # The headers package reaches its common half by an absolute path.
  sed -i "s#^include /usr/src/#include $root/usr/src/#" "$root/usr/src/linux-headers-$uname/Makefile"
fi

# --- spl and zfs for the guest's kernel
src=$(ls -d "$root"/usr/src/zfs-*)
if [ ! -f "$src/module/zfs/zfs.ko" ]; then
  (cd "$src" && ./configure --with-config=kernel --with-linux="$root/usr/src/linux-headers-${uname%-amd64}-common" \
     --with-linux-obj="$root/usr/src/linux-headers-$uname" CC=gcc-12 >"$work/configure.log" 2>&1) ||
    { tail -n 20 "$work/configure.log" >&2; exit 1; }
  make -C "$src/module" -j3 >"$work/make.log" 2>&1 || { tail -n 20 "$work/make.log" >&2; exit 1; }
fi
rm -rf "$work/job"
mkdir -p "$work/job/mods" "$work/job/bin" "$work/job/lib" "$work/job/lib64"
: >"$work/job/mods/order"
add_module() {  # <name>: its dependencies first
  local name=$1 file dep
  grep -qx "$name" "$work/job/mods/order" && return 0
  file=$(find "$src/module" -name "$name.ko" | head -n 1)
  [ -n "$file" ] || { echo "module $name was not built" >&2; exit 1; }
  for dep in $(modinfo -F depends "$file" | tr ',' ' '); do add_module "$dep"; done
  strip --strip-debug -o "$work/job/mods/$name.ko" "$file"
  echo "$name" >>"$work/job/mods/order"
}
add_module zfs
export LD_LIBRARY_PATH=$root/lib/x86_64-linux-gnu:$root/usr/lib/x86_64-linux-gnu
for b in zpool zfs; do cp "$root/sbin/$b" "$work/job/bin/"; done
for lib in $(ldd "$root/sbin/zpool" "$root/sbin/zfs" | awk '/=>/ { print $3 } /ld-linux/ { print $1 }' | sort -u); do
  case $lib in
    */ld-linux*) cp "$lib" "$work/job/lib64/" ;;
    *) cp -L "$lib" "$work/job/lib/" ;;
  esac
done

# --- the guest's job
pools="ozmirror:12:mirror,m1,m2 ozraidz1:9:raidz1,r1,r2,r3 ozraidz2:12:raidz2,r1,r2,r3,r4 ozsingle:9:d1"
cat >"$work/job/job.sh" <<'JOB'
set -eu
dir=/job
while read -r m; do insmod "$dir/mods/$m.ko" || { echo "insmod $m failed"; exit 1; }; done <"$dir/mods/order"
mkdir -p /lib64 /lib/x86_64-linux-gnu /etc/zfs /pools /mnt
cp "$dir"/lib64/* /lib64/
cp "$dir"/lib/* /lib/x86_64-linux-gnu/
ln -sf /proc/self/mounts /etc/mtab
export PATH="$dir/bin:$PATH"
mount -t tmpfs -o size=1500m tmpfs /pools
i=0; while [ ! -e /dev/zfs ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done

# Compressible bytes that tell where they belong: <count> <seed>.
bytes() { awk -v s="$2" -v n="$1" 'BEGIN { while (t < n) { l = sprintf("%s-%08d\n", s, i++); if (t + length(l) > n) l = substr(l, 1, n - t); t += length(l); printf "%s", l } }'; }
# Appends a block of <size> bytes to each file given, in turns, <rounds>
# times; each round in a transaction group of its own.
turns() { size=$1 rounds=$2; shift 2; r=0; while [ $r -lt $rounds ]; do for f in "$@"; do bytes "$size" "$f-$r" >>"$f"; done; sync; r=$((r + 1)); done; }
list() {
  find . ! -path . | LC_ALL=C sort | while IFS= read -r p; do
    r=${p#./}
    if [ -L "$p" ]; then echo "L - 0 $r -> $(readlink "$p")"
    elif [ -d "$p" ]; then echo "D - 0 $r"
    else echo "F $(md5sum <"$p" | cut -c1-32) $(stat -c %s "$p") $r"; fi
  done
}
say() { echo "job: $*" | tee /dev/console; }
member_disk() { for d in /sys/block/vd*; do if [ "$(cat $d/serial)" = "$1" ]; then echo /dev/${d##*/}; fi; done; }

common() {
  mkdir docs small frag
  echo "hello from the OpenZFS kernel module" >hello.txt
  : >docs/empty.bin
  bytes 1000 a >docs/a.txt; bytes 5000 b >docs/b.txt; bytes 131073 c >docs/c.txt
  i=1; while [ $i -le 40 ]; do bytes $((i * 9)) "small$i" >"small/s$i.txt"; i=$((i + 1)); done
  bytes 3145728 three >three-mib.bin
  cd frag; turns 3000 12 a.bin b.bin c.bin; turns 70000 2 a.bin c.bin; bytes 77 end >>b.bin; cd ..
  ln -s docs/a.txt link-a; ln -s docs link-docs; ln -s /nowhere/at/all dangling
  bytes 20000 gone1 >gone1.txt; bytes 300000 gone2 >frag/gone2.bin; bytes 50 gone3 >small/gone3.txt
}
sizes() {
  mkdir sizes
  for n in 1 511 512 513 4096 65536 131072 300000 1048576; do bytes $n "s$n" >"sizes/s$n.bin"; done
}
# Copies /pools/tmp.bin to the file given a MiB at a time (a file of 1 MiB
# records appended to a few KiB at a time crawls under emulation).
big1m() { dd if=/pools/tmp.bin of="$1" bs=1M 2>/dev/null; rm /pools/tmp.bin; }
with() {  # <property=value> <command...>: the command while the root dataset has the property
  prop=$1; shift
  old=$(zfs get -H -o value "${prop%%=*}" "$pool")
  zfs set "$prop" "$pool"; "$@"; sync; zfs set "${prop%%=*}=$old" "$pool"
}
extra_ozsingle() {
  mkdir many comp rs1m holes names
  # One awk for all: a process per file is slow under emulation.
  awk 'BEGIN { for (i = 1; i <= 1600; i++) { f = "many/entry number " i " with a long name.txt"; s = sprintf("many%d-%08d\n", i, 0); while (length(s) < i % 300 + 1) s = s s; printf "%s", substr(s, 1, i % 300 + 1) >f; close(f) } }'
  say "$pool: many"
  for c in gzip gzip-9 zle lzjb off; do with compression=$c bytes 150000 "$c" >"comp/$c.txt"; done
  say "$pool: compressions"
  head -c 200000 /dev/urandom >comp/random-lz4.bin
  bytes 100000 head >holes/middle.bin; printf 'the tail' | dd of=holes/middle.bin bs=1 seek=3000000 conv=notrunc 2>/dev/null
  dd if=/dev/zero of=holes/zeros.bin bs=65536 count=8 2>/dev/null
  bytes 7000 linked >names/original.txt; ln names/original.txt names/hard.txt
  bytes 30 long >"names/$(awk 'BEGIN { while (i++ < 255) printf "L" }')"
  bytes 40 utf8 >"names/Ünïcödé ñame 日本語.txt"
  zfs create -o compression=gzip "$pool/gz"; bytes 80000 child-gz >gz/child.txt
  zfs create -o recordsize=1M "$pool/big"; bytes 2500000 child-big >/pools/tmp.bin; big1m big/child.bin
  say "$pool: child datasets"
  bytes 3500000 rs1m >/pools/tmp.bin; with recordsize=1M big1m rs1m/text.bin
  head -c 1500000 /dev/urandom >/pools/tmp.bin; with recordsize=1M big1m rs1m/random.bin
}
extra_ozraidz1() { sizes; mkdir rs1m; bytes 2097152 rs1m-raidz >/pools/tmp.bin; with recordsize=1M big1m rs1m/two-mib.bin; }
extra_ozraidz2() { sizes; }
extra_ozmirror() { :; }

for spec in $POOLS; do
  pool=${spec%%:*}; rest=${spec#*:}; ashift=${rest%%:*}; layout=$(echo "${rest#*:}" | tr , ' ')
  say "$pool"
  vdevs=""; members=""
  for w in $layout; do
    case $w in mirror|raidz1|raidz2) vdevs="$vdevs $w" ;;
      *) truncate -s 64M "/pools/$pool-$w"; vdevs="$vdevs /pools/$pool-$w"; members="$members $w" ;; esac
  done
  zpool create -o ashift=$ashift -o cachefile=none -O compression=lz4 -m "/mnt/$pool" "$pool" $vdevs
  cd "/mnt/$pool"
  common
  say "$pool: the common set written"
  extra_$pool
  say "$pool: written"
  cd /
  sync
  zpool export "$pool"
  zpool import -d /pools -o cachefile=none "$pool"
  cd "/mnt/$pool"
  rm gone1.txt frag/gone2.bin small/gone3.txt
  sync
  list >"/out/$pool.manifest"
  say "$pool: listed"
  cd /
  { zpool status "$pool"; zpool get all "$pool"; zfs get -r all "$pool"; } >"/out/$pool.status" 2>&1
  zpool export "$pool"
  for m in $members; do dd if="/pools/$pool-$m" of="$(member_disk "$pool-$m")" bs=1M 2>/dev/null; done
  sync
  rm -f /pools/$pool-*
done
JOB
echo "POOLS=\"$pools\"" | cat - "$work/job/job.sh" >"$work/job/job.tmp" && mv "$work/job/job.tmp" "$work/job/job.sh"
tar --create --file "$work/job.tar" --format=gnu -C "$work/job" .
truncate -s 64M "$work/out.img"
drives=()
members=()
for spec in $pools; do
  pool=${spec%%:*}
  for w in $(echo "${spec##*:}" | tr , ' '); do
    case $w in mirror|raidz1|raidz2) continue ;; esac
    rm -f "$work/$pool-$w.img"; truncate -s 64M "$work/$pool-$w.img"
    members+=("$pool-$w")
    drives+=(-drive "if=none,id=$pool-$w,file=$work/$pool-$w.img,format=raw"
             -device "virtio-blk-pci,drive=$pool-$w,serial=$pool-$w")
  done
done
timeout --kill-after=10 2400 qemu-system-x86_64 -accel tcg -machine pc -smp 1 -m 2048 \
  -nodefaults -display none -no-reboot -monitor none -serial "file:$work/console.log" \
  -kernel "$kdir/vmlinuz" -initrd "$kdir/initramfs.cpio" -append 'console=ttyS0 panic=-1 quiet' \
  "${drives[@]}" \
  -drive "if=none,id=job,file=$work/job.tar,format=raw,readonly=on" -device virtio-blk-pci,drive=job,serial=kf-job \
  -drive "if=none,id=out,file=$work/out.img,format=raw" -device virtio-blk-pci,drive=out,serial=kf-out \
  </dev/null >"$work/qemu.log" 2>&1 || true
rm -rf "$work/results"; mkdir "$work/results"
tar -x -f "$work/out.img" -C "$work/results" || { tail -n 30 "$work/console.log" >&2; exit 1; }
if [ "$(cat "$work/results/status")" != 0 ]; then
  tail -n 40 "$work/results/job.log" >&2
  grep -iE 'zfs|spl' "$work/results/dmesg.txt" | tail -n 20 >&2 || true
  echo "the guest job failed" >&2
  exit 1
fi
cp "$work"/results/*.manifest "$work"/results/*.status "$out/"
for m in "${members[@]}"; do
  "$root/sbin/zdb" -l "$work/$m.img" >"$out/$m.zdb" || true
  xz -9 -T1 -c "$work/$m.img" >"$out/$m.xz"
done
ls -la "$out"
