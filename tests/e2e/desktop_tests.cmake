# Tests of the desktop module: the page's own tests (vitest) and the real window driven through
# WebKitWebDriver under Xvfb, in a D-Bus session of its own.
if(TARGET vesk-desktop)
  add_test(NAME frontend.vitest COMMAND npx --no-install vitest run
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/frontend)
  set_tests_properties(frontend.vitest PROPERTIES TIMEOUT 300)
  if(VESK_AUTOMATION)
    add_test(NAME e2e.desktop
      COMMAND dbus-run-session -- python3 ${CMAKE_CURRENT_LIST_DIR}/desktop_e2e.py $<TARGET_FILE:vesk>
        ${CMAKE_BINARY_DIR}/artifacts)
    set_tests_properties(e2e.desktop PROPERTIES TIMEOUT 600)
  endif()
endif()
