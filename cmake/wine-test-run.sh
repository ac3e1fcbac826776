#!/bin/sh
# The tests' way to run a Windows program (CMAKE_CROSSCOMPILING_EMULATOR):
# wine-run.sh, and once more when Wine itself failed to start the process.
# When many processes start at once Wine now and then fails one (about one
# start in a few thousand here) before anything of the program has run: a
# system DLL fails to initialise (status 0xC0000142: exit code 66), or the
# loader ends silently with exit code 1. No program of ours exits with 66,
# nor starts and ends under Wine in under 25 ms (a start alone takes 60 ms
# or more). Each retry is written to $KRN_WINE_RETRY_LOG when set
# (scripts/test.sh prints it), never to the program's output, which tests
# match.
#
# The program runs as a child of this script, which dies of a signal sent
# to it: a test that stops a program by a signal runs wine-run.sh itself,
# which becomes the program.
run=$(dirname "$0")/wine-run.sh
now_ms() { echo $(($(date +%s%N) / 1000000)); }

started=$(now_ms)
"$run" "$@"
status=$?
elapsed=$(($(now_ms) - started))
if [ "$status" -eq 66 ] || { [ "$status" -eq 1 ] && [ "$elapsed" -lt 25 ]; }; then
    if [ -n "${KRN_WINE_RETRY_LOG:-}" ]; then
        echo "Wine did not start '$*' (status $status after $elapsed ms): started again" >>"$KRN_WINE_RETRY_LOG"
    fi
    exec "$run" "$@"
fi
exit "$status"
