#!/usr/bin/env bash
# Builds the ZFS pools the volume tests mount, with zfs-fuse as the writer
# (root, /dev/fuse). Uses a zfs-fuse daemon that already answers, else starts
# its own and stops it again. Every pool is exported before its members are
# copied out; beside each pool, <pool>.manifest lists what zfs-fuse showed
# while it was imported, one line a path:
#   F <md5> <size> <path>    a file
#   D - 0 <path>             a folder
#   L - 0 <path> -> <target> a symbolic link
#
#   make_zfs_volumes.sh <output folder> [xz|img] [pool...]
# With "xz" the members are written xz-compressed (<member>.xz), as the
# tests/zfs/data copies are; else as sparse files (<member>.img).
#
# Pools (version 23, the newest zfs-fuse writes; all files in the root
# dataset unless named otherwise):
# - single9:  one 64 MiB file, ashift=9; a micro-ZAP folder, a fat-ZAP
#   folder of 3000 files, a 1 MiB file with an indirect level, symbolic
#   links (to a file, to a folder, dangling), a name of 200 bytes, a file
#   removed after an export (its blocks stay), a gzip-6 child dataset.
# - single12: one 64 MiB file, ashift=12 (4 KiB uberblock slots), lzjb.
# - stripe:   two 64 MiB files striped.
# - twoway:   a two-way mirror.
# - parity:   raidz1 over three 64 MiB files, files of one sector to 1 MiB.
# - double:   raidz2 over four 64 MiB files.
# - features: one 64 MiB file, ashift=9; per file the dataset's compression
#   (on, off, lzjb, zle, gzip-1..9), record size (512, 4k, 128k: files of
#   one record, one byte more and less, three block-pointer levels) or
#   copies=2 (uncompressed) as set while it was written; holes (in the
#   middle, past the last block written, a file of holes only, zeros that
#   compression turned into holes), a folder of 1600 names (a micro ZAP of
#   100 KiB), a name of 255 bytes and one of UTF-8, names differing in
#   letter case, a hard link, a link whose target does not fit the bonus
#   buffer, links to ".", ".." and "/", an empty file, a child dataset, a
#   snapshot, a file removed after an export. Beside the manifest,
#   features.blocks: the level-0 lines of `zdb -ddddd` for copies/two.bin
#   (each block's first copy).
# - folding:  one 64 MiB file, casesensitivity=insensitive and
#   normalization=formD: a folder of names too long for a micro ZAP (ASCII,
#   and one with an accent), a micro-ZAP folder.
# - times:    one 64 MiB file; beside the common files, times/ with a file
#   dated 1969-12-30 20:13:20 UTC (-100000) and one 2020-09-13 12:26:40 UTC
#   (1600000000) (zfs-fuse refuses times past 2038; the manifest's reads
#   move the access times).
set -euo pipefail
out=${1:?usage: make_zfs_volumes.sh <output folder> [xz]}
compress=${2:-img}
mkdir -p "$out"
out=$(cd "$out" && pwd)
for tool in zfs-fuse zpool zfs python3 md5sum; do
  command -v $tool >/dev/null || { echo "missing $tool" >&2; exit 77; }
done
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/../fixtures/zfs_fuse_common.sh"
work=$(mktemp -d /tmp/vantrel-zfsvol.XXXXXX)
pools=()
stop() {
  zfs_fuse_stop "${pools[@]}"
  rm -rf "$work"
}
trap stop EXIT
zfs_fuse_start "$work"
# Unique pool names: another run may be using the daemon at the same time.
tag=v$$

manifest() {  # <mount point> <manifest file>
  python3 - "$1" >"$2" <<'PY'
import hashlib, os, sys
root = sys.argv[1]
lines = []
for d, dirs, files in os.walk(root):
    for n in dirs + files:
        p = os.path.join(d, n)
        rel = os.path.relpath(p, root)
        if os.path.islink(p):
            lines.append('L - 0 %s -> %s' % (rel, os.readlink(p)))
        elif os.path.isdir(p):
            lines.append('D - 0 %s' % rel)
        else:
            data = open(p, 'rb').read()
            lines.append('F %s %d %s' % (hashlib.md5(data).hexdigest(), len(data), rel))
for l in sorted(lines, key=lambda l: l.split(' ', 3)[3].encode()):
    print(l)
PY
}

