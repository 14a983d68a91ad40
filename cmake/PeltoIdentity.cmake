# The application's names and version as the built-in configuration states them,
# read from its sources, so that the build, the install tree and the package take
# them from there and nowhere else:
#   PELTO_PRODUCT_NAME, PELTO_VERSION, PELTO_IDENTIFIER, PELTO_DESCRIPTION,
#   PELTO_TITLE (the window's English title), PELTO_TITLE_FA (its Persian one).
# Included before project(), which takes its version from here.

# pelto_read_constant(FILE NAME OUT): the text of the one string constant NAME
# ("NAME = "...";") in FILE, with \xHH escapes decoded. Anything else fails the
# configure: a renamed or reshaped constant must not go unnoticed.
function(pelto_read_constant file name out)
  set(path ${CMAKE_CURRENT_LIST_DIR}/../${file})
  file(READ ${path} text)
  string(REGEX MATCHALL "[ \t]${name} = \"[^\"\n]*\"" found "${text}")
  list(LENGTH found count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "${file}: expected one string constant ${name}, found ${count}")
  endif()
  string(REGEX REPLACE "^[ \t]${name} = \"(.*)\"$" "\\1" value "${found}")
  while(value MATCHES "\\\\x([0-9A-Fa-f][0-9A-Fa-f])")
    math(EXPR code "0x${CMAKE_MATCH_1}")
    string(ASCII ${code} byte)
    string(REPLACE "\\x${CMAKE_MATCH_1}" "${byte}" value "${value}")
  endwhile()
  if(value MATCHES "\\\\")
    message(FATAL_ERROR "${file}: ${name} holds an escape other than \\xHH")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
endfunction()

pelto_read_constant(config/include/config/app_context.hpp kProductName PELTO_PRODUCT_NAME)
pelto_read_constant(config/include/config/app_context.hpp kVersion PELTO_VERSION)
pelto_read_constant(config/include/config/app_context.hpp kIdentifier PELTO_IDENTIFIER)
pelto_read_constant(config/src/app_context.cpp kDescription PELTO_DESCRIPTION)
pelto_read_constant(src/main/startup.hpp kEnglishTitle PELTO_TITLE)
pelto_read_constant(src/main/startup.hpp kPersianTitle PELTO_TITLE_FA)

# project() takes numbers only: the version's core, without pre-release or build.
if(NOT PELTO_VERSION MATCHES "^([0-9]+\\.[0-9]+\\.[0-9]+)([-+].*)?$")
  message(FATAL_ERROR "the configuration's version \"${PELTO_VERSION}\" is not a semantic version")
endif()
set(PELTO_VERSION_CORE ${CMAKE_MATCH_1})
