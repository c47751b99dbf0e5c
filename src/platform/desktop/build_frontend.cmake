# Builds frontend/dist, installing the page's npm packages first when they are missing or the
# lock file changed since they were installed.
# cmake -DNPM=<npm> -DDIR=<frontend> -P build_frontend.cmake
if(NOT EXISTS ${DIR}/node_modules/.bin/vite OR ${DIR}/package-lock.json IS_NEWER_THAN ${DIR}/node_modules/.package-lock.json)
  execute_process(COMMAND ${NPM} install --no-audit --no-fund --loglevel=error WORKING_DIRECTORY ${DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm install failed in ${DIR}")
  endif()
  file(TOUCH ${DIR}/node_modules/.package-lock.json)
endif()
execute_process(COMMAND ${NPM} run build --silent WORKING_DIRECTORY ${DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the front end did not build")
endif()