fill() {  # <mount point> <kind> <pool>
  python3 - "$1" "$2" "$3" <<'PY'
import os, subprocess, sys
root, kind, pool = sys.argv[1], sys.argv[2], sys.argv[3]
def text(n, seed):
    s, i = [], 0
    while sum(map(len, s)) < n:
        s.append('%s line %d of a file written by zfs-fuse\n' % (seed, i)); i += 1
    return ''.join(s).encode()[:n]
def put(rel, data):
    p = os.path.join(root, rel)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, 'wb') as f: f.write(data)
put('hello.txt', b'hello from zfs-fuse\n')
put('empty.bin', b'')
put('docs/a.txt', text(1000, 'a'))
put('docs/b.txt', text(5000, 'b'))
put('docs/sub/c.txt', text(131073, 'c'))
put('big.bin', text(1 << 20, 'big'))
if kind == 'single9':
    for i in range(3000):
        put('many/f%04d.txt' % i, b'file %d\n' % i)
    put('docs/' + 'n' * 200 + '.txt', b'a long name\n')
    os.symlink('docs/a.txt', os.path.join(root, 'link-to-file'))
    os.symlink('docs', os.path.join(root, 'link-to-dir'))
    os.symlink('/nowhere/at/all', os.path.join(root, 'dangling'))
    put('gone.txt', text(20000, 'gone'))
if kind in ('parity', 'double'):
    for n in (1, 511, 512, 513, 4096, 65536, 131072, 300000):
        put('sizes/s%d.bin' % n, text(n, 's%d' % n))
if kind == 'features':
    def zset(prop): subprocess.check_call(['zfs', 'set', prop, pool])
    for c in ['on', 'off', 'lzjb', 'zle'] + ['gzip-%d' % i for i in range(1, 10)]:
        zset('compression=' + c)
        put('comp/%s.txt' % c, text(30000, c) + bytes(20000) + text(3000, c + 'b'))
    zset('compression=lzjb')
    for rs, big in ((512, 200000), (4096, 1100000), (131072, 300000)):
        zset('recordsize=%d' % rs)
        put('rs/r%d-big.bin' % rs, text(big, 'rs%d' % rs))
        for name, n in (('one', rs), ('over', rs + 1), ('under', rs - 1)):
            put('rs/r%d-%s.bin' % (rs, name), text(n, '%s%d' % (name, rs)))
    zset('recordsize=128k')
    os.makedirs(os.path.join(root, 'holes'))
    with open(os.path.join(root, 'holes/middle.bin'), 'wb') as f:
        f.write(text(200000, 'head')); f.seek(3 << 20); f.write(text(1000, 'tail'))
    with open(os.path.join(root, 'holes/trailing.bin'), 'wb') as f:
        f.write(text(1000, 'trailing')); f.truncate(1 << 20)
    with open(os.path.join(root, 'holes/only.bin'), 'wb') as f:
        f.truncate(2 << 20)
    put('holes/zeros.bin', bytes(400000))
    for i in range(1600):
        put('wide/entry-%05d.txt' % i, b'entry %d\n' % i)
    put('names/' + 'L' * 255, b'a name of 255 bytes\n')
    put('names/\u00fcml\u00e4ut \u65e5\u672c\u8a9e \U0001F600.txt', b'a UTF-8 name\n')
    put('names/MixedCase.txt', b'mixed case\n')
    put('names/mixedcase.txt', b'lower case\n')
    put('links/target.txt', text(5000, 'target'))
    os.link(os.path.join(root, 'links/target.txt'), os.path.join(root, 'links/hard.txt'))
    os.symlink('../links/./../links/./../links/./../links/./../links/target.txt', os.path.join(root, 'links/far.txt'))
    for name, target in (('up', '..'), ('self', '.'), ('top', '/')):
        os.symlink(target, os.path.join(root, 'links', name))
    # Uncompressed: a zeroed copy does not fail to decompress, only its checksum tells.
    zset('copies=2'); zset('compression=off')
    put('copies/two.bin', text(200000, 'two'))
    zset('copies=1'); zset('compression=lzjb')
    put('gone.txt', text(20000, 'gone'))
