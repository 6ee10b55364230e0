# shellcheck shell=bash
# The figures that the proxy benchmarks take with curl, sourced after
# bench_processes.sh: each measure fetches from the origin there (URL_BIG of
# BIG_BYTES, URL_SMALL) through the candidate whose curl arguments end the call
# (-x URL, --socks5-hostname HOST:PORT; none for the direct path). Then the
# samples of the rounds, their medians (RESULT[CANDIDATE,FIGURE]) and ratios.
# Knobs read: SEQ_N, and CONC and CONC_N for the concurrent figure.

bulk() {  # UNIT (MB/s, MiB/s or Mbit/s), then curl's arguments: the rate of one download, or NA
  local unit=$1 line code size speed
  shift
  local -A bytes_per_unit=([MB/s]=1e6 [MiB/s]=1048576 [Mbit/s]=125000)
  line=$(curl -s -o /dev/null -w '%{http_code} %{size_download} %{speed_download}' "$@" "$URL_BIG") || true
  read -r code size speed <<<"$line"
  if [[ $code == 200 && $size == "$BIG_BYTES" ]]; then
    awk -v s="$speed" -v u="${bytes_per_unit[$unit]}" 'BEGIN {printf "%.1f", s / u}'
  else
    say "a bulk download failed ($*): $line"
    echo NA
  fi
}
sequential() {  # "p50 mean" ms of SEQ_N requests, one after the other, each on a new connection
  curl -s -H 'Connection: close' -o /dev/null -w '%{http_code} %{time_total}\n' "$@" "$URL_SMALL?n=[1-$SEQ_N]" |
    awk '$1 == 200 {print $2 * 1000}' >"$WORK/sequential.ms"
  echo "$(median <"$WORK/sequential.ms") $(awk '{t += $1} END {print NR ? t / NR : "NA"}' "$WORK/sequential.ms")"
}
kept_alive() {  # p50 ms of SEQ_N requests on one connection, after the one that opened it
  curl -s -o /dev/null -w '%{http_code} %{time_total}\n' "$@" "$URL_SMALL?n=[0-$SEQ_N]" |
    awk 'NR > 1 && $1 == 200 {print $2 * 1000}' | median
}
concurrent() {  # requests per second, CONC_N requests CONC at a time, each on a new connection
  local started ended ok
  started=$(date +%s%N)
  ok=$(curl -s --parallel --parallel-immediate --parallel-max "$CONC" -H 'Connection: close' -o /dev/null \
    -w '%{http_code}\n' "$@" "$URL_SMALL?n=[1-$CONC_N]" 2>/dev/null | grep -c '^200$' || true)
  ended=$(date +%s%N)
  ((ok == CONC_N)) || say "only $ok of $CONC_N concurrent requests got a 200 ($*)"
  awk -v n="$ok" -v ns=$((ended - started)) 'BEGIN {printf "%.0f", n / (ns / 1e9)}'
}

# ---- the rounds: every sample of a figure, then each figure's median
declare -A SAMPLES RESULT
add() { SAMPLES[$1,$2]+="$3 "; }  # CANDIDATE FIGURE VALUE
take_medians() {
  local key
  for key in "${!SAMPLES[@]}"; do
    RESULT[$key]=$(tr ' ' '\n' <<<"${SAMPLES[$key]}" | grep -v -e '^$' -e NA | median)
  done
}
# Beside a median, on a shared machine, the spread of its rounds tells a change from the noise.
spread() {  # CANDIDATE FIGURE: "lowest-highest" of its samples
  tr ' ' '\n' <<<"${SAMPLES[$1,$2]}" | grep -v -e '^$' -e NA | sort -g |
    awk 'NR == 1 {low = $1} {high = $1} END {printf "%s-%s", low, high}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (a == "NA" || b == "NA" || b == 0) print "NA"; else printf "%.2f", a / b}'; }
