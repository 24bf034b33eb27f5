#!/usr/bin/env bash
# Resident memory of the program at rest beside its floor: a blank window (bench/window/blank_window.cpp,
# one GTK window with one WebKit view on about:blank) and the program, each started on a display
# of its own under Xvfb with an empty data folder (no servers), read from /proc/PID/status after
# 20 s: the program's process, its WebKit web and network processes, and the proxy guard
# (q58-proxy-guard beside the program with `--proxy-watchdog=`, started as a connection starts
# it). Prints VmRSS of each process and the ratios to the blank window's; the figures in
# bench/README.md come from here.
#
#   bench/window_memory.sh build-release/desktop/tarvel_vpn [seconds]
#
# Use an optimised build: a sanitised one measures the sanitiser.
set -euo pipefail
program=$(readlink -f "${1:?usage: window_memory.sh path/to/tarvel_vpn [seconds]}")
guard_program=$(dirname "$program")/q58-proxy-guard
rest=${2:-20}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pids=()   # ours to wait for: the xvfb-runs and the guard
procs=()  # the windows' processes, ended first so that nothing outlives its display
cleanup() {
  for pid in "${procs[@]}" "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck disable=SC2046
c++ -O2 -o "$work/blank_window" "$here/window/blank_window.cpp" $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)

# VmRSS of a process, in kB; 0 when it is gone.
rss_kb() { awk '/^VmRSS:/ { print $2; found = 1 } END { if (!found) print 0 }' "/proc/$1/status" 2>/dev/null || echo 0; }
# The first descendant of $1 whose name starts with $2 (names are cut to 15 characters).
descendant() {
  local root=$1 prefix=$2 queue=("$1") pid child
  while [ ${#queue[@]} -gt 0 ]; do
    pid=${queue[0]}
    queue=("${queue[@]:1}")
    for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do
      if [[ "$(cat /proc/"$child"/comm 2>/dev/null)" == "$prefix"* ]]; then
        echo "$child"
        return
      fi
      queue+=("$child")
    done
  done
  [ "$root" ] && echo ""
}

# Everything a start writes stays in the work folder: its data, the machine's stand-ins, the
# single-instance socket, the desktop entry and icons.
env_of() {
  local name=$1
  shift
  env APPDATA="$work/$name/appdata" Q58_PLATFORM_ROOT="$work/$name/platform" XDG_RUNTIME_DIR="$work/$name/runtime" \
    XDG_DATA_HOME="$work/$name/data" XDG_CONFIG_HOME="$work/$name/config" "$@"
}
# One X server each, so neither shares the other's display state. Sets `started` to the pid of
# the xvfb-run that holds the window.
start_on_display() {
  local name=$1
  shift
  mkdir -p "$work/$name/appdata" "$work/$name/platform" "$work/$name/runtime" "$work/$name/data" "$work/$name/config"
  chmod 700 "$work/$name/runtime"
  env_of "$name" NO_AT_BRIDGE=1 GDK_BACKEND=x11 GSETTINGS_BACKEND=memory \
    xvfb-run -a -s "-screen 0 1920x1080x24" "$@" </dev/null >"$work/$name.log" 2>&1 &
  started=$!
  pids+=("$started")
}
start_on_display blank "$work/blank_window"
blank_root=$started
start_on_display program "$program"
program_root=$started
# The process itself: the first descendant of xvfb-run running its file.
process_of() {
  local name=$1 root=$2
  descendant "$root" "$name"
}
sleep 3
blank=$(process_of blank_window "$blank_root")
main=$(process_of tarvel_vpn "$program_root")
[ -n "$blank" ] && [ -n "$main" ] || { echo "a window did not start; logs:" >&2; cat "$work"/*.log >&2; exit 1; }
procs+=("$main" "$blank")
# The guard watches the program as a connection's guard does.
env_of program "$guard_program" --proxy-watchdog="$main" &
pids+=("$!")
sleep "$rest"
# The guard, or, where the function ran in a shell of its own, the program below that shell.
guard=${pids[-1]}
[[ "$(cat /proc/"$guard"/comm 2>/dev/null)" == q58-proxy-guard ]] || guard=$(descendant "$guard" q58-proxy-guard)

row() {
  local name=$1 ours=$2 floor=$3
  awk -v n="$name" -v o="$ours" -v f="$floor" 'BEGIN {
    if (f > 0) printf "%-16s %8.1f MB %8.1f MB %6.2fx\n", n, o / 1024, f / 1024, o / f
    else printf "%-16s %8.1f MB %11s %7s\n", n, o / 1024, "-", "-" }'
}
printf "%-16s %11s %11s %7s\n" "process" "program" "blank" "ratio"
row "main process" "$(rss_kb "$main")" "$(rss_kb "$blank")"
row "web process" "$(rss_kb "$(descendant "$main" WebKitWebProces)")" "$(rss_kb "$(descendant "$blank" WebKitWebProces)")"
row "network process" "$(rss_kb "$(descendant "$main" WebKitNetworkPr)")" \
  "$(rss_kb "$(descendant "$blank" WebKitNetworkPr)")"
row "proxy guard" "$(rss_kb "$guard")" 0

# A second start hands its arguments to the running program and ends; beside it the cheapest
# start of the same file. Medians of nine, in ms.
median_ms() {
  local i
  for i in 1 2 3 4 5 6 7 8 9; do
    local start end
    start=$(date +%s%N)
    env_of program timeout 10 "$@" >/dev/null 2>&1 || true
    end=$(date +%s%N)
    echo $(((end - start) / 1000000))
  done | sort -n | sed -n 5p
}
version_ms=$(median_ms "$program" --version)
second_ms=$(median_ms "$program" "q58vpn://nothing")
echo "second start (hand-over of a link) ${second_ms} ms; --version ${version_ms} ms"
