# Shared by the e2e scripts of the serial time-code clocks, sourced after
# quord_e2e.sh: a clock's peer and clock variables, read with quorquery.
query="$QUOR_BUILD/quorquery/quorquery"
# clock_assoc ADDRESS: the association id of the clock at ADDRESS
# (127.127.t.u), empty when there is none.
clock_assoc() {
    for _ca_id in $("$query" -n -c associations 127.0.0.1 | awk '$2 ~ /^[0-9]+$/ { print $2 }'); do
        case "$("$query" -n -c "readvar $_ca_id srcadr" 127.0.0.1)" in
        *"srcadr=$1"*) echo "$_ca_id" && return 0 ;;
        esac
    done
}
# clock_var ADDRESS NAME: the value of peer variable NAME of the clock.
clock_var() {
    _cv_id=$(clock_assoc "$1")
    [ -n "$_cv_id" ] || return 0
    "$query" -n -c "readvar $_cv_id $2" 127.0.0.1 | tr -d '\n' | sed "s/^.*$2=//; s/,.*$//"
}
# clock_vars ADDRESS: the clock variables of the clock, on one line.
clock_vars() {
    _cv_id=$(clock_assoc "$1")
    [ -n "$_cv_id" ] || return 0
    "$query" -n -c "clockvar $_cv_id" 127.0.0.1 | tr -d '\n'
}
