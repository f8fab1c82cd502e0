# What the Windows cross build (cmake/mingw-w64-x86_64.cmake) needs beyond the
# toolchain: header-only and test libraries built for the target, and Wine
# as the emulator that runs the tests and the build-time helpers.

enable_language(RC)

# nlohmann_json is header-only, but its package config points at the host's
# /usr/include, which must never reach the target's compiler: use a copy of
# just its headers.
set(QM_WIN_THIRD_PARTY ${CMAKE_BINARY_DIR}/third_party)
file(COPY /usr/include/nlohmann DESTINATION ${QM_WIN_THIRD_PARTY}/include)
add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${QM_WIN_THIRD_PARTY}/include)
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)

# Wine with a prefix of this build's own (never the one in the home folder),
# made once here: a prefix made during test discovery would trip its time limit.
find_program(QM_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT QM_WINE)
  find_program(QM_WINE NAMES wine64 wine)
endif()
set(QM_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
# Quiet Wine, and no offer to install its .NET or HTML engine.
set(QM_WINE_ENV WINEPREFIX=${QM_WINEPREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=)
find_program(QM_WINESERVER NAMES wineserver PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(QM_WINE AND QM_WINESERVER)
  set(QM_WINE_RUN ${CMAKE_BINARY_DIR}/wine-run.sh)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${QM_WINE_RUN} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QM_WINE_RUN})
  if(NOT EXISTS ${QM_WINEPREFIX}/system.reg)
    message(STATUS "Making the Wine prefix ${QM_WINEPREFIX}")
    # Wine's services outlive wineboot: they get no pipe of ours to hold.
    list(JOIN QM_WINE_ENV " " wine_env)
    execute_process(COMMAND /bin/sh -c "exec /usr/bin/env ${wine_env} ${QM_WINE} wineboot --init </dev/null >/dev/null 2>&1"
                    RESULT_VARIABLE wineboot_status)
    # wineboot returns before the prefix is written out; wait for its server.
    execute_process(COMMAND /usr/bin/env ${QM_WINE_ENV} ${QM_WINESERVER} -w)
    if(NOT wineboot_status EQUAL 0 OR NOT EXISTS ${QM_WINEPREFIX}/system.reg)
      message(WARNING "wineboot failed (${wineboot_status}): the Windows tests cannot run here")
    endif()
  endif()
else()
  message(WARNING "Wine not found: the Windows tests cannot run here (install wine and wine64)")
endif()

if(QM_BUILD_TESTS)
  # GoogleTest from Debian's source package, built for the target.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
