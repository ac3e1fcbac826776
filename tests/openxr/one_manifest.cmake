# The build tree holds one runtime manifest, beside the runtime it names:
# a second one elsewhere, with no runtime beside it, is the one a user
# looking for it would find first.
# What install_and_consume installs into its own folder (INSTALLED) is a
# release's copy, beside its own runtime, and may be there or not as the two
# tests' order falls.
#   cmake -DBUILD_DIR=... -DMANIFEST=... -DINSTALLED=... -P one_manifest.cmake
file(GLOB_RECURSE all LIST_DIRECTORIES false "${BUILD_DIR}/*korrin_openxr.json")
set(found "")
foreach(file IN LISTS all)
  string(FIND "${file}" "${INSTALLED}/" at)
  if(NOT at EQUAL 0)
    list(APPEND found "${file}")
  endif()
endforeach()
if(NOT found STREQUAL MANIFEST)
  string(REPLACE ";" "\n  " found "${found}")
  message(FATAL_ERROR "manifests in ${BUILD_DIR}:\n  ${found}\nwant only ${MANIFEST}")
endif()
message(STATUS "one manifest: ${MANIFEST}")
