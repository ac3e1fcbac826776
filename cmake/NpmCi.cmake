# krn_npm_ci(NAME SOURCE_DIR OUT_VAR)
# Installs the npm packages that SOURCE_DIR's package-lock.json pins into
# npm/NAME/node_modules of the build folder, at configure time, and sets
# OUT_VAR to that node_modules folder. The checkout never receives a
# node_modules: each build folder holds what it was configured with, and a
# clean clone stays clean. Installed again whenever package.json or the lock
# file differs from the copy the install was made from.
function(krn_npm_ci name source_dir out_var)
  set(dest ${CMAKE_BINARY_DIR}/npm/${name})
  set(files package.json package-lock.json)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${source_dir}/package.json ${source_dir}/package-lock.json)

  set(current TRUE)
  if(NOT EXISTS ${dest}/node_modules/.package-lock.json)
    set(current FALSE)
  endif()
  foreach(file IN LISTS files)
    if(NOT EXISTS ${dest}/${file})
      set(current FALSE)
      continue()
    endif()
    file(SHA256 ${source_dir}/${file} wanted)
    file(SHA256 ${dest}/${file} installed)
    if(NOT wanted STREQUAL installed)
      set(current FALSE)
    endif()
  endforeach()

  if(NOT current)
    find_program(KRN_NPM npm)
    if(NOT KRN_NPM)
      message(FATAL_ERROR "${source_dir} needs its npm packages: install npm (scripts/install-deps.sh)")
    endif()
    file(REMOVE_RECURSE ${dest})
    file(MAKE_DIRECTORY ${dest})
    foreach(file IN LISTS files)
      file(COPY_FILE ${source_dir}/${file} ${dest}/${file})
    endforeach()
    message(STATUS "npm ci for ${name} in ${dest}")
    execute_process(COMMAND ${KRN_NPM} ci --no-audit --no-fund --loglevel=error
      WORKING_DIRECTORY ${dest} RESULT_VARIABLE npm_result)
    if(NOT npm_result EQUAL 0)
      # Half an install must not pass for a whole one next time.
      file(REMOVE ${dest}/package-lock.json)
      message(FATAL_ERROR "npm ci for ${name} (from ${source_dir}) failed")
    endif()
  endif()
  set(${out_var} ${dest}/node_modules PARENT_SCOPE)
endfunction()
