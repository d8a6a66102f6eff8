# The order of the layers, lowest first: the one table that both the build
# (cmake/layers.cmake: the include folders each target sees) and the layer
# check (cmake/check_layers.cmake: every include and every link) read.
#
# A file may include headers of its own layer and of the layers below it.
# client/ stands beside the core: it includes only itself, and the layers
# from pandel_client_seen_from up (the tools, the simulator, the tests) may
# include it. A folder with sources that is not named here has no layer:
# the build and the check refuse it, so a new folder gets its line first.
set(pandel_layer_folders
  platform system display server sim tools tests/support tests bench fuzz footprint client)
set(layer_platform 0)
set(layer_system 1)
set(layer_display 2)
set(layer_server 3)
set(layer_sim 4)
set(layer_tools 4)
set(layer_tests/support 5)
set(layer_bench 6)
set(layer_fuzz 6)
set(layer_footprint 6)
set(layer_tests 6)
set(pandel_client_seen_from 4)

# The layer folder of a path relative to the source tree (tests/support
# before tests), or "" for a file at the top.
function(pandel_layer_folder path result)
  set(folder "")
  if(path MATCHES "^tests/support/")
    set(folder tests/support)
  elseif(path MATCHES "^([^/]+)/")
    set(folder ${CMAKE_MATCH_1})
  endif()
  set(${result} ${folder} PARENT_SCOPE)
endfunction()

# Whether folder `from` may use (include, link) something of folder `to`;
# both are folders of the table.
function(pandel_layer_allows from to result)
  set(ok TRUE)
  if(from STREQUAL "client")
    if(NOT to STREQUAL "client")
      set(ok FALSE)
    endif()
  elseif(to STREQUAL "client")
    if(layer_${from} LESS pandel_client_seen_from)
      set(ok FALSE)
    endif()
  elseif(layer_${to} GREATER layer_${from})
    set(ok FALSE)
  endif()
  set(${result} ${ok} PARENT_SCOPE)
endfunction()

function(pandel_layer_known folder result)
  if(folder IN_LIST pandel_layer_folders)
    set(${result} TRUE PARENT_SCOPE)
  else()
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()
