# Shared by the e2e scripts of the serial time-code clocks, sourced after
# quord_e2e.sh: the association of a clock address and one of its peer
# variables, read with quorquery.
query="$QUOR_BUILD/quorquery/quorquery"
# clock_var ADDRESS NAME: the value of peer variable NAME of the clock
# at ADDRESS (127.127.t.u), empty when there is none.
clock_var() {
    for _cv_id in $("$query" -n -c associations 127.0.0.1 | awk '$2 ~ /^[0-9]+$/ { print $2 }'); do
        case "$("$query" -n -c "readvar $_cv_id srcadr" 127.0.0.1)" in
        *"srcadr=$1"*)
            "$query" -n -c "readvar $_cv_id $2" 127.0.0.1 | tr -d '\n' | sed "s/^.*$2=//; s/,.*$//"
            return 0
            ;;
        esac
    done
}
