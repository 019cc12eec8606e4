# The Windows release zip: `cmake --build <dir> --target package` writes harrowbay-windows.zip
# with the executable, the CA scripts and the Windows readme at its top level.
install(TARGETS harrowbay RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/scripts/ship/install-ca.bat
              ${PROJECT_SOURCE_DIR}/scripts/ship/uninstall-ca.bat
              ${PROJECT_SOURCE_DIR}/scripts/windows/README-windows.txt
        DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME harrowbay-windows)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_STRIP_FILES ON)
include(CPack)
