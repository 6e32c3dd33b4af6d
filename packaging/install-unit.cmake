# Installs the systemd unit and the fleet drop-in with the program's installed path in their
# ExecStart= lines: run by `cmake --install`, so that --prefix given then is the one they name.
# WLCTRACE_SOURCE, WLCTRACE_BINDIR and WLCTRACE_DOCDIR (relative to the prefix) and
# WLCTRACE_UNIT_DIR (relative to it, or absolute) come from the build.
set(program "${CMAKE_INSTALL_PREFIX}/${WLCTRACE_BINDIR}/wlctrace")
foreach(pair "wlctrace@.service;${WLCTRACE_UNIT_DIR}" "fleet.conf;${WLCTRACE_DOCDIR}/examples")
  list(GET pair 0 name)
  list(GET pair 1 folder)
  if(NOT IS_ABSOLUTE "${folder}")
    set(folder "${CMAKE_INSTALL_PREFIX}/${folder}")
  endif()
  file(READ "${WLCTRACE_SOURCE}/packaging/${name}" text)
  string(REPLACE "/usr/local/bin/wlctrace" "${program}" text "${text}")
  set(staged "${CMAKE_CURRENT_BINARY_DIR}/install-staged/${name}")
  file(WRITE "${staged}" "${text}")
  file(INSTALL "${staged}" DESTINATION "${folder}"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
