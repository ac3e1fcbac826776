# The build tree holds one runtime manifest, beside the runtime it names:
# a second one elsewhere, with no runtime beside it, is the one a user
# looking for it would find first.
#   cmake -DBUILD_DIR=... -DMANIFEST=... -P one_manifest.cmake
file(GLOB_RECURSE found LIST_DIRECTORIES false "${BUILD_DIR}/*korrin_openxr.json")
if(NOT found STREQUAL MANIFEST)
  string(REPLACE ";" "\n  " found "${found}")
  message(FATAL_ERROR "manifests in ${BUILD_DIR}:\n  ${found}\nwant only ${MANIFEST}")
endif()
message(STATUS "one manifest: ${MANIFEST}")
