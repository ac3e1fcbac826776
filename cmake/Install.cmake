# Install layout: include/, lib/ (import libraries, or the shared object on
# Linux), bin/ (the DLL and the tools), and a CMake package so that a host
# project can find_package(Korrin_Simulator CONFIG).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS Korrin_Simulator EXPORT Korrin_SimulatorTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/Korrin_Simulator.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(WIN32)
  install(FILES $<TARGET_FILE_DIR:Korrin_Simulator>/Korrin_Simulator.lib src/Korrin_Simulator.def
    DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

set(KRN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Korrin_Simulator)
install(EXPORT Korrin_SimulatorTargets NAMESPACE Korrin_Simulator:: DESTINATION ${KRN_CMAKE_DIR})
configure_package_config_file(cmake/Korrin_SimulatorConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/Korrin_SimulatorConfig.cmake INSTALL_DESTINATION ${KRN_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/Korrin_SimulatorConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/Korrin_SimulatorConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/Korrin_SimulatorConfigVersion.cmake DESTINATION ${KRN_CMAKE_DIR})
