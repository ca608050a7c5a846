# Fails unless the shared library exports exactly the 22 JQFile_ functions.
execute_process(COMMAND nm -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
set(expected
  JQFile_CloseFile JQFile_GetFileInfo JQFile_GetFilePal JQFile_GetNextFrame
  JQFile_GetNextFrame2 JQFile_GetPosition JQFile_GetWriteInfo JQFile_InitReader
  JQFile_InitWriter JQFile_InputFrame JQFile_OpenFile JQFile_RegWriteFileCB
  JQFile_ReleaseReader JQFile_ReleaseWriter JQFile_SeekToSecond JQFile_SetCacheBufferSize
  JQFile_SetLoop JQFile_SetPosition JQFile_SetReadKeyFrame JQFile_SetReadOrder
  JQFile_StartWrite JQFile_StopWrite)
string(REPLACE "\n" ";" lines "${symbols}")
set(found)
foreach(line IN LISTS lines)
  # "address type name"; code and data symbols both count.
  if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] ([^ ]+)$")
    list(APPEND found ${CMAKE_MATCH_1})
  endif()
endforeach()
# Sanitizer runtimes and the C++ runtime are not ours; anything else is.
list(FILTER found EXCLUDE REGEX "^(__asan|__ubsan|__tsan|__sanitizer|__lsan|_init$|_fini$|__bss_start$|_edata$|_end$)")
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exports differ:\n  found:    ${found}\n  expected: ${expected}")
endif()
message(STATUS "exports: the 22 functions, nothing else")
