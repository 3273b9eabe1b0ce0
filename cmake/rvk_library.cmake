# The installable library `rvk` (the whole codec behind the C interface of
# include/rvk/rvk.h), the install rules of the programs and the library, and
# the CMake and pkg-config package files. Included from the top CMakeLists.txt
# after the source lists and the programs are defined.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

option(BUILD_SHARED_LIBS "Build rvk as a shared library (librvk.so.MAJOR) instead of a static one" OFF)

# Compiled from the source lists themselves rather than from the internal
# libraries, so that a shared build gets position-independent, hidden code.
add_library(rvk ${COMMON_SOURCES} ${ENCODER_SOURCES} ${DECODER_SOURCES} ${CMAKE_SOURCE_DIR}/api/rvk_api.cpp)
add_library(rvk::rvk ALIAS rvk)
target_include_directories(rvk
  PUBLIC $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
  PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(rvk PRIVATE Threads::Threads)
target_compile_definitions(rvk PRIVATE RVK_LIBRARY_VERSION="${PROJECT_VERSION}")
# Only the functions marked RVK_API are exported; the C++ inside stays private.
# Position-independent even when static: the Python module and the image
# viewers' loader are shared objects that link it.
set_target_properties(rvk PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
if(BUILD_SHARED_LIBS AND NOT RVK_SANITIZE)
  target_link_options(rvk PRIVATE LINKER:--no-undefined)
endif()
if(BUILD_SHARED_LIBS)
  # Hidden visibility cannot reach the standard library's own instantiations (the
  # worker threads bring some); the version script keeps them local too.
  target_link_options(rvk PRIVATE LINKER:--version-script=${CMAKE_SOURCE_DIR}/cmake/rvk.map)
  set_property(TARGET rvk APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/rvk.map)
endif()

# What a C program linking the static library must add for the C++ inside:
# the C++ compiler's own runtime libraries minus those every C link has anyway.
set(RVK_CXX_RUNTIME_LIBS)
foreach(lib IN LISTS CMAKE_CXX_IMPLICIT_LINK_LIBRARIES)
  if(NOT lib MATCHES "^(c|gcc|gcc_s|gcc_eh)$" AND NOT lib IN_LIST RVK_CXX_RUNTIME_LIBS)
    list(APPEND RVK_CXX_RUNTIME_LIBS ${lib})
  endif()
endforeach()
set(RVK_CXX_RUNTIME_FLAGS)
foreach(lib IN LISTS RVK_CXX_RUNTIME_LIBS)
  if(IS_ABSOLUTE "${lib}")
    string(APPEND RVK_CXX_RUNTIME_FLAGS " ${lib}")
  else()
    string(APPEND RVK_CXX_RUNTIME_FLAGS " -l${lib}")
  endif()
endforeach()
string(STRIP "${RVK_CXX_RUNTIME_FLAGS}" RVK_CXX_RUNTIME_FLAGS)

install(TARGETS encoder decoder RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS rvk EXPORT rvkTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/rvk/rvk.h ${CMAKE_SOURCE_DIR}/include/rvk/rvk.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/rvk)
foreach(page encoder.1 decoder.1)
  if(EXISTS ${CMAKE_SOURCE_DIR}/tools/${page})
    install(FILES ${CMAKE_SOURCE_DIR}/tools/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()

# find_package(rvk) -> rvk::rvk
set(RVK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/rvk)
install(EXPORT rvkTargets NAMESPACE rvk:: DESTINATION ${RVK_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/rvkConfig.cmake.in ${CMAKE_BINARY_DIR}/rvkConfig.cmake
  INSTALL_DESTINATION ${RVK_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/rvkConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/rvkConfig.cmake ${CMAKE_BINARY_DIR}/rvkConfigVersion.cmake
  DESTINATION ${RVK_CMAKE_DIR})

# rvk.pc, relocatable: paths are relative to where the file is installed.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(RVK_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(RVK_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(RVK_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH pc_to_prefix "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
  set(RVK_PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
  set(RVK_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(RVK_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# A static library brings no record of what it needs: its C++ runtime belongs
# on every link line. A shared one records it itself, so only static links of it need it.
if(BUILD_SHARED_LIBS)
  set(RVK_PC_LIBS "")
  set(RVK_PC_LIBS_PRIVATE "${RVK_CXX_RUNTIME_FLAGS}")
else()
  set(RVK_PC_LIBS " ${RVK_CXX_RUNTIME_FLAGS}")
  set(RVK_PC_LIBS_PRIVATE "")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/rvk.pc.in ${CMAKE_BINARY_DIR}/rvk.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/rvk.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
