# Installation (cmake --install) and packages (cpack).
#
# GNUInstallDirs places every file; the CMake package and the pkg-config file
# locate the prefix from their own place, so an installed tree can be moved.
#   lib:      the shared library with its SONAME and symlinks (the DLL in
#             bin and its import libraries in lib on Windows), or the static
#             library
#   include:  JQReadWriterSDK.h
#   lib/cmake/JQReadWriterSDK: the CMake package, target
#             JQReadWriterSDK::JQReadWriterSDK
#   lib/pkgconfig/jqreadwritersdk.pc
#   bin:      jqfile, when it is built
#   share/doc/JQReadWriterSDK: LICENSE, README.md
# Components: Runtime (the library and the documents), Development (header,
# import or static library, the namelink, CMake package, pkg-config file),
# Tools (jqfile).
include(CMakePackageConfigHelpers)

set(JQ_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/JQReadWriterSDK)

set_target_properties(JQReadWriterSDK PROPERTIES EXPORT_NAME JQReadWriterSDK)
install(TARGETS JQReadWriterSDK EXPORT JQReadWriterSDKTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime
          NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
install(FILES include/JQReadWriterSDK.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)
if(WIN32 AND JQ_LIBRARY_TYPE STREQUAL "SHARED_LIBRARY")
  # For MSVC hosts: the import library and the .def it is made from.
  install(FILES ${JQ_MSVC_IMPORT_LIBRARY} ${JQ_KIT_DEF}
    DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
endif()

install(EXPORT JQReadWriterSDKTargets NAMESPACE JQReadWriterSDK::
  DESTINATION ${JQ_CMAKE_PACKAGE_DIR} COMPONENT Development)
configure_package_config_file(cmake/JQReadWriterSDKConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/JQReadWriterSDKConfig.cmake
  INSTALL_DESTINATION ${JQ_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/JQReadWriterSDKConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/JQReadWriterSDKConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/JQReadWriterSDKConfigVersion.cmake
  DESTINATION ${JQ_CMAKE_PACKAGE_DIR} COMPONENT Development)

# pkg-config: the prefix is found from the .pc file's own folder.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  # Not relocatable: the folders were given absolute.
  set(JQ_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
  set(JQ_PC_LIBDIR ${CMAKE_INSTALL_FULL_LIBDIR})
  set(JQ_PC_INCLUDEDIR ${CMAKE_INSTALL_FULL_INCLUDEDIR})
else()
  file(RELATIVE_PATH JQ_PC_UP /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" JQ_PC_UP "${JQ_PC_UP}")
  set(JQ_PC_PREFIX "\${pcfiledir}/${JQ_PC_UP}")
  set(JQ_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(JQ_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
set(JQ_PC_LIBS_PRIVATE "")
set(JQ_PC_CFLAGS "")
if(JQ_LIBRARY_TYPE STREQUAL "STATIC_LIBRARY")
  # What the shared library would have brought itself: the C++ runtime and
  # threads.
  set(JQ_PC_LIBS_PRIVATE "Libs.private: -lstdc++ -lm -pthread\n")
  set(JQ_PC_CFLAGS " -DJQ_STATIC")
endif()
configure_file(cmake/jqreadwritersdk.pc.in ${CMAKE_CURRENT_BINARY_DIR}/jqreadwritersdk.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/jqreadwritersdk.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)

install(FILES LICENSE README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Runtime)

if(TARGET jqfile)
  install(TARGETS jqfile RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Tools)
  if(WIN32)
    # In the kit jqfile.exe needs no MinGW runtime DLL, only JQReadWriterSDK.dll.
    target_link_options(jqfile PRIVATE -static)
  elseif(NOT APPLE)
    # Outside the system's library folders the installed tool finds the
    # library relative to itself.
    list(FIND CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" JQ_SYSTEM_LIBDIR)
    if(JQ_SYSTEM_LIBDIR EQUAL -1)
      file(RELATIVE_PATH JQ_BIN_TO_LIB /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
      set_target_properties(jqfile PROPERTIES INSTALL_RPATH "$ORIGIN/${JQ_BIN_TO_LIB}")
    endif()
  endif()
endif()

# ------------------------------------------------------------------ packages
set(CPACK_PACKAGE_NAME JQReadWriterSDK)
set(CPACK_PACKAGE_VENDOR "The JQReadWriterSDK developers")
set(CPACK_PACKAGE_CONTACT "The JQReadWriterSDK developers")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${CMAKE_CURRENT_SOURCE_DIR}/README.md)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)  # the packages hold stripped binaries

if(WIN32)
  # The Windows kit: one zip of the installed tree (bin, include, lib, share).
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Reads and writes the recording files of a video recorder family")
  set(CPACK_PACKAGE_FILE_NAME JQReadWriterSDK-${PROJECT_VERSION}-win32)
else()
  # Debian packages, one per component:
  #   libjqreadwritersdk1     Runtime (named after the SONAME's version)
  #   libjqreadwritersdk-dev  Development
  #   jqfile                  Tools
  # dpkg-shlibdeps computes what each needs of the system; it finds our own
  # library in the build folder but no package of it, so the packages name
  # libjqreadwritersdk1 themselves. The runtime package carries a shlibs
  # file for packages built against it. Each package's description begins
  # with its own summary line (a package-wide summary would be put before it).
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_CURRENT_BINARY_DIR})
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The JQReadWriterSDK developers")
  set(JQ_RUNTIME_PACKAGE libjqreadwritersdk${PROJECT_VERSION_MAJOR})

  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${JQ_RUNTIME_PACKAGE})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  string(CONCAT CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "Reads and writes the recording files of a video recorder family\n"
    "The shared library: reader handles open container files and lists of "
    "stream files and deliver their frames; writer handles record frames "
    "into container files that survive a crash.")

  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libjqreadwritersdk-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${JQ_RUNTIME_PACKAGE} (= ${PROJECT_VERSION})")
  string(CONCAT CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "Development files of JQReadWriterSDK\n"
    "The C header, the CMake package (find_package(JQReadWriterSDK)) and the "
    "pkg-config file (jqreadwritersdk).")

  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME jqfile)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION video)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${JQ_RUNTIME_PACKAGE} (>= ${PROJECT_VERSION})")
  string(CONCAT CPACK_COMPONENT_TOOLS_DESCRIPTION
    "Command-line tool for the recording files of JQReadWriterSDK\n"
    "jqfile describes, lists, verifies, repairs, cuts and plots recording "
    "files.")

  set(CPACK_COMPONENTS_ALL Runtime Development)
  if(TARGET jqfile)
    list(APPEND CPACK_COMPONENTS_ALL Tools)
  endif()
endif()
include(CPack)
