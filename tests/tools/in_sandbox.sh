#!/bin/sh
# in_sandbox.sh SANDBOX TEST-PROGRAM [ARG...]: runs a GoogleTest program
# of the *_sandbox kind inside the sandbox. Only the listing of its tests
# (--gtest_list_tests alone, which CTest asks for as it starts) runs
# directly: it runs no test, and so CTest can name every test, and run all
# the others, where the sandbox cannot start.
set -eu
sandbox="$1"
shift
if [ "$#" -eq 2 ] && [ "$2" = --gtest_list_tests ]; then
    exec "$1" --gtest_list_tests
fi
exec "$sandbox" "$@"
