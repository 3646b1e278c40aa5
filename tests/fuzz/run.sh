#!/bin/sh
# Builds the fuzz targets with clang in build/fuzz and replays their seed corpus (seconds), or,
# with --minutes N, fuzzes each target for N minutes.
#
#   tests/fuzz/run.sh                      replay corpus/<target>/ through every target
#   tests/fuzz/run.sh --minutes 10         fuzz each target for 10 minutes
#   tests/fuzz/run.sh --minutes 60 json    fuzz only fuzz_json for an hour
#
# New inputs found while fuzzing go to build/fuzz/found/<target>/; crashes, leaks and slow inputs
# to build/fuzz/artifacts/. The seed corpus in the repository is only read.
set -eu

root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build/fuzz"
minutes=""
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes="$2"; shift 2 ;;
    --minutes=*) minutes="${1#--minutes=}"; shift ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    *) only="$1"; shift ;;
  esac
done

if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZRS_FUZZ=ON -DBUILD_TESTING=ON
fi
ninja -C "$build" -j2 fuzz_targets

if [ -z "$minutes" ]; then
  exec ctest --test-dir "$build" -L fuzz --output-on-failure
fi

seconds=$((minutes * 60))
status=0
for stem in log_reader json web_path date_time request; do
  if [ -n "$only" ] && [ "$only" != "$stem" ]; then continue; fi
  mkdir -p "$build/found/$stem" "$build/artifacts/$stem"
  echo "== fuzz_$stem for $minutes min"
  "$build/tests/fuzz/fuzz_$stem" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=4096 -print_final_stats=1 -artifact_prefix="$build/artifacts/$stem/" \
    "$build/found/$stem" "$root/tests/fuzz/corpus/$stem" || status=1
done
exit $status
