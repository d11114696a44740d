# The sanitizer runtimes this build's flags name, as a list for LD_PRELOAD:
# a program that is not sanitized (python3, gst-launch-1.0) needs them
# loaded first to load a sanitized library. Empty in other builds.
function(sorvel_sanitizer_preload out)
  set(preload "")
  foreach(sanitizer address:asan undefined:ubsan)
    string(REPLACE ":" ";" pair ${sanitizer})
    list(GET pair 0 flag)
    list(GET pair 1 lib)
    if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*${flag}")
      execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${lib}.so OUTPUT_VARIABLE path
                      OUTPUT_STRIP_TRAILING_WHITESPACE)
      list(APPEND preload ${path})
    endif()
  endforeach()
  string(REPLACE ";" ":" preload "${preload}")
  set(${out} "${preload}" PARENT_SCOPE)
endfunction()
