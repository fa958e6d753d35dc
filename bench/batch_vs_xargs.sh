#!/usr/bin/env bash
# dehaze-batch against its alternatives on a folder of photographs, in one
# run: `dehaze` once per file under `xargs -P JOBS` (each in a working
# directory of its own), dehaze-batch writing BMP and JPEG, and
# RawTherapee's command-line batch with its haze removal (when
# rawtherapee-cli is installed). The cases are interleaved over ROUNDS
# rounds, in a rotating order; the table gives each case's median.
#   bench/batch_vs_xargs.sh [BUILD_DIR]
# Environment: DATA (default ../shared/data/hazy), JOBS (default: the
# cores), ROUNDS (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."

build="$(cd "${1:-build}" && pwd)"
data="$(cd "${DATA:-../shared/data/hazy}" && pwd)"
jobs="${JOBS:-$(nproc)}"
rounds="${ROUNDS:-5}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

files=()
for file in "$data"/*; do [ -f "$file" ] && files+=("$file"); done

# Haze removal on top of RawTherapee's defaults for non-raw files; the rest
# of its pipeline stays as a JPEG would get it.
cat >"$work/haze.pp3" <<'PP3'
[Version]
AppVersion=5.9
Version=349

[Dehaze]
Enabled=true
Strength=50
ShowDepthMap=false
Depth=25
PP3

run_xargs() {
  mkdir -p "$work/xargs"
  printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P "$jobs" \
    sh -c 'dir="$(mktemp -d -p "$1")" && cd "$dir" && exec "$2" "$3" </dev/null >/dev/null' \
    sh "$work/xargs" "$build/dehaze"
}
run_batch_bmp() { "$build/dehaze-batch" --quiet -j "$jobs" -f bmp -o "$work/bmp" "$data"; }
run_batch_jpg() { "$build/dehaze-batch" --quiet -j "$jobs" -f jpg -q 92 -o "$work/jpg" "$data"; }
# Its own settings folder, which lets it take PNG and TIFF files too.
mkdir -p "$work/rt-settings"
cat >"$work/rt-settings/options" <<'OPTIONS'
[File Browser]
ParseExtensions=jpg;jpeg;png;tif;tiff;
ParseExtensionsEnabled=1;1;1;1;1;
OPTIONS
run_rawtherapee() {
  RT_SETTINGS="$work/rt-settings" RT_CACHE="$work/rt-cache" \
    rawtherapee-cli -q -o "$work/rt" -p "$work/haze.pp3" -j92 -Y -c "${files[@]}" >/dev/null 2>&1
}

# How many results a case left: one per input, or the run does not count.
results_of() {
  case "$1" in
    xargs) find "$work/xargs" -name res.bmp | wc -l ;;
    batch_bmp) find "$work/bmp" -type f | wc -l ;;
    batch_jpg) find "$work/jpg" -type f | wc -l ;;
    rawtherapee) find "$work/rt" -type f | wc -l ;;
  esac
}

cases=(xargs batch_bmp batch_jpg)
if command -v rawtherapee-cli >/dev/null; then
  mkdir -p "$work/rt"
  cases+=(rawtherapee)
fi

now() { date +%s.%N; }
declare -A times
for ((round = 0; round < rounds; ++round)); do
  for ((k = 0; k < ${#cases[@]}; ++k)); do
    name="${cases[(k + round) % ${#cases[@]}]}"
    rm -rf "$work/xargs" "$work/bmp" "$work/jpg" "$work/rt"/*
    start="$(now)"
    "run_$name"
    end="$(now)"
    if [ "$(results_of "$name")" -ne "${#files[@]}" ]; then
      echo "batch_vs_xargs: $name wrote $(results_of "$name") results for ${#files[@]} files" >&2
      exit 1
    fi
    times[$name]+="$(echo "$end - $start" | bc) "
  done
done

median() { tr ' ' '\n' | grep . | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
declare -A medians
for name in "${cases[@]}"; do medians[$name]="$(echo "${times[$name]}" | median)"; done

echo "${#files[@]} files from $data, $jobs jobs, $rounds rounds, $(nproc) cores"
echo
echo "| case | median s | runs (s) |"
echo "| --- | ---: | --- |"
for name in "${cases[@]}"; do
  printf '| %s | %.3f | %s|\n' "$name" "${medians[$name]}" "${times[$name]}"
done
echo
ratio() { echo "scale=3; $1 / $2" | bc; }
echo "batch_bmp / xargs = $(ratio "${medians[batch_bmp]}" "${medians[xargs]}") (goal <= 0.5)"
if [ -n "${medians[rawtherapee]:-}" ]; then
  echo "batch_jpg / rawtherapee = $(ratio "${medians[batch_jpg]}" "${medians[rawtherapee]}") (goal <= 0.25)"
fi
