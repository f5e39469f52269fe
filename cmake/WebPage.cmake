# The web administration's page: TypeScript on Preact, type-checked by tsc and bundled by esbuild
# from web/ into <build>/webadmin, beside the program, which serves it from there (and from
# share/quintor/webadmin when installed). Needs the packages scripts/setup installs (npm ci).
set(QUINTOR_WEB_DIR ${CMAKE_SOURCE_DIR}/web)
set(QUINTOR_WEB_OUTPUT ${CMAKE_BINARY_DIR}/webadmin)
find_program(QUINTOR_NODE node)
if(QUINTOR_NODE AND EXISTS ${QUINTOR_WEB_DIR}/node_modules/.bin/esbuild)
  file(GLOB_RECURSE QUINTOR_WEB_SOURCES CONFIGURE_DEPENDS ${QUINTOR_WEB_DIR}/src/* ${QUINTOR_WEB_DIR}/public/*)
  add_custom_command(
    OUTPUT ${QUINTOR_WEB_OUTPUT}/app.js ${QUINTOR_WEB_OUTPUT}/index.html ${QUINTOR_WEB_OUTPUT}/style.css
    COMMAND ${QUINTOR_NODE} node_modules/typescript/bin/tsc --noEmit -p .
    COMMAND ${QUINTOR_NODE} build.mjs ${QUINTOR_WEB_OUTPUT}
    WORKING_DIRECTORY ${QUINTOR_WEB_DIR}
    DEPENDS ${QUINTOR_WEB_SOURCES} ${QUINTOR_WEB_DIR}/build.mjs ${QUINTOR_WEB_DIR}/tsconfig.json
            ${QUINTOR_WEB_DIR}/package-lock.json
    COMMENT "Building the web administration's page")
  add_custom_target(quintor_webadmin_page ALL DEPENDS ${QUINTOR_WEB_OUTPUT}/app.js)
  install(DIRECTORY ${QUINTOR_WEB_OUTPUT}/ DESTINATION share/quintor/webadmin)
  set(QUINTOR_HAVE_WEB_PAGE ON)
else()
  message(STATUS "The web administration's page is not built: run scripts/setup (node and web/node_modules)")
  set(QUINTOR_HAVE_WEB_PAGE OFF)
endif()
