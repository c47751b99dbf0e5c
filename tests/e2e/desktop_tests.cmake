# Tests of the desktop module: the page's own tests (vitest) and the real window driven through
# WebKitWebDriver under Xvfb, in a D-Bus session of its own: every tests/e2e/*_e2e.py is one test.
if(TARGET vesk-desktop)
  add_test(NAME frontend.vitest COMMAND npx --no-install vitest run
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/frontend)
  # COST: ctest starts the longest tests first, so none is left to run alone at the end.
  set_tests_properties(frontend.vitest PROPERTIES TIMEOUT 300 COST 60)
  if(VESK_AUTOMATION)
    file(GLOB e2e_scripts CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_e2e.py)
    foreach(script ${e2e_scripts})
      get_filename_component(name ${script} NAME_WE)
      string(REGEX REPLACE "_e2e$" "" name ${name})
      add_test(NAME e2e.${name}
        COMMAND dbus-run-session -- python3 ${script} $<TARGET_FILE:vesk> ${CMAKE_BINARY_DIR}/artifacts)
      set_tests_properties(e2e.${name} PROPERTIES TIMEOUT 600 COST 30)
      if(name STREQUAL "look")  # every page in two themes, each checked for accessibility
        set_tests_properties(e2e.${name} PROPERTIES TIMEOUT 1200 COST 150)
      endif()
      if(name MATCHES "^(databases|dbwindow)$")
        set_tests_properties(e2e.${name} PROPERTIES FIXTURES_REQUIRED db_services ENVIRONMENT ${VESK_SERVICES_ENV})
      endif()
    endforeach()
  endif()
endif()
