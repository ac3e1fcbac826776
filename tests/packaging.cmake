# Checks of what we ship: the DLL's import and export tables, and a host
# project that finds the installed package.
if(WIN32)
  find_program(KRN_OBJDUMP NAMES x86_64-w64-mingw32-objdump REQUIRED)
  add_test(NAME dll_imports_and_exports
    COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${KRN_OBJDUMP} -DDLL=$<TARGET_FILE:Korrin_Simulator>
            -DDEF=${PROJECT_SOURCE_DIR}/src/Korrin_Simulator.def -DVERSION=${PROJECT_VERSION}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/packaging/check_dll.cmake)
  # The OpenXR runtime's DLL too: what it needs beyond Windows (Vulkan's
  # loader, for one) it loads at run time.
  if(TARGET korrin_openxr)
    add_test(NAME openxr_dll_imports
      COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${KRN_OBJDUMP} -DDLL=$<TARGET_FILE:korrin_openxr>
              -P ${CMAKE_CURRENT_SOURCE_DIR}/packaging/check_dll.cmake)
  endif()
endif()

add_test(NAME install_and_consume
  COMMAND ${CMAKE_COMMAND}
    -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DBINARY_DIR=${PROJECT_BINARY_DIR}
    -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/consumer
    -DTOOLCHAIN=${CMAKE_TOOLCHAIN_FILE} -DGENERATOR=${CMAKE_GENERATOR}
    -DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR} -DSANITIZE=${KRN_SANITIZE}
    -P ${CMAKE_CURRENT_SOURCE_DIR}/packaging/consume.cmake)
set_tests_properties(install_and_consume PROPERTIES TIMEOUT 300)

# The documents' examples use the simulator's ids for the trigger and the
# thumbstick.
add_test(NAME docs_use_the_simulators_input_ids
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -P ${CMAKE_CURRENT_SOURCE_DIR}/packaging/input_ids_in_docs.cmake)
