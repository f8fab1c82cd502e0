# `cmake --build build-win --target installer`: Quillmere-Setup-<version>.exe
# from the installed layout, with Debian's makensis.
set(QM_SETUP ${CMAKE_BINARY_DIR}/Quillmere-Setup-${PROJECT_VERSION}.exe)
find_program(QM_MAKENSIS makensis)
if(NOT QM_WEBVIEW2_FOUND)
  add_custom_target(installer
    COMMAND ${CMAKE_COMMAND} -E echo "installer: the WebView2 SDK was not restored (${QM_WEBVIEW2_WHY}), so there is no program to install; install dotnet, reach NuGet and configure again"
    COMMAND ${CMAKE_COMMAND} -E false VERBATIM)
elseif(NOT QM_MAKENSIS)
  add_custom_target(installer
    COMMAND ${CMAKE_COMMAND} -E echo "installer: makensis not found (install Debian's nsis)"
    COMMAND ${CMAKE_COMMAND} -E false VERBATIM)
else()
  set(stage ${CMAKE_BINARY_DIR}/installer-stage)
  add_custom_target(installer
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
    # The optimised build, stripped of its debug information, as the Debian
    # package ships it.
    COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix ${stage} --strip
    COMMAND ${QM_MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DSTAGE=${stage} -DOUTFILE=${QM_SETUP}
            ${CMAKE_SOURCE_DIR}/packaging/windows/installer.nsi
    BYPRODUCTS ${QM_SETUP}
    COMMENT "Making ${QM_SETUP}" VERBATIM)
  # Everything the stage installs: the program, the built-in bridges and,
  # below, Tor with its transports.
  add_dependencies(installer quillmere-desktop bridge_resources)
  if(TARGET tor_resources)
    add_dependencies(installer tor_resources)
  endif()
endif()
