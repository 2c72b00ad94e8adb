# What `cmake --install` puts where, and the Debian package that CPack makes of it: the binary, its
# manual page, bash and zsh completion, and the README (and a licence file, when the tree has one).
include(GNUInstallDirs)

install(TARGETS trevlin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual page names the version of this build.
configure_file(${PROJECT_SOURCE_DIR}/doc/trevlin.1.in ${PROJECT_BINARY_DIR}/doc/trevlin.1 @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/doc/trevlin.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES ${PROJECT_SOURCE_DIR}/completion/trevlin.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME trevlin)
install(FILES ${PROJECT_SOURCE_DIR}/completion/_trevlin
    DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
foreach(licence LICENSE LICENSE.md LICENSE.txt LICENCE LICENCE.md COPYING)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${licence})
        install(FILES ${PROJECT_SOURCE_DIR}/${licence} DESTINATION ${CMAKE_INSTALL_DOCDIR})
    endif()
endforeach()

# The Debian package. Its dependencies are read from the shared libraries the binary links
# (dpkg-shlibdeps). scripts/package.sh makes it from a Release build with self-update off.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trevlin)
set(CPACK_PACKAGE_VENDOR "Palvex")
set(CPACK_PACKAGE_CONTACT "Palvex trevlin maintainers <trevlin@palvex.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "watches a Varn Runtime process and collects diagnostics when a condition holds")
# One string (several would make a CMake list): dpkg wraps it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "trevlin watches one running Varn Runtime (a Java \
application runtime) process and, when a trigger condition holds (CPU, Java heap, threads, \
connections, an interval, a cron schedule or a failing script), runs an action such as a thread \
dump and saves its output, headed by a description of the process, to a report file. It also \
lists the runtimes running on the machine. This build is updated by the package manager.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://help.palvex.example/articles/trevlin")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A packaged binary must not replace itself under the package manager: cpack refuses a build that
# can update itself.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)
if(TREVLIN_SELF_UPDATE)
    file(WRITE ${CPACK_PROJECT_CONFIG_FILE}
        "message(FATAL_ERROR \"a package needs a build configured with -DTREVLIN_SELF_UPDATE=OFF \"\n"
        "    \"(scripts/package.sh makes one)\")\n")
else()
    file(WRITE ${CPACK_PROJECT_CONFIG_FILE} "")
endif()
include(CPack)
