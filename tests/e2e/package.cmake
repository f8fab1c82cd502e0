# The Debian package: made by CPack from the install rules (package_deb), its
# fields, files, lintian and the AppStream and desktop-entry validators
# (package_files), and the program run from the package unpacked into a
# throwaway root (e2e_package).
set(QM_DEB_OUT ${CMAKE_BINARY_DIR}/package)
add_test(NAME package_deb COMMAND ${CMAKE_CPACK_COMMAND} --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
                                  -B ${QM_DEB_OUT})
set_tests_properties(package_deb PROPERTIES LABELS "e2e;package" FIXTURES_SETUP qm_deb TIMEOUT 300)

add_test(NAME package_files COMMAND /usr/bin/python3 -m unittest -v test_package.PackageFiles
         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
set_tests_properties(package_files PROPERTIES LABELS "e2e;package" FIXTURES_REQUIRED qm_deb TIMEOUT 300
                     ENVIRONMENT "QM_DEB_DIR=${QM_DEB_OUT}")

qm_e2e_test(e2e_package test_package.InstalledProgram TIMEOUT 300 LABELS package)
set_property(TEST e2e_package APPEND PROPERTY ENVIRONMENT "QM_DEB_DIR=${QM_DEB_OUT}")
set_property(TEST e2e_package APPEND PROPERTY FIXTURES_REQUIRED qm_deb)
