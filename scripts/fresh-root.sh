#!/usr/bin/env bash
# Runs a command on a minimal Debian 12 made for this run alone: a root made
# by `debootstrap --variant=minbase bookworm` in a new temporary folder, with
# a clean clone of this checkout (its committed HEAD, not the work tree) at
# /src/readerd, the command's working folder. Nothing installed on this
# machine is seen in there, so it shows what a new user's fresh machine
# needs; CI (.ci/run) runs the README's two commands this way.
#   scripts/fresh-root.sh [--results DIR] COMMAND [ARG...]
#                                  e.g. scripts/fresh-root.sh bash
# --results DIR: a folder of this machine that the command sees as /results
# (and as $READERD_RESULTS), where the runs' result files outlive the root
# (scripts/results.py); debootstrap's own goes there first.
# The root gets /proc, /sys, /dev, its own tmpfs /tmp, /run and /dev/shm, a
# copy of this machine's /etc/resolv.conf (for apt-get) and the /etc/hosts
# that an installed machine has (debootstrap leaves that to the installer),
# and dpkg unpacks without syncing each file (force-unsafe-io).
# It is a mount and PID namespace of its own, entered with pivot_root: the
# namespaces' own roots are then the fresh root, as on a machine, so the
# device sandbox inside behaves as it does anywhere. When the command ends
# (or this script is stopped or fails), every process and mount in there
# goes with the namespaces, and then the folder is removed.
# The Debian mirror is the one this machine's apt sources name for bookworm,
# else debootstrap's default. The command runs as root with a clean
# environment (HOME, PATH, LANG, TERM, CI and READERD_RESULTS); the exit
# status is its own.
# Needs root and git; debootstrap is installed with apt-get when missing.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
self="$src/scripts/fresh-root.sh"
prog=fresh-root.sh
case "${1:-}" in
  -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
esac

say() { echo "==== $*"; }
fail() { echo "$prog: $*" >&2; exit 1; }

# The first bookworm "main" source of this machine's apt sources, one-line
# or deb822 style; nothing when there is none (debootstrap then uses its
# default mirror).
host_mirror() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -r "$f" ] || continue
    awk '$1 == "deb" {
           i = 2
           if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
           if ($(i + 1) != "bookworm") next
           for (j = i + 2; j <= NF; j++) if ($j == "main") { print $i; exit }
         }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
         {
           types = uris = suites = comps = enabled = ""
           for (i = 1; i <= NF; i++) {
             if ($i ~ /^[ \t]*#/ || $i !~ /:/) continue
             key = tolower($i); sub(/:.*/, "", key)
             value = $i; sub(/^[^:]*:[ \t]*/, "", value)
             if (key == "types") types = " " value " "
             else if (key == "uris") uris = value
             else if (key == "suites") suites = " " value " "
             else if (key == "components") comps = " " value " "
             else if (key == "enabled") enabled = tolower(value)
           }
           if (enabled != "no" && types ~ / deb / && suites ~ / bookworm / && comps ~ / main /) {
             split(uris, u, /[ \t]+/); print u[1]; exit
           }
         }' "$f"
  done | grep -E -m1 '^(https?|ftp|file):' || true
}

# --- inside the namespaces (pid 1 of the new PID namespace) --------------------

if [ "${1:-}" = "--inside" ]; then
  work=$2 results=$3
  shift 3
  root=$work/root
  mirror=$(host_mirror)
  shown=${mirror:-the default of debootstrap}
  say "fresh root: debootstrap --variant=minbase bookworm (mirror: $shown)"
  t0=$(date +%s)
  if ! debootstrap --variant=minbase bookworm "$root" ${mirror:+"$mirror"} \
       >"$work/debootstrap.log" 2>&1; then
    tail -n 40 "$work/debootstrap.log" >&2
    fail "debootstrap failed"
  fi
  say "done in $(( $(date +%s) - t0 )) s: debootstrap"
  if [ -n "$results" ]; then
    python3 "$src/scripts/results.py" write "$results" debootstrap passed "$(( $(date +%s) - t0 ))"
  fi

  # The root is thrown away at the end, so dpkg need not sync each file it
  # unpacks to the disk (as in Debian's container images): the install
  # stage's packages go in without a flush per file. The README's commands
  # on a user's machine keep dpkg's own setting.
  echo force-unsafe-io >"$root/etc/dpkg/dpkg.cfg.d/readerd-ci-unsafe-io"

  # The checkout's committed state, as CI sees it; the clone is the root's
  # own (no hard links, no alternates), so nothing in there changes it.
  git -c safe.directory='*' clone -q --no-hardlinks "$src" "$root/src/readerd"
  say "project: $(git -C "$root/src/readerd" log -1 --format='%h %s')"

  # A mount point of its own, so that pivot_root takes it and so that
  # namespaces made inside can set their mounts' propagation.
  mount --bind "$root" "$root"
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/dev/shm"
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/tmp"
  mount -t tmpfs -o mode=755,nosuid,nodev tmpfs "$root/run"
  if [ -n "$results" ]; then
    mkdir -p "$root/results"
    mount --bind "$results" "$root/results"
  fi
  rm -f "$root/etc/resolv.conf"
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' \
    >"$root/etc/hosts"

  cd "$root"
  mkdir .old-root
  pivot_root . .old-root
  cd /
  umount -l /.old-root
  rmdir /.old-root
  exec /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 TERM="${TERM:-dumb}" ${CI:+CI="$CI"} ${results:+READERD_RESULTS=/results} \
    /bin/bash -c 'cd /src/readerd && exec "$@"' bash "$@"
fi

# --- on this machine -----------------------------------------------------------------

results=""
if [ "${1:-}" = "--results" ] && [ "$#" -ge 2 ]; then
  results=$(cd "$2" && pwd)
  shift 2
fi
[ "$#" -gt 0 ] || { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, mounts, namespaces)"
command -v git >/dev/null || fail "needs git (for the clone of this checkout)"
if ! command -v debootstrap >/dev/null; then
  say "installing debootstrap on this machine"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q debootstrap
fi

if [ -n "$(git -C "$src" status --porcelain --untracked-files=no 2>/dev/null)" ]; then
  say "note: the fresh root gets the committed HEAD; this work tree's changes stay out"
fi

work=$(mktemp -d "${TMPDIR:-/var/tmp}/readerd-fresh-root.XXXXXX")
inner=""
cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  # unshare ignores SIGTERM while it waits; killed, it takes the namespaces'
  # first process along (--kill-child), and the kernel then ends every other
  # process in there and drops their mounts.
  if [ -n "$inner" ] && kill -0 "$inner" 2>/dev/null; then
    kill -KILL "$inner" 2>/dev/null || true
    wait "$inner" 2>/dev/null || true
  fi
  # The mounts were made in the namespace only; should one show here after
  # all, the folder stays rather than being removed through it.
  if awk -v w="$work" '$5 == w || index($5, w "/") == 1 { found = 1 } END { exit !found }' \
       /proc/self/mountinfo; then
    echo "$prog: mounts left under $work; not removing it" >&2
    exit 1
  fi
  rm -rf --one-file-system "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# In the background and waited for, so that a signal reaches the traps at
# once; standard input stays the caller's.
unshare --mount --pid --fork --kill-child --propagation private -- \
  bash "$self" --inside "$work" "$results" "$@" <&0 &
inner=$!
set +e
wait "$inner"
status=$?
set -e
inner=""
exit "$status"
