# The WebView2 SDK for the Windows build: the Microsoft.Web.WebView2 NuGet
# package, pinned, restored with `dotnet restore` into this build folder when
# it is not there yet. Nothing of it is kept in the source tree. Without
# dotnet or NuGet the build goes on without the engine: the tests that stand
# in for the web view still build, the program and its installer do not.
#
# Sets QM_WEBVIEW2_FOUND, QM_WEBVIEW2_INCLUDE_DIR, QM_WEBVIEW2_LOADER and
# QM_WEBVIEW2_TARGET_VERSION (the SDK's runtime version, a wide string literal).
set(QM_WEBVIEW2_VERSION 1.0.2903.40)
set(QM_WEBVIEW2_PACKAGES ${CMAKE_BINARY_DIR}/nuget/packages)
set(QM_WEBVIEW2_ROOT ${QM_WEBVIEW2_PACKAGES}/microsoft.web.webview2/${QM_WEBVIEW2_VERSION}/build/native)
set(QM_WEBVIEW2_FOUND OFF)

if(NOT EXISTS ${QM_WEBVIEW2_ROOT}/include/WebView2.h)
  find_program(QM_DOTNET dotnet)
  if(QM_DOTNET)
    set(restore_dir ${CMAKE_BINARY_DIR}/nuget/restore)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/webview2-restore.csproj.in ${restore_dir}/restore.csproj @ONLY)
    # dotnet's own state stays in the build folder too.
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DOTNET_CLI_HOME=${CMAKE_BINARY_DIR}/nuget/home DOTNET_NOLOGO=1
              DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
              NUGET_HTTP_CACHE_PATH=${CMAKE_BINARY_DIR}/nuget/http-cache
              ${QM_DOTNET} restore restore.csproj --packages ${QM_WEBVIEW2_PACKAGES}
      WORKING_DIRECTORY ${restore_dir}
      RESULT_VARIABLE restore_status OUTPUT_VARIABLE restore_output ERROR_VARIABLE restore_output)
    if(NOT restore_status EQUAL 0)
      file(WRITE ${CMAKE_BINARY_DIR}/nuget/restore.log "${restore_output}")
      set(QM_WEBVIEW2_WHY "dotnet restore failed, see ${CMAKE_BINARY_DIR}/nuget/restore.log")
    endif()
  else()
    set(QM_WEBVIEW2_WHY "no dotnet")
  endif()
endif()

if(EXISTS ${QM_WEBVIEW2_ROOT}/include/WebView2.h AND EXISTS ${QM_WEBVIEW2_ROOT}/x64/WebView2Loader.dll)
  set(QM_WEBVIEW2_FOUND ON)
  set(QM_WEBVIEW2_INCLUDE_DIR ${QM_WEBVIEW2_ROOT}/include)
  set(QM_WEBVIEW2_LOADER ${QM_WEBVIEW2_ROOT}/x64/WebView2Loader.dll)
  # The runtime version this SDK is made for: the environment asks for at least that.
  file(STRINGS ${QM_WEBVIEW2_ROOT}/include/WebView2EnvironmentOptions.h version_line
       REGEX "#define CORE_WEBVIEW_TARGET_PRODUCT_VERSION")
  string(REGEX MATCH "L\"[0-9.]+\"" QM_WEBVIEW2_TARGET_VERSION "${version_line}")
  if(NOT QM_WEBVIEW2_TARGET_VERSION)
    message(FATAL_ERROR "the WebView2 SDK does not say its runtime version (CORE_WEBVIEW_TARGET_PRODUCT_VERSION)")
  endif()
  message(STATUS "WebView2 SDK ${QM_WEBVIEW2_VERSION}: ${QM_WEBVIEW2_ROOT}")
else()
  if(NOT QM_WEBVIEW2_WHY)
    set(QM_WEBVIEW2_WHY "the package lacks its header or loader")
  endif()
  message(STATUS "WebView2 SDK not available (${QM_WEBVIEW2_WHY}): building the tests without the engine; no program, no installer")
endif()
