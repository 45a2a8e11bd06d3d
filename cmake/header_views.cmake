# Header views: a folder in the build tree holding links to chosen parts of the source
# tree. A target whose include path has only views can include nothing else, so the
# compiler itself keeps it to what it may use. Items are paths from the top of the source
# tree: a folder (all of it) or single headers.
#
#   tressel_header_view(<target> <INTERFACE|PUBLIC|PRIVATE> <view name> <item>...)
function(tressel_header_view target scope view)
  set(root ${CMAKE_BINARY_DIR}/header-views/${view})
  set(wanted "")
  foreach(item ${ARGN})
    list(APPEND wanted ${root}/${item})
  endforeach()
  foreach(item ${ARGN})
    get_filename_component(parent ${root}/${item} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    # A header dropped from the view since the last configure must not stay reachable.
    # Only links are removed, one by one: nothing is ever deleted through a link.
    file(GLOB present LIST_DIRECTORIES true ${parent}/*)
    foreach(entry ${present})
      if(IS_SYMLINK ${entry} AND NOT entry IN_LIST wanted)
        file(REMOVE ${entry})
      endif()
    endforeach()
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${item} ${root}/${item} SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} ${root})
endfunction()
