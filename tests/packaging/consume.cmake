# Installs the build into a scratch prefix, then configures, builds and runs a
# tiny host project (tests/packaging/host, without a session) that finds it
# with find_package(Korrin_Simulator CONFIG).
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BINARY_DIR} --prefix ${prefix} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed")
endif()
set(args -S ${SOURCE_DIR}/tests/packaging/host -B ${WORK_DIR}/build -G ${GENERATOR}
  -DCMAKE_PREFIX_PATH=${prefix})
if(TOOLCHAIN)
  list(APPEND args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
if(SANITIZE)
  # A library built with sanitizers needs their runtime linked into the
  # program that loads it, and loaded first.
  list(APPEND args -DCMAKE_C_FLAGS=-fsanitize=${SANITIZE} -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=${SANITIZE})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} ${args} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "host configure failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "host build failed")
endif()
if(TOOLCHAIN)
  # The host's build copied the DLL beside it ($<TARGET_RUNTIME_DLLS>).
  execute_process(COMMAND ${EMULATOR} ${WORK_DIR}/build/host.exe RESULT_VARIABLE rc OUTPUT_VARIABLE out)
else()
  execute_process(COMMAND ${WORK_DIR}/build/host RESULT_VARIABLE rc OUTPUT_VARIABLE out)
endif()
message(STATUS "host said: ${out}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "host failed: ${rc}")
endif()
