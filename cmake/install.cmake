# What `cmake --install` puts where, and the Debian package that CPack makes of it: the binary, its
# manual page (compressed), bash and zsh completion, the systemd template unit, the README with the
# unit's example configuration and the heap-dump helper as examples, the copyright file and the
# changelog (and a licence file, when the tree has one).
include(GNUInstallDirs)

install(TARGETS trevlin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual page names the version of this build and where the README is installed. It is
# compressed as Debian's policy wants it, without a name or time in the header, so that two builds
# of one tree give the same file.
# In running text a long path may be broken after any "/" ("\:", an invisible break point).
string(REPLACE "/" "/\\:" TREVLIN_DOCDIR "${CMAKE_INSTALL_FULL_DOCDIR}")
configure_file(${PROJECT_SOURCE_DIR}/doc/trevlin.1.in ${PROJECT_BINARY_DIR}/doc/trevlin.1 @ONLY)
find_program(TREVLIN_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/doc/trevlin.1.gz
    COMMAND ${TREVLIN_GZIP} -9 -n -f -k ${PROJECT_BINARY_DIR}/doc/trevlin.1
    DEPENDS ${PROJECT_BINARY_DIR}/doc/trevlin.1 COMMENT "Compressing the manual page")
# The Debian changelog: its newest entry must be this version.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog changelogHead LIMIT_COUNT 1)
if(NOT changelogHead MATCHES "^trevlin \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/changelog starts with '${changelogHead}', not with an entry "
        "for version ${PROJECT_VERSION}")
endif()
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
    COMMAND ${TREVLIN_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/packaging/changelog
        > ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog COMMENT "Compressing the changelog")
add_custom_target(trevlin_doc ALL DEPENDS ${PROJECT_BINARY_DIR}/doc/trevlin.1.gz
    ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/doc/trevlin.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/packaging/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The systemd template unit names the installed binary: it is written when it is installed, under
# the prefix of that installation (the package's is /usr).
install(CODE "
    set(TREVLIN_BINARY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/trevlin\")
    set(TREVLIN_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/trevlin-watch@.service.in\"
        \"${PROJECT_BINARY_DIR}/packaging/trevlin-watch@.service\" @ONLY)")
install(FILES ${PROJECT_BINARY_DIR}/packaging/trevlin-watch@.service
    DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/varn.conf
    DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/packaging/trevlin-heap-dump
    DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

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
# One string (several would make a CMake list), broken into lines of at most 72 characters: the
# control file keeps the lines as they are.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "trevlin watches one running Varn Runtime (a Java application
runtime) process and, when a trigger condition holds (CPU, Java heap,
threads, connections, an interval, a cron schedule or a failing script),
runs an action such as a thread dump and saves its output, headed by a
description of the process, to a report file. It also lists the runtimes
running on the machine, and runs a watch as a systemd service
(trevlin-watch@.service). This build is updated by the package manager.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://help.palvex.example/articles/trevlin")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# jcmd, the usual action, and jstat, the heap trigger's fallback, come with a JDK.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "default-jdk-headless | java-sdk-headless")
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
