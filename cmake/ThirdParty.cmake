# krn_third_party: the header-only libraries from the system that the tools
# and the OpenXR runtime use: nlohmann/json, CLI11 and Boost (Asio, Beast).
add_library(krn_third_party INTERFACE)
if(CMAKE_CROSSCOMPILING)
  # Exposed one folder at a time: the cross compiler must not see the rest
  # of /usr/include, which holds the build machine's own C library headers.
  set(KRN_THIRD_PARTY_INCLUDE ${CMAKE_BINARY_DIR}/third_party_include)
  file(MAKE_DIRECTORY ${KRN_THIRD_PARTY_INCLUDE})
  foreach(dir nlohmann CLI boost)
    if(NOT EXISTS /usr/include/${dir})
      message(FATAL_ERROR "/usr/include/${dir} is missing: install nlohmann-json3-dev, libcli11-dev and libboost-dev")
    endif()
    file(CREATE_LINK /usr/include/${dir} ${KRN_THIRD_PARTY_INCLUDE}/${dir} SYMBOLIC)
  endforeach()
  target_include_directories(krn_third_party SYSTEM INTERFACE ${KRN_THIRD_PARTY_INCLUDE})
else()
  find_package(nlohmann_json 3 CONFIG REQUIRED)
  find_package(CLI11 CONFIG REQUIRED)
  find_package(Boost CONFIG REQUIRED)
  target_link_libraries(krn_third_party INTERFACE nlohmann_json::nlohmann_json CLI11::CLI11 Boost::headers)
endif()
