# The database drivers and the SSH tunnel, one module each (libvesk-pg.so, libvesk-mysql.so,
# libvesk-tds.so, libvesk-ssh.so), opened with dlopen only by what connects to a database. Each
# is one source file over its client library and the C table of sqldriver.h (sshtunnel.h).
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
find_library(SYBDB_LIBRARY NAMES sybdb REQUIRED)

function(vesk_module name source)
  add_library(vesk-${name} MODULE ${CMAKE_CURRENT_SOURCE_DIR}/dbbrowser/drivers/${source})
  target_include_directories(vesk-${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(vesk-${name} PRIVATE ${ARGN} Threads::Threads)
  set_target_properties(vesk-${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(vesk-${name} PRIVATE -Wl,--no-undefined -Wl,--as-needed)
  # The executable and the test programs find the modules beside them.
  add_dependencies(vesk vesk-${name})
endfunction()

vesk_module(pg pg.cpp PkgConfig::LIBPQ)
vesk_module(mysql mysql.cpp PkgConfig::MARIADB)
vesk_module(tds tds.cpp ${SYBDB_LIBRARY})
vesk_module(ssh ssh.cpp PkgConfig::LIBSSH)
