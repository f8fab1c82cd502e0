# The Debian package, made by CPack's DEB generator from the install rules:
#   cpack --config build/CPackConfig.cmake -B build/package
# gives build/package/quillmere-desktop_<version>_<arch>.deb, which installs
# to /usr. Its dependencies come from the binaries (ours and the copies of
# Tor and its transports) through dpkg-shlibdeps.

set(QM_DEB_DIR ${CMAKE_BINARY_DIR}/deb)

# The copyright file: our notice, then the notices of the copied programs'
# Debian packages unchanged, each after a rule and its package's name, Tor's
# last.
set(QM_DEB_COPIES obfs4proxy snowflake-client tor)
foreach(package ${QM_DEB_COPIES})
  if(NOT EXISTS /usr/share/doc/${package}/copyright)
    message(FATAL_ERROR "/usr/share/doc/${package}/copyright is missing: the package needs the notice of Debian's ${package}")
  endif()
  execute_process(COMMAND dpkg-query -W -f=\${Version} ${package}
                  OUTPUT_VARIABLE version RESULT_VARIABLE query)
  if(NOT query EQUAL 0)
    message(FATAL_ERROR "Debian's ${package} package is not installed")
  endif()
  string(MAKE_C_IDENTIFIER "QM_${package}_VERSION" variable)
  string(TOUPPER ${variable} variable)
  set(${variable} ${version})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS /usr/share/doc/${package}/copyright)
endforeach()
set(QM_VERSION ${PROJECT_VERSION})
configure_file(${CMAKE_SOURCE_DIR}/data/deb/copyright.in ${QM_DEB_DIR}/copyright @ONLY)
foreach(package ${QM_DEB_COPIES})
  file(READ /usr/share/doc/${package}/copyright notice)
  file(APPEND ${QM_DEB_DIR}/copyright
       "\n===============================================================================\n"
       "The notice of Debian's ${package} package:\n\n${notice}")
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/data/deb/changelog.in ${QM_DEB_DIR}/changelog @ONLY)

# Debian keeps changelogs and manual pages compressed, without a time stamp.
foreach(doc changelog quillmere-desktop.1)
  if(doc STREQUAL "changelog")
    set(doc_source ${QM_DEB_DIR}/changelog)
  else()
    set(doc_source ${CMAKE_SOURCE_DIR}/data/${doc})
  endif()
  add_custom_command(OUTPUT ${QM_DEB_DIR}/${doc}.gz
                     COMMAND gzip -9nc ${doc_source} > ${QM_DEB_DIR}/${doc}.gz
                     DEPENDS ${doc_source} VERBATIM)
  list(APPEND QM_DEB_DOCS ${QM_DEB_DIR}/${doc}.gz)
endforeach()
add_custom_target(deb_docs ALL DEPENDS ${QM_DEB_DOCS})

install(FILES ${QM_DEB_DIR}/copyright ${QM_DEB_DIR}/changelog.gz DESTINATION share/doc/quillmere-desktop)
install(FILES ${QM_DEB_DIR}/quillmere-desktop.1.gz DESTINATION share/man/man1)
install(FILES ${CMAKE_SOURCE_DIR}/data/deb/lintian-overrides DESTINATION share/lintian/overrides
        RENAME quillmere-desktop)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmere-desktop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Quillmere)
set(CPACK_PACKAGE_CONTACT "Quillmere desktop developers <desktop@quillmere.chat>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Quillmere desktop app")
set(CPACK_PACKAGE_DESCRIPTION "The desktop client for the Quillmere chat service: one window with the
service in it, living in the notification area and running once per user.
In Tor mode it starts a Tor of its own, shows Tor's bootstrap progress on a
local connecting page, then opens the service's .onion address through that
Tor. In normal web mode it opens the service's public address directly.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://quillmere.chat/)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Not linked, but wanted: a tray host shows the tray icon (the window works
# without one), and the web engine plays media through GStreamer's plugins.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gstreamer1.0-plugins-good")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-shell-extension-appindicator")
include(CPack)
