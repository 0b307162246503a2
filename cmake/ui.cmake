# The web UI: npm ci when the lock changes, then a type check and the production build into
# the build tree whenever ui/ changes. The result is exactly five files (index.html,
# one script, one style sheet, the Latin file of each of the two type families); the shell
# embeds that directory.
find_program(QUORBEL_NODE node REQUIRED)
find_program(QUORBEL_NPM npm REQUIRED)
find_program(QUORBEL_FLOCK flock REQUIRED)

set(QUORBEL_UI_SOURCE ${PROJECT_SOURCE_DIR}/ui)
set(QUORBEL_UI_WORK ${CMAKE_BINARY_DIR}/ui)
set(QUORBEL_UI_DIST ${QUORBEL_UI_WORK}/dist)
set(QUORBEL_UI_TARGET quorbel_ui)
# Touched after every successful build of QUORBEL_UI_DIST: a file-level dependency for
# whatever embeds the directory (with add_dependencies on QUORBEL_UI_TARGET).
set(QUORBEL_UI_STAMP ${QUORBEL_UI_WORK}/build.stamp)
# What an embedding step lists in its DEPENDS so it runs after every new build.
set(QUORBEL_UI_DEPENDS ${QUORBEL_UI_STAMP} ${QUORBEL_UI_TARGET})

# Every build tree (plain, sanitizer) installs into the one ui/node_modules: a lock keeps
# one tree's npm ci from running under another tree's build.
set(ui_lock ${QUORBEL_UI_SOURCE}/.build.lock)
set(npm_stamp ${QUORBEL_UI_WORK}/npm-ci.stamp)
add_custom_command(
  OUTPUT ${npm_stamp}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QUORBEL_UI_WORK}
  COMMAND ${QUORBEL_FLOCK} ${ui_lock} ${QUORBEL_NPM} ci --no-audit --no-fund --no-update-notifier --loglevel=error
  COMMAND ${CMAKE_COMMAND} -E touch ${npm_stamp}
  DEPENDS ${QUORBEL_UI_SOURCE}/package-lock.json ${QUORBEL_UI_SOURCE}/package.json
  WORKING_DIRECTORY ${QUORBEL_UI_SOURCE}
  COMMENT "npm ci (ui)"
  USES_TERMINAL
  VERBATIM)

file(GLOB_RECURSE ui_sources CONFIGURE_DEPENDS ${QUORBEL_UI_SOURCE}/src/*)
set(ui_stamp ${QUORBEL_UI_STAMP})
add_custom_command(
  OUTPUT ${ui_stamp}
  COMMAND ${QUORBEL_FLOCK} ${ui_lock} ${QUORBEL_NODE} node_modules/typescript/bin/tsc --noEmit
  COMMAND ${CMAKE_COMMAND} -E env QUORBEL_UI_OUT=${QUORBEL_UI_DIST}
          ${QUORBEL_FLOCK} ${ui_lock} ${QUORBEL_NODE} node_modules/vite/bin/vite.js build --logLevel warn
  COMMAND ${CMAKE_COMMAND} -DDIST=${QUORBEL_UI_DIST} -P ${PROJECT_SOURCE_DIR}/cmake/ui_check.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${ui_stamp}
  DEPENDS ${npm_stamp} ${ui_sources}
          ${QUORBEL_UI_SOURCE}/index.html ${QUORBEL_UI_SOURCE}/vite.config.ts ${QUORBEL_UI_SOURCE}/tsconfig.json
          ${PROJECT_SOURCE_DIR}/cmake/ui_check.cmake
  WORKING_DIRECTORY ${QUORBEL_UI_SOURCE}
  COMMENT "Type check and build of the web UI"
  USES_TERMINAL
  VERBATIM)
add_custom_target(${QUORBEL_UI_TARGET} ALL DEPENDS ${ui_stamp})
message(STATUS "Web UI build directory: ${QUORBEL_UI_DIST}")
