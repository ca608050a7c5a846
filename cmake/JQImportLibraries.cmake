# Import libraries of the 32-bit Windows DLL for hosts of both toolchains.
#
# The DLL exports each function under its decorated stdcall name
# (_JQFile_CloseFile@4), which is also the symbol a host compiler emits for
# the call: a host's reference __imp__JQFile_CloseFile@4 must bind to the
# export _JQFile_CloseFile@4. The linker's own import library, made from the
# .def that renames the exports, names them __imp___JQFile_CloseFile@4, which
# no host refers to; so both import libraries are made anew from
# JQReadWriterSDK.def, a .def in the form the Microsoft librarian reads too
# (LIBRARY, then the decorated names as exported):
#   libJQReadWriterSDK.dll.a  MinGW, by dlltool (replaces the linker's one)
#   JQReadWriterSDK.lib       MSVC, in the Microsoft short import format, by
#                             lld-link (LLVM's linker for that toolchain)
# dlltool's archives would serve an MSVC link too, but their objects carry no
# safe-exception-handler mark, so a link with /SAFESEH (the default for
# 32-bit images) refuses them; llvm-dlltool up to LLVM 16 cannot keep the
# leading underscore of a decorated export. Without lld-link the .lib is
# dlltool's, with a warning.
find_program(JQ_DLLTOOL NAMES i686-w64-mingw32-dlltool ${CMAKE_DLLTOOL} dlltool REQUIRED)

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/src/api/exports.def)
file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/src/api/exports.def JQ_DEF_LINES REGEX "^  _")
set(JQ_KIT_DEF_TEXT "LIBRARY JQReadWriterSDK.dll\nEXPORTS\n")
foreach(line IN LISTS JQ_DEF_LINES)
  string(REGEX REPLACE "^  ([^ ]+) = .*" "\\1" name "${line}")
  string(APPEND JQ_KIT_DEF_TEXT "  ${name}\n")
endforeach()
set(JQ_KIT_DEF ${CMAKE_CURRENT_BINARY_DIR}/JQReadWriterSDK.def)
file(WRITE ${JQ_KIT_DEF}.new "${JQ_KIT_DEF_TEXT}")
configure_file(${JQ_KIT_DEF}.new ${JQ_KIT_DEF} COPYONLY)  # touched only when it changes
set(JQ_MSVC_IMPORT_LIBRARY ${CMAKE_CURRENT_BINARY_DIR}/JQReadWriterSDK.lib)

find_program(JQ_LLD_LINK NAMES lld-link lld-link-16 lld-link-15 lld-link-14)
# --no-leading-underscore: the names in the .def are the symbols as they
# stand, leading underscore included. -t names the archive's members.
set(JQ_DLLTOOL_COMMAND ${JQ_DLLTOOL} -m i386 --no-leading-underscore -d ${JQ_KIT_DEF}
    -t JQReadWriterSDK_)
if(JQ_LLD_LINK)
  # With no object to link, lld-link writes only the import library.
  set(JQ_MSVC_LIB_COMMAND ${JQ_LLD_LINK} /nologo /machine:x86 /def:${JQ_KIT_DEF}
      /out:${CMAKE_CURRENT_BINARY_DIR}/JQReadWriterSDK-implib-only.dll
      /implib:${JQ_MSVC_IMPORT_LIBRARY})
else()
  message(WARNING "lld-link not found: JQReadWriterSDK.lib is made by dlltool and refused by "
                  "an MSVC link with /SAFESEH (install lld)")
  set(JQ_MSVC_LIB_COMMAND ${JQ_DLLTOOL_COMMAND} -l ${JQ_MSVC_IMPORT_LIBRARY})
endif()

add_custom_command(TARGET JQReadWriterSDK POST_BUILD
  COMMAND ${JQ_DLLTOOL_COMMAND} -l $<TARGET_LINKER_FILE:JQReadWriterSDK>
  COMMAND ${JQ_MSVC_LIB_COMMAND}
  BYPRODUCTS ${JQ_MSVC_IMPORT_LIBRARY}
  COMMENT "Import libraries of JQReadWriterSDK.dll"
  VERBATIM)
