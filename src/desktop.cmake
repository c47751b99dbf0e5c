# The desktop module libvesk-desktop.so: the window shell on GTK 3 + WebKitGTK 4.1 with the
# packed front end, loaded with dlopen by desktop mode only. It carries its own copy of vesk_core
# and links libstdc++ dynamically, so only C types cross into it.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)
find_program(NPM npm REQUIRED)

# Test builds may let a WebDriver session drive the window, and only when started with --automation.
option(VESK_AUTOMATION "Allow WebDriver automation when asked (test builds)" ${VESK_TESTS})
if(VESK_AUTOMATION)
  target_compile_definitions(vesk_core PRIVATE VESK_AUTOMATION)
endif()

set(VESK_FRONTEND_DIR ${PROJECT_SOURCE_DIR}/frontend)
set(VESK_BINDINGS ${VESK_FRONTEND_DIR}/src/generated/bindings.ts)

# The page's bindings come from the registry of bound operations; a clash of ids fails here.
add_executable(vesk-bindgen ${CMAKE_CURRENT_SOURCE_DIR}/shell/desktop/bindgen.cpp)
target_link_libraries(vesk-bindgen PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,vesk_core>")
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/bindings.stamp
  COMMAND vesk-bindgen ${VESK_BINDINGS}
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/bindings.stamp
  DEPENDS vesk-bindgen
  COMMENT "Generating the page's bindings")

file(GLOB_RECURSE VESK_FRONTEND_SOURCES CONFIGURE_DEPENDS
  ${VESK_FRONTEND_DIR}/src/*.ts ${VESK_FRONTEND_DIR}/src/*.tsx ${VESK_FRONTEND_DIR}/src/*.css
  ${VESK_FRONTEND_DIR}/public/*)
list(FILTER VESK_FRONTEND_SOURCES EXCLUDE REGEX "/generated/|\\.test\\.tsx?$")
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/frontend.stamp
  COMMAND ${CMAKE_COMMAND} -DNPM=${NPM} -DDIR=${VESK_FRONTEND_DIR}
    -P ${CMAKE_CURRENT_SOURCE_DIR}/platform/desktop/build_frontend.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/frontend.stamp
  DEPENDS ${CMAKE_BINARY_DIR}/bindings.stamp ${VESK_FRONTEND_SOURCES}
    ${VESK_FRONTEND_DIR}/index.html ${VESK_FRONTEND_DIR}/package.json ${VESK_FRONTEND_DIR}/vite.config.ts
  COMMENT "Building the front end")

set(VESK_FRONTEND_PACK ${CMAKE_CURRENT_BINARY_DIR}/frontend_resources.c)
add_custom_command(OUTPUT ${VESK_FRONTEND_PACK}
  COMMAND ${CMAKE_COMMAND} -DDIST=${VESK_FRONTEND_DIR}/dist -DOUT=${VESK_FRONTEND_PACK}
    -DCOMPILER=${GLIB_COMPILE_RESOURCES} -P ${CMAKE_CURRENT_SOURCE_DIR}/platform/desktop/pack_frontend.cmake
  DEPENDS ${CMAKE_BINARY_DIR}/frontend.stamp ${CMAKE_CURRENT_SOURCE_DIR}/platform/desktop/pack_frontend.cmake
  COMMENT "Packing the front end")

set(VESK_MODULE_SOURCES ${VESK_DESKTOP_SOURCES})
list(FILTER VESK_MODULE_SOURCES EXCLUDE REGEX "/bindgen\\.cpp$")
add_library(vesk-desktop MODULE ${VESK_MODULE_SOURCES} ${VESK_FRONTEND_PACK})
set_source_files_properties(${VESK_FRONTEND_PACK} PROPERTIES COMPILE_OPTIONS "-w")
target_compile_options(vesk-desktop PRIVATE -Wno-deprecated-declarations)
target_link_libraries(vesk-desktop PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,vesk_core>"
  PkgConfig::GTK3 PkgConfig::WEBKIT PkgConfig::LIBNOTIFY)
target_link_options(vesk-desktop PRIVATE -Wl,-Bsymbolic -Wl,--exclude-libs,ALL)
if(VESK_AUTOMATION)
  target_compile_definitions(vesk-desktop PRIVATE VESK_AUTOMATION)
endif()
# Building vesk builds its desktop module too.
add_dependencies(vesk vesk-desktop)
