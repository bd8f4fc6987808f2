# Installation layout and packages: the two programs and the task-service simulator, shell
# completion for kestrom-lr, and the man pages. `cmake --install` honours CMAKE_INSTALL_PREFIX
# (--prefix) and the DESTDIR environment variable; CPack builds a .tar.gz everywhere and a .deb
# on Linux.
include(GNUInstallDirs)

install(TARGETS kestrom-lr kestrom-manager RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET kestrom-task-sim)
  install(TARGETS kestrom-task-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# Completion scripts come from the program itself, so they always match its command tree.
# site-functions is where zsh looks under /usr/local and Homebrew; Debian's zsh reads
# share/zsh/vendor-completions under /usr instead.
set(KESTROM_ZSH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/zsh/site-functions" CACHE STRING
    "Installation directory of the zsh completion script, relative to the prefix")
set(KESTROM_COMPLETION_DIR ${CMAKE_BINARY_DIR}/completions)
set(KESTROM_COMPLETION_FILES
    "bash|kestrom-lr|${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
    "zsh|_kestrom-lr|${KESTROM_ZSH_COMPLETION_DIR}"
    "fish|kestrom-lr.fish|${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d")
set(completion_outputs)
foreach(entry ${KESTROM_COMPLETION_FILES})
  string(REPLACE "|" ";" parts ${entry})
  list(GET parts 0 shell)
  list(GET parts 1 file_name)
  list(GET parts 2 destination)
  set(output ${KESTROM_COMPLETION_DIR}/${shell}/${file_name})
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KESTROM_COMPLETION_DIR}/${shell}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:kestrom-lr> -DSHELL_NAME=${shell}
            -DOUTPUT=${output} -P ${CMAKE_CURRENT_LIST_DIR}/generate_completion.cmake
    DEPENDS kestrom-lr ${CMAKE_CURRENT_LIST_DIR}/generate_completion.cmake
    COMMENT "Generating the ${shell} completion script for kestrom-lr"
    VERBATIM)
  list(APPEND completion_outputs ${output})
  install(FILES ${output} DESTINATION ${destination})
endforeach()
add_custom_target(kestrom_completions ALL DEPENDS ${completion_outputs})

install(FILES ${CMAKE_SOURCE_DIR}/man/kestrom-lr.1 ${CMAKE_SOURCE_DIR}/man/kestrom-manager.1
              ${CMAKE_SOURCE_DIR}/man/kestrom-task-sim.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME kestrom-lr-tools)
set(CPACK_PACKAGE_VENDOR "Kestrom")
set(CPACK_PACKAGE_CONTACT "Kestrom <kestrom@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Mission and milestone state authority for the LR Agent, with the desktop task-service client")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME
    "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}")
set(CPACK_RESOURCE_FILE_README ${CMAKE_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(CPACK_GENERATOR "TGZ;DEB")
else()
  set(CPACK_GENERATOR "TGZ")
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS git)
# Library dependencies (libc, libstdc++, libfmt) are read from the binaries when the tool for it
# is installed.
find_program(KESTROM_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KESTROM_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
