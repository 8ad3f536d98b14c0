# velk_add_room(NAME [PUBLIC items...] [PRIVATE items...])
# One folder of src/ as one static library, velk_NAME, built from every source in the folder
# (main.cpp aside). Its include path is its own folder alone: a header of another folder is
# found only through a link to that folder's library, so an include that runs against the
# allowed directions does not compile. Link a room PUBLIC when this room's headers include
# its headers, PRIVATE when only the sources do.
function(velk_add_room name)
  cmake_parse_arguments(R "" "" "PUBLIC;PRIVATE" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  list(FILTER _sources EXCLUDE REGEX ".*/main\\.cpp$")
  add_library(velk_${name} STATIC ${_sources})
  target_include_directories(velk_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(velk_${name} PUBLIC ${R_PUBLIC} PRIVATE ${R_PRIVATE} velk_warnings)
endfunction()
