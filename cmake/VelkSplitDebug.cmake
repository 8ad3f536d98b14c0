# velk_split_debug(TARGET): after each link, the debugging sections of the program move to
# TARGET's file + ".debug" beside it, which the program names (.gnu_debuglink), so gdb and
# perf still find them. The program file keeps only what is loaded: with the sections in it,
# a start from a cold page cache read several times the program's size from disk, since the
# kernel reads ahead of the loaded pages into whatever follows them in the file.
function(velk_split_debug target)
  if(NOT CMAKE_OBJCOPY)
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}>
            $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-debug
            --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
