# The sanitizer runtimes a sanitized GStreamer plugin needs preloaded into
# gst-launch-1.0, which is not sanitized: ":" between them, empty otherwise.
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
