#!/usr/bin/env bash
# Peak memory of `q58-core subscription` importing 10,000 servers: the base64 link list of
# BM_Base64Body10kLines (bench/subscription_bench.cpp), read from a file on standard input.
# Prints the median maximum resident set size of five runs on that body and on an empty input,
# and their difference per server (the figure in bench/README.md).
#
#   bench/subscription_memory.sh build-rel/tools/q58-core
set -euo pipefail

tool=${1:?usage: subscription_memory.sh path/to/q58-core}
servers=10000
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

awk -v n="$servers" 'BEGIN {
  for (i = 0; i < n; i++) {
    host = sprintf("198.51.%d.%d", int(i / 250), i % 250 + 1)
    if (i % 2 == 0)
      printf "vless://8f0c5e8e-3b7a-4c1e-9d2a-%012d@%s:443?security=reality&pbk=SbVKOEMjK0sIlbwg4akyBg5mL5KZwwB-ed4eEE7YnRc&sni=www.example.com&fp=chrome&type=tcp&flow=xtls-rprx-vision#%%F0%%9F%%87%%A9%%F0%%9F%%87%%AA%%20Germany%%20%d\r\n", i, host, i
    else
      printf "trojan://secret%d@%s:443?type=ws&path=%%2Fws&host=cdn.example.com#Node%%20%d%%20%%7C%%20x1.5\r\n", i, host, i
  }
}' | base64 -w0 >"$work/body"
: >"$work/empty"

# Median of five runs' maximum resident set size, in kB.
peak_kb() {
  for _ in 1 2 3 4 5; do
    /usr/bin/time -f %M "$tool" subscription <"$1" 2>&1 >/dev/null | tail -n1
  done | sort -n | sed -n 3p
}

body_kb=$(peak_kb "$work/body")
empty_kb=$(peak_kb "$work/empty")
echo "body $(wc -c <"$work/body") bytes; peak ${body_kb} kB, empty input ${empty_kb} kB"
# kB as /usr/bin/time counts them (1024 bytes), and in bytes.
awk -v b="$body_kb" -v e="$empty_kb" -v n="$servers" \
  'BEGIN { printf "%.2f kB (%d bytes) a server at peak\n", (b - e) / n, (b - e) * 1024 / n }'