if kind == 'times':
    for name, when in (('old-1969.txt', -100000), ('plain-2020.txt', 1600000000)):
        put('times/' + name, b'dated %d\n' % when)
        os.utime(os.path.join(root, 'times', name), (when, when))
        assert os.stat(os.path.join(root, 'times', name)).st_mtime == when, name
if kind == 'folding':
    for i in range(400):
        put('fat/Name-%04d-%s.txt' % (i, 'x' * 60), b'fat %d\n' % i)
    put('fat/Caf\u00e9 with a name too long for a micro ZAP entry %s.txt' % ('y' * 20), b'accented\n')
    put('micro/Caf\u00e9.txt', b'micro accented\n')
    put('micro/UPPER.txt', b'upper\n')
PY
}

make_pool() {  # <name> <ashift> <layout words...>
  local name=$1 ashift=$2; shift 2
  local pool=${name}$tag
  local members=()
  for w in "$@"; do
    case $w in mirror|raidz|raidz2) ;; *) truncate -s 64M "$work/$name-$w"; members+=("$w") ;; esac
  done
  local spec=()
  for w in "$@"; do case $w in mirror|raidz|raidz2) spec+=("$w") ;; *) spec+=("$work/$name-$w") ;; esac; done
  local options=()
  if [ "$name" = folding ]; then options=(-O casesensitivity=insensitive -O normalization=formD); fi
  zpool create -o version=23 -o ashift="$ashift" -O compression=lzjb "${options[@]}" -m "$work/mnt-$name" "$pool" \
    "${spec[@]}"
  pools+=("$pool")
  fill "$work/mnt-$name" "$name" "$pool"
  if [ "$name" = single9 ] || [ "$name" = features ]; then
    zfs create -o compression=gzip-6 "$pool/gz"
    echo "in a child dataset" >"$work/mnt-$name/gz/child.txt"
  fi
  if [ "$name" = features ]; then
    zfs snapshot "$pool@before"
    echo "written after the snapshot" >"$work/mnt-$name/after.txt"
  fi
  sync
  # The removed file: written out first, so its dnode block is on the disk.
  zpool export "$pool"; zpool import -d "$work" "$pool"
  if [ "$name" = single9 ] || [ "$name" = features ]; then rm "$work/mnt-$name/gone.txt"; fi
  if [ "$name" = features ]; then
    # zdb reads the root dataset's objects through a snapshot.
    zfs snapshot "$pool@zdb"
    zdb -ddddd "$pool@zdb" "$(stat -c %i "$work/mnt-$name/copies/two.bin")" | grep -E ' L0 ' | sed 's/^ *//' \
      >"$out/$name.blocks"
    zfs destroy "$pool@zdb"
  fi
  sync
  manifest "$work/mnt-$name" "$out/$name.manifest"
  zpool export "$pool"
  pools=("${pools[@]/$pool}")
  for m in "${members[@]}"; do
    if [ "$compress" = xz ]; then xz -9 -T1 -c "$work/$name-$m" >"$out/$name-$m.xz"
    else cp --sparse=always "$work/$name-$m" "$out/$name-$m.img"; fi
  done
}

wanted=" ${*:3} "
want() { [ "$wanted" = "  " ] || [[ "$wanted" == *" $1 "* ]]; }
want single9 && make_pool single9 9 d1
want single12 && make_pool single12 12 d1
want stripe && make_pool stripe 9 s1 s2
want twoway && make_pool twoway 9 mirror m1 m2
want parity && make_pool parity 9 raidz r1 r2 r3
want double && make_pool double 9 raidz2 r1 r2 r3 r4
want features && make_pool features 9 d1
want folding && make_pool folding 9 d1
want times && make_pool times 9 d1
ls -la "$out"
