# The command bridge in a real web view.
#
# qm_bridge_app is the program with another local page embedded: one that
# calls the commands itself and holds a remote frame and a sandboxed frame
# that try to. It lives in a tree of its own, whose resource folder holds a
# stand-in Tor: a SOCKS5 relay to loopback only, so the frames can load from
# the test's server through the web view's proxy.
set(QM_BRIDGE_ROOT ${CMAKE_BINARY_DIR}/bridge-app)
# The page's probes are fixtures/probe.js, the copy the Python tests use too.
set(QM_PROBE_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/probe.js)
file(READ ${QM_PROBE_SOURCE} QM_PROBE_JS)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QM_PROBE_SOURCE})
set(QM_BRIDGE_PAGE ${CMAKE_CURRENT_BINARY_DIR}/bridge_local_page.html)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/fixtures/bridge/local_page.html.in ${QM_BRIDGE_PAGE} @ONLY)
set(QM_BRIDGE_PAGE_CPP ${CMAKE_CURRENT_BINARY_DIR}/bridge_local_page.cpp)
add_custom_command(OUTPUT ${QM_BRIDGE_PAGE_CPP}
                   COMMAND ${CMAKE_COMMAND} -DINPUT=${QM_BRIDGE_PAGE} -DOUTPUT=${QM_BRIDGE_PAGE_CPP} -DSYMBOL=index_html
                           -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
                   DEPENDS ${QM_BRIDGE_PAGE} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake VERBATIM)

# Our object defines qm::embedded::index_html before the linker looks into
# quillmere_core, so the core's own page object is never pulled in.
add_executable(qm_bridge_app ${CMAKE_SOURCE_DIR}/src/main.cpp ${QM_BRIDGE_PAGE_CPP})
target_link_libraries(qm_bridge_app PRIVATE quillmere_core quillmere_shell_gtk)
set_target_properties(qm_bridge_app PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QM_BRIDGE_ROOT}/bin)

set(QM_BRIDGE_TOR ${QM_BRIDGE_ROOT}/share/quillmere-desktop/tor/tor)
add_custom_command(OUTPUT ${QM_BRIDGE_TOR}
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${QM_BRIDGE_ROOT}/share/quillmere-desktop/tor
                   COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/bridge/fake_socks_tor.py
                           ${QM_BRIDGE_TOR}
                   DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/bridge/fake_socks_tor.py VERBATIM)
add_custom_target(qm_bridge_tor ALL DEPENDS ${QM_BRIDGE_TOR})
add_dependencies(qm_bridge_app qm_bridge_tor)

qm_e2e_test(e2e_bridge test_bridge BINARY qm_bridge_app TIMEOUT 300 LABELS bridge)
