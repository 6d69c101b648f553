# Installed layout, versioning and packaging of the library, its plug-ins and
# kvx. Included by the top-level CMakeLists.txt once every target exists.
#
#   LIBDIR/libkorvexu.so.1.0.0        the library (SONAME libkorvexu.so.1) and
#   LIBDIR/libkorvexu.so.1            its symlinks
#   LIBDIR/libkorvexu.so
#   LIBDIR/korvex-1/libpellax.so      the diagnostics library, private to korvex
#   LIBDIR/korvex-1/plugins/*.kvx     the reference plug-in modules
#   INCLUDEDIR/korvex/*.h, korvex.hpp the public headers
#   BINDIR/kvx                        the command-line host
#   LIBDIR/pkgconfig/korvex.pc, LIBDIR/cmake/korvex/  pkg-config and CMake package
#
# Every RUNPATH of the installed files is $ORIGIN-relative, so an installed
# tree (or an unpacked .deb) works from wherever it lies.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KVX_PRIVATE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/korvex-${PROJECT_VERSION_MAJOR})
set(KVX_PLUGIN_INSTALL_DIR ${KVX_PRIVATE_INSTALL_DIR}/plugins)
set(KVX_HEADER_INSTALL_DIR ${CMAKE_INSTALL_INCLUDEDIR}/korvex)
set(KVX_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/korvex)

# A RUNPATH entry that leads from the installed folder `from` to `to` (both
# relative to the prefix, or absolute).
function(kvx_origin_path out from to)
  foreach(v from to)
    if(IS_ABSOLUTE "${${v}}")
      set(${v}_full "${${v}}")
    else()
      set(${v}_full "${CMAKE_INSTALL_PREFIX}/${${v}}")
    endif()
  endforeach()
  file(RELATIVE_PATH rel "${from_full}" "${to_full}")
  if(rel STREQUAL "")
    set(${out} "$ORIGIN" PARENT_SCOPE)
  else()
    set(${out} "$ORIGIN/${rel}" PARENT_SCOPE)
  endif()
endfunction()

# The library finds the installed plug-in folder relative to its own folder.
file(RELATIVE_PATH KVX_PLUGIN_SUBDIR ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}
  ${CMAKE_INSTALL_PREFIX}/${KVX_PLUGIN_INSTALL_DIR})

kvx_origin_path(kvx_lib_rpath ${CMAKE_INSTALL_LIBDIR} ${KVX_PRIVATE_INSTALL_DIR})
kvx_origin_path(kvx_plugin_rpath ${KVX_PLUGIN_INSTALL_DIR} ${KVX_PRIVATE_INSTALL_DIR})
kvx_origin_path(kvx_bin_rpath_lib ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_LIBDIR})
kvx_origin_path(kvx_bin_rpath_private ${CMAKE_INSTALL_BINDIR} ${KVX_PRIVATE_INSTALL_DIR})

# libkorvexu.so.1.0.0, SONAME libkorvexu.so.1.
set_target_properties(korvexu PROPERTIES VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR} INSTALL_RPATH "${kvx_lib_rpath}")
target_compile_definitions(korvexu_core PRIVATE KVX_PLUGIN_SUBDIR="${KVX_PLUGIN_SUBDIR}")
install(TARGETS korvexu LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS pellax LIBRARY DESTINATION ${KVX_PRIVATE_INSTALL_DIR})

# The reference plug-ins: every module target of plugins/*/.
set(KVX_INSTALLED_PLUGINS "")
foreach(f ${KVX_PLUGIN_DIRS})
  get_filename_component(d ${f} DIRECTORY)
  get_filename_component(name ${d} NAME)
  if(TARGET ${name})
    list(APPEND KVX_INSTALLED_PLUGINS ${name})
    set_target_properties(${name} PROPERTIES INSTALL_RPATH "${kvx_plugin_rpath}")
    install(TARGETS ${name} LIBRARY DESTINATION ${KVX_PLUGIN_INSTALL_DIR})
  endif()
endforeach()

# posixio tells in its version text whether it was built with io_uring.
if(TARGET posixio AND KVX_POSIXIO_URING)
  target_compile_definitions(posixio PRIVATE "KVX_MODULE_FEATURES=\" io_uring\"")
endif()

if(TARGET kvx)
  set_target_properties(kvx PROPERTIES
    INSTALL_RPATH "${kvx_bin_rpath_lib};${kvx_bin_rpath_private}")
  install(TARGETS kvx RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/tools/kvx/kvx.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/kvx/kvx.bash-completion
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kvx)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/include/korvex.h ${PROJECT_SOURCE_DIR}/include/korvex_event.h
  ${PROJECT_SOURCE_DIR}/include/korvex_plugins.h ${PROJECT_SOURCE_DIR}/include/pellax.h
  ${PROJECT_SOURCE_DIR}/include/korvex.hpp DESTINATION ${KVX_HEADER_INSTALL_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# pkg-config: korvex.pc, with pluginsdir for hosts and plug-in authors.
# The prefix is the one of the install (cmake --install --prefix, CPack), so
# the file is finished when it is installed.
function(kvx_pc_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
set(KVX_PC_PREFIX "@KVX_PC_PREFIX@")
kvx_pc_dir(KVX_PC_LIBDIR ${CMAKE_INSTALL_LIBDIR})
kvx_pc_dir(KVX_PC_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
kvx_pc_dir(KVX_PC_PLUGINSDIR ${KVX_PLUGIN_INSTALL_DIR})
configure_file(${PROJECT_SOURCE_DIR}/cmake/korvex.pc.in ${CMAKE_BINARY_DIR}/korvex.pc.in @ONLY)
install(CODE "
  set(KVX_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${CMAKE_BINARY_DIR}/korvex.pc.in\"
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/korvex.pc\" @ONLY)
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/korvex.pc\")
")

# CMake: find_package(korvex 1) gives korvex::korvexu and KORVEX_PLUGIN_DIR.
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/korvexConfig.cmake.in
  ${CMAKE_BINARY_DIR}/korvexConfig.cmake INSTALL_DESTINATION ${KVX_CMAKE_INSTALL_DIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR KVX_HEADER_INSTALL_DIR KVX_PLUGIN_INSTALL_DIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/korvexConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/korvexConfig.cmake ${CMAKE_BINARY_DIR}/korvexConfigVersion.cmake
  DESTINATION ${KVX_CMAKE_INSTALL_DIR})

# `make package`: a .deb of the whole installed tree.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvex)
set(CPACK_PACKAGE_VENDOR "korvex developers")
set(CPACK_PACKAGE_CONTACT "korvex developers <korvex@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "library for files read and written as frames of objects in up to ten streams")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, zlib1g")
if(KVX_POSIXIO_URING)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", liburing2")
endif()
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "korvex gives a host fast, uniform access to files read and written as frames
 of objects in up to ten streams, through plug-in FORMAT, IO, MEM and COM
 providers: plain file access, read and write rings served by worker threads
 and multi-file rings. The package holds libkorvexu, its reference plug-ins,
 the headers, pkg-config and CMake files and the kvx command-line host.")
set(CPACK_SOURCE_IGNORE_FILES "/build.*/;/\\\\.git/")
include(CPack)
