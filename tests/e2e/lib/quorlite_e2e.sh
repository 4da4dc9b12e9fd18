# What the quorlite scripts share, sourced after quord_e2e.sh: one quorlite
# run at a time, each with -K naming a KoD file of this run's own, and
# checks of its output.
#     lite NAME ARG...        quorlite with ARGs and the environment
#                             assignments in $with (none by default), its
#                             output in NAME.out and NAME.err, its exit
#                             status in status
#     has NAME PATTERN        an extended regular expression matches a
#                             line of NAME.out (hasnt: none does)
#     count NAME PATTERN      how many lines of NAME.out it matches
#     $stamp                  the date and time a result line begins with
# shellcheck disable=SC2034 # used by the scripts that source this
lite="$QUOR_BUILD/quorlite/quorlite"
kod="$work/kod"
: >"$kod"
with=
lite() {
    _name=$1
    shift
    status=0
    # shellcheck disable=SC2086 # $with is a list of assignments
    timeout 60 env $with "$lite" -K "$kod" "$@" >"$work/$_name.out" 2>"$work/$_name.err" ||
        status=$?
}
has() { grep -Eq -- "$2" "$work/$1.out" || fail "$1: no line matching $2"; }
hasnt() { ! grep -Eq -- "$2" "$work/$1.out" || fail "$1: a line matching $2"; }
count() { grep -Ec -- "$2" "$work/$1.out" || true; }
stamp='[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}'
