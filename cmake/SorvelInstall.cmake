# Install layout: header, shared and static library, CMake package, pkg-config
# file, the Python package and the tool's manual page.
include(CMakePackageConfigHelpers)

set(SORVEL_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/Sorvel" CACHE STRING
  "Where the CMake package files go, relative to the prefix")
set(py_dir "lib/python3/dist-packages")
if(Python3_Interpreter_FOUND)
  set(py_dir "lib/python${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}/dist-packages")
endif()
set(SORVEL_PYTHON_INSTALL_DIR "${py_dir}" CACHE STRING
  "Where the Python package goes, relative to the prefix")
option(SORVEL_INSTALL_PYTHON "Install the Python package" ON)

set_target_properties(sorvel_static PROPERTIES EXPORT_NAME Sorvel_static)
set_target_properties(sorvel_mux_static PROPERTIES EXPORT_NAME SorvelMux_static)

install(TARGETS Sorvel sorvel_static SorvelMux sorvel_mux_static EXPORT SorvelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/include/sorvel.h ${PROJECT_SOURCE_DIR}/include/sorvel_mux.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

install(EXPORT SorvelTargets NAMESPACE Sorvel::
  DESTINATION ${SORVEL_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/SorvelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/SorvelConfig.cmake
  INSTALL_DESTINATION ${SORVEL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/SorvelConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/SorvelConfig.cmake ${PROJECT_BINARY_DIR}/SorvelConfigVersion.cmake
  DESTINATION ${SORVEL_CMAKE_DIR} COMPONENT dev)

# The .pc file finds its prefix from its own place, so a tree installed with
# `cmake --install --prefix` elsewhere, or moved, still works.
function(sorvel_pc_path var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  else()
    set(${var} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
set(pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(SORVEL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  set(pc_up ".")
  cmake_path(RELATIVE_PATH pc_up BASE_DIRECTORY "${pc_dir}")
  cmake_path(NORMAL_PATH pc_up)
  string(REGEX REPLACE "/$" "" pc_up "${pc_up}")
  set(SORVEL_PC_PREFIX "\${pcfiledir}/${pc_up}")
endif()
sorvel_pc_path(SORVEL_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
sorvel_pc_path(SORVEL_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/sorvel.pc.in ${PROJECT_BINARY_DIR}/sorvel.pc @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/sorvel-mux.pc.in ${PROJECT_BINARY_DIR}/sorvel-mux.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/sorvel.pc ${PROJECT_BINARY_DIR}/sorvel-mux.pc DESTINATION ${pc_dir} COMPONENT dev)

if(SORVEL_INSTALL_PYTHON)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/sorvel
    DESTINATION ${SORVEL_PYTHON_INSTALL_DIR} COMPONENT python
    PATTERN "__pycache__" EXCLUDE PATTERN "*.pyc" EXCLUDE)
  # Tells the package where the library went, relative to itself.
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(pkg_to_lib "${CMAKE_INSTALL_LIBDIR}")
  elseif(IS_ABSOLUTE "${SORVEL_PYTHON_INSTALL_DIR}")
    set(pkg_to_lib "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}")
  else()
    set(pkg_to_lib "${CMAKE_INSTALL_LIBDIR}")
    cmake_path(RELATIVE_PATH pkg_to_lib BASE_DIRECTORY "${SORVEL_PYTHON_INSTALL_DIR}/sorvel")
  endif()
  file(WRITE ${PROJECT_BINARY_DIR}/python/_libdir.txt "${pkg_to_lib}\n")
  # sorvel.__version__, the library's version.
  file(WRITE ${PROJECT_BINARY_DIR}/python/_version.py "# Written by the build.\nversion = \"${PROJECT_VERSION}\"\n")
  install(FILES ${PROJECT_BINARY_DIR}/python/_libdir.txt ${PROJECT_BINARY_DIR}/python/_version.py
    DESTINATION ${SORVEL_PYTHON_INSTALL_DIR}/sorvel COMPONENT python)
endif()

if(TARGET sorvel)
  # The installed tool finds the library beside it wherever the tree lands.
  if(NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
    set(bin_to_lib "${CMAKE_INSTALL_LIBDIR}")
    cmake_path(RELATIVE_PATH bin_to_lib BASE_DIRECTORY "${CMAKE_INSTALL_BINDIR}")
    set_target_properties(sorvel PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
  endif()
  option(SORVEL_INSTALL_MANPAGE "Make and install the tool's manual page from its --help" ON)
  if(SORVEL_INSTALL_MANPAGE AND NOT CMAKE_CROSSCOMPILING)
    if(NOT Python3_Interpreter_FOUND)
      message(FATAL_ERROR "python3 is needed to make the manual page (or SORVEL_INSTALL_MANPAGE=OFF)")
    endif()
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/sorvel.1
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/make_manpage.py
        $<TARGET_FILE:sorvel> ${PROJECT_VERSION} ${PROJECT_BINARY_DIR}/sorvel.1
      DEPENDS sorvel ${CMAKE_CURRENT_LIST_DIR}/make_manpage.py
      COMMENT "Manual page of sorvel")
    add_custom_target(sorvel_manpage ALL DEPENDS ${PROJECT_BINARY_DIR}/sorvel.1)
    install(FILES ${PROJECT_BINARY_DIR}/sorvel.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
  endif()
endif()
