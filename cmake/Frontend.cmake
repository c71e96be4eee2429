# The page's tests (frontend/): Vitest among the unit tests, Playwright in
# Debian's Chromium among the interop tests. scripts/build-frontend builds the
# page before the build; the wrapper rebuilds it when a source is newer.
add_test(NAME frontend_unit COMMAND ${PROJECT_SOURCE_DIR}/scripts/frontend-test unit)
add_test(NAME frontend_e2e
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/frontend-test e2e ${PROJECT_BINARY_DIR}/frontend-results)
set_tests_properties(frontend_unit PROPERTIES LABELS unit TIMEOUT 180 SKIP_RETURN_CODE 77)
set_tests_properties(frontend_e2e PROPERTIES LABELS interop TIMEOUT 300 SKIP_RETURN_CODE 77)
