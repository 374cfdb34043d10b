# Included from the top CMakeLists.txt once the quenmark target exists; include() keeps its
# scope, so tests/ sees what is set here (QUENMARK_RELEASE_PACKS, QUENMARK_SETUP, QUENMARK_STAGE,
# QUENMARK_TARBALL, QUENMARK_RELEASE_NODE, QUENMARK_NODE_WIN_EXE).
#
# The release downloads of this build's system, staged in the build folder (release/): on
# Windows the zip of the install layout and the per-user installer, signed when
# QUENMARK_SIGN_PKCS12 is set in the build's environment (packaging/sign); on Linux x64 the
# tarball with the install scripts and the desktop entry. Each with its part of BUILDINFO.
# scripts/package-release puts both systems' downloads into build/dist (packaging/publish).
# The stamp is what the build tracks, so scripts/package-release removes it to pack again.
set(QUENMARK_STAGE_DIR "${PROJECT_BINARY_DIR}/release")
set(QUENMARK_STAGED "${QUENMARK_STAGE_DIR}/downloads")
set(QUENMARK_RELEASE_STAMP "${QUENMARK_STAGE_DIR}/packed.stamp")
set(release_missing "")
if(WIN32)
  set(QUENMARK_NODE_WIN_EXE "${PROJECT_SOURCE_DIR}/build/node-win/node.exe" CACHE FILEPATH
    "The Windows node.exe that the release and the end-to-end tests put beside Quenmark.exe")
  set(QUENMARK_RELEASE_NODE "${QUENMARK_NODE_WIN_EXE}")
  set(release_fetch "scripts/fetch-node win")
  set(QUENMARK_STAGE "${QUENMARK_STAGE_DIR}/Quenmark-${PROJECT_VERSION}-win64")
  set(QUENMARK_SETUP "${QUENMARK_STAGED}/Quenmark-${PROJECT_VERSION}-win64-setup.exe")
  set(release_outputs ${QUENMARK_SETUP} ${QUENMARK_STAGED}/Quenmark-${PROJECT_VERSION}-win64.zip)
  set(release_script pack-windows)
  set(release_tools QUENMARK_RC=${CMAKE_RC_COMPILER})
  set(release_inputs packaging/quenmark.nsi packaging/accounts.nsh packaging/list-install-files
    packaging/quenmark.ico packaging/sign)
  find_program(MAKENSIS makensis)
  find_program(ZIP zip)
  if(NOT MAKENSIS)
    string(APPEND release_missing " makensis (Debian package nsis);")
  endif()
  if(NOT ZIP)
    string(APPEND release_missing " zip (Debian package zip);")
  endif()
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64"
    AND QUENMARK_STATIC)
  set(QUENMARK_NODE_LINUX "${PROJECT_SOURCE_DIR}/build/node-linux/node" CACHE FILEPATH
    "The Linux node that the release puts beside quenmark")
  set(QUENMARK_RELEASE_NODE "${QUENMARK_NODE_LINUX}")
  set(release_fetch "scripts/fetch-node linux")
  set(QUENMARK_TARBALL "${QUENMARK_STAGED}/quenmark-${PROJECT_VERSION}-${QUENMARK_PLATFORM}.tar.gz")
  set(release_outputs ${QUENMARK_TARBALL})
  set(release_script pack-linux)
  set(release_tools QUENMARK_STRIP=${CMAKE_STRIP})
  file(GLOB_RECURSE release_inputs CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
    ${PROJECT_SOURCE_DIR}/packaging/linux/* ${PROJECT_SOURCE_DIR}/packaging/icons/*)
else()
  set(QUENMARK_RELEASE OFF)  # nothing is released for this system
endif()
if(QUENMARK_RELEASE)
  if(NOT EXISTS "${QUENMARK_RELEASE_NODE}")
    string(APPEND release_missing " ${QUENMARK_RELEASE_NODE} (${release_fetch});")
  endif()
  if(release_missing STREQUAL "")
    set(QUENMARK_RELEASE_PACKS TRUE)
    file(GLOB_RECURSE sample_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/sample/app/*)
    list(TRANSFORM release_inputs PREPEND ${PROJECT_SOURCE_DIR}/)
    add_custom_command(
      OUTPUT ${QUENMARK_RELEASE_STAMP}
      BYPRODUCTS ${release_outputs} ${QUENMARK_STAGED}/BUILDINFO
      COMMAND ${CMAKE_COMMAND} -E env QUENMARK_CXX=${CMAKE_CXX_COMPILER}
        QUENMARK_LD=${CMAKE_LINKER} ${release_tools}
        ${PROJECT_SOURCE_DIR}/packaging/${release_script} ${PROJECT_VERSION}
        $<TARGET_FILE:quenmark> ${QUENMARK_RELEASE_NODE} ${PROJECT_SOURCE_DIR} ${QUENMARK_STAGE_DIR}
      COMMAND ${CMAKE_COMMAND} -E touch ${QUENMARK_RELEASE_STAMP}
      DEPENDS quenmark ${QUENMARK_RELEASE_NODE} ${sample_files} ${release_inputs}
        ${PROJECT_SOURCE_DIR}/packaging/${release_script} ${PROJECT_SOURCE_DIR}/packaging/lib.sh
      COMMENT "Packing the ${CMAKE_SYSTEM_NAME} release downloads")
    add_custom_target(release ALL DEPENDS ${QUENMARK_RELEASE_STAMP})
  else()
    message(STATUS "The release is not packed here, and its tests are reported as skipped; missing:${release_missing} then configure again")
    # Asked for without what it needs, the release says what is missing.
    add_custom_target(release
      COMMAND ${CMAKE_COMMAND} -E echo "The ${CMAKE_SYSTEM_NAME} release needs what is missing here:${release_missing} then configure again."
      COMMAND ${CMAKE_COMMAND} -E false
      VERBATIM)
  endif()
endif()
