# The installed layout (GNUInstallDirs): the program in bin/, its web process
# extension alone in a folder of its own under the library folder (WebKit loads
# every module of that folder), and a desktop entry in share/applications/.
#
# Included before the targets, which need the layout; pelto_install_rules() adds
# the install rules and the Debian package once the targets exist.

include(GNUInstallDirs)
# Debian's package names and the extension's folder: the product name in lower case.
string(TOLOWER "${PELTO_PRODUCT_NAME}" PELTO_PACKAGE_NAME)
if(NOT PELTO_PACKAGE_NAME MATCHES "^[a-z0-9][a-z0-9.+-]+$")
  message(FATAL_ERROR "\"${PELTO_PACKAGE_NAME}\" is no Debian package name")
endif()
set(PELTO_INSTALL_EXTENSION_DIR ${CMAKE_INSTALL_LIBDIR}/${PELTO_PACKAGE_NAME})
# Where the installed program finds its extension: relative to its own folder,
# so that an installed tree works wherever it is unpacked. An absolute library
# or program folder pins it to its place.
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(PELTO_INSTALLED_EXTENSION_FROM_BINDIR ${CMAKE_INSTALL_FULL_LIBDIR}/${PELTO_PACKAGE_NAME})
else()
  file(RELATIVE_PATH PELTO_INSTALLED_EXTENSION_FROM_BINDIR /prefix/${CMAKE_INSTALL_BINDIR}
    /prefix/${PELTO_INSTALL_EXTENSION_DIR})
endif()

# In the build tree the extension has a folder of its own in the build folder.
# A program there finds it by a marker beside the program, which only
# pelto_shell_program writes and no install rule copies, so that an installed
# program never takes the build's extension, and a program of the build tree
# never looks for an installed one.
set(PELTO_WEB_EXTENSION_DIR ${CMAKE_BINARY_DIR}/web-extensions)
set(PELTO_BUILD_TREE_MARKER pelto-shell-build-tree)

# pelto_shell_program(target): a program of the build tree that opens the shell's
# windows, and so needs the marker beside it.
function(pelto_shell_program target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E touch $<TARGET_FILE_DIR:${target}>/${PELTO_BUILD_TREE_MARKER} VERBATIM)
endfunction()

set(_pelto_install_dir ${CMAKE_CURRENT_LIST_DIR})
# A macro: CPack writes its configuration from the variables of the caller's scope.
macro(pelto_install_rules)
  install(TARGETS pelto-amber-tide-relay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(TARGETS shell_web_extension LIBRARY DESTINATION ${PELTO_INSTALL_EXTENSION_DIR})

  # The desktop entry, named by the identifier. GTK gives every window the class
  # of the identifier (shell/gtk), which StartupWMClass matches. The configuration
  # has no application icon, so the entry names none.
  set(PELTO_PROGRAM_NAME $<TARGET_FILE_NAME:pelto-amber-tide-relay>)
  configure_file(${_pelto_install_dir}/desktop-entry.in ${CMAKE_BINARY_DIR}/desktop-entry.in @ONLY)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/${PELTO_IDENTIFIER}.desktop INPUT ${CMAKE_BINARY_DIR}/desktop-entry.in)
  install(FILES ${CMAKE_BINARY_DIR}/${PELTO_IDENTIFIER}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

  # cpack -G DEB: the installed tree as a Debian package.
  set(CPACK_PACKAGE_NAME ${PELTO_PACKAGE_NAME})
  set(CPACK_PACKAGE_VERSION ${PELTO_VERSION})
  set(CPACK_PACKAGE_VENDOR "Pelto")
  set(CPACK_PACKAGE_CONTACT "Pelto")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PELTO_DESCRIPTION}")
  set(CPACK_GENERATOR DEB)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  # A pre-release sorts before its release in Debian's order only with "~"; the
  # version has no Debian revision, so it may hold no "-".
  string(REPLACE "-" "~" CPACK_DEBIAN_PACKAGE_VERSION "${PELTO_VERSION}")
  set(CPACK_DEBIAN_PACKAGE_SECTION misc)
  # The libraries that the program and the extension link, from dpkg-shlibdeps;
  # libcurl beside them, which the sign-in opens at run time (dlopen), out of
  # dpkg-shlibdeps' sight.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4")
  # What the program uses at run time when it is there: the platform's
  # certificates, the speech tool, a colour emoji font for the offline page.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates, speech-dispatcher, speech-dispatcher-espeak-ng, fonts-noto-color-emoji, xdg-utils")
  include(CPack)
endmacro()
