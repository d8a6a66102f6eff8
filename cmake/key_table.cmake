# The key table of server/keys.h, read as text, for what the build makes
# from it outside C++ (the simulator's page). One row a line:
#   {code, "name", press, release, second, disarms, "typed", "label"},
# where press, release and second are a character literal ('G'), a number
# (0, 0xC1) or 0 for none.
#
#   pandel_key_table(<prefix>)
# sets <prefix>_codes (the codes in table order) and, per code,
# <prefix>_<code>_name, _press, _release, _second (characters, "" for
# none), _disarms, _typed and _label; a row it cannot read stops the configuration.
set(pandel_key_table_file ${CMAKE_CURRENT_LIST_DIR}/../server/keys.h)

function(pandel_key_character literal result)
  if(literal MATCHES "^'(.)'$")
    set(${result} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  elseif(literal MATCHES "^(0x[0-9A-Fa-f]+|[0-9]+)$")
    math(EXPR value "${literal}")
    if(value EQUAL 0)
      set(${result} "" PARENT_SCOPE)
    else()
      string(ASCII ${value} character)
      set(${result} "${character}" PARENT_SCOPE)
    endif()
  else()
    message(FATAL_ERROR "key table: ${literal} is not a character")
  endif()
endfunction()

function(pandel_key_table prefix)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${pandel_key_table_file})
  file(STRINGS ${pandel_key_table_file} lines REGEX "^ *\\{[0-9]")
  set(field "('.'|0x[0-9A-Fa-f]+|[0-9]+)")
  set(codes "")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES
       "^ *\\{([0-9]+), \"([^\"]+)\", ${field}, ${field}, ${field}, (true|false), \"([^\"]*)\", \"([^\"]+)\"\\},$")
      message(FATAL_ERROR "key table: cannot read the row \"${line}\" of ${pandel_key_table_file}")
    endif()
    set(code ${CMAKE_MATCH_1})
    list(APPEND codes ${code})
    set(${prefix}_${code}_name "${CMAKE_MATCH_2}" PARENT_SCOPE)
    set(${prefix}_${code}_disarms ${CMAKE_MATCH_6} PARENT_SCOPE)
    set(${prefix}_${code}_typed "${CMAKE_MATCH_7}" PARENT_SCOPE)
    set(${prefix}_${code}_label "${CMAKE_MATCH_8}" PARENT_SCOPE)
    set(press "${CMAKE_MATCH_3}")
    set(release "${CMAKE_MATCH_4}")
    set(second "${CMAKE_MATCH_5}")
    foreach(column press release second)
      pandel_key_character("${${column}}" character)
      set(${prefix}_${code}_${column} "${character}" PARENT_SCOPE)
    endforeach()
  endforeach()
  if(NOT codes)
    message(FATAL_ERROR "key table: no rows in ${pandel_key_table_file}")
  endif()
  set(${prefix}_codes ${codes} PARENT_SCOPE)
endfunction()
