# Sourced by scripts/test.sh and scripts/run.sh, which configure the same
# build folders (build/<preset>): the cache options they both give, so that
# whichever runs first, the other finds the folder as it would make it and
# rebuilds nothing.
#
# Line tables only (-g1): that halves the time to compile the tools' and
# tests' template-heavy code, and every backtrace and sanitizer report still
# names its file and line. The releases (scripts/package.sh) are built in
# trees of their own with full debug information.
krn_build_flags=(
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
)
