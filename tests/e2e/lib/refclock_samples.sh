# The samples a clock gave the daemon, for reference-clock e2e scripts,
# sourced after refclock_e2e.sh:
#     . "$(dirname "$0")/lib/refclock_samples.sh"

# peerstats_conf: the peerstats file in $work/stats/ too (after clock_conf).
peerstats_conf() {
    {
        echo "statistics peerstats"
        echo "filegen peerstats file peerstats type none enable"
    } >>"$work/quord.conf"
}
# offsets ADDRESS: the offsets (seconds) of the clock's samples in peerstats.
offsets() { awk -v a="$1" '$3 == a { print $5 }' "$work/stats/peerstats" 2>/dev/null; }
# samples_within ADDRESS N SECONDS: at least N samples, each within SECONDS of 0.
samples_within() {
    offsets "$1" | awk -v n="$2" -v s="$3" '
        { c++; if ($1 > s || $1 < -s) bad = 1 }
        END { exit !(c >= n && !bad) }'
}
