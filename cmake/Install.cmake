# What `cmake --install` (and `make install`) puts in place: tarnixd in <prefix>/bin, the systemd units where
# systemd looks for those of this prefix, the sysusers entry, the login agent's autostart entry and the polkit
# action. The units in dist/ name /usr/local/bin/tarnixd; the installed copies name the tarnixd of the prefix
# they were installed with (also when `cmake --install --prefix` changes it), so that they start what was
# installed beside them.
#
# systemd reads units and sysusers entries below /usr/local/lib as well as /usr/lib, but XDG autostart entries
# and polkit actions only from fixed places, so those two have absolute defaults. DESTDIR applies to all.
set(TARNIX_AUTOSTART_DIR "/etc/xdg/autostart" CACHE PATH "Where the login agent's autostart entry is installed")
set(TARNIX_POLKIT_ACTIONS_DIR "/usr/share/polkit-1/actions" CACHE PATH "Where the polkit action is installed")

# The installed tarnixd carries no debug information (a RelWithDebInfo build is some thirty times the size of the
# stripped file); the unstripped one stays in the build folder for debugging. The install scripts read
# CMAKE_INSTALL_DO_STRIP when they run, which `cmake --install --strip` sets; this sets it for a plain
# `cmake --install` too.
option(TARNIX_INSTALL_STRIPPED "Strip tarnixd when it is installed" ON)
if(TARNIX_INSTALL_STRIPPED)
  install(CODE "set(CMAKE_INSTALL_DO_STRIP TRUE)")
endif()
install(TARGETS tarnixd RUNTIME DESTINATION bin)

set(TARNIX_DIST ${TARNIX_ROOT}/dist)
set(TARNIX_STAGED ${CMAKE_BINARY_DIR}/dist-installed)
install(CODE "
  set(units
      \"systemd/system/tarnix.service|lib/systemd/system\"
      \"systemd/user/tarnix.service|lib/systemd/user\"
      \"systemd/user/tarnix-agent.service|lib/systemd/user\"
      \"xdg/autostart/tarnix-agent.desktop|${TARNIX_AUTOSTART_DIR}\")
  foreach(entry IN LISTS units)
    string(REPLACE \"|\" \";\" parts \"\${entry}\")
    list(GET parts 0 source)
    list(GET parts 1 destination)
    if(NOT IS_ABSOLUTE \"\${destination}\")
      set(destination \"\${CMAKE_INSTALL_PREFIX}/\${destination}\")
    endif()
    file(READ \"${TARNIX_DIST}/\${source}\" text)
    string(REPLACE \"/usr/local/bin/tarnixd\" \"\${CMAKE_INSTALL_PREFIX}/bin/tarnixd\" text \"\${text}\")
    get_filename_component(name \"\${source}\" NAME)
    get_filename_component(folder \"\${source}\" DIRECTORY)
    get_filename_component(folder \"\${folder}\" NAME)
    file(MAKE_DIRECTORY \"${TARNIX_STAGED}/\${folder}\")
    file(WRITE \"${TARNIX_STAGED}/\${folder}/\${name}\" \"\${text}\")
    file(INSTALL DESTINATION \"\${destination}\" TYPE FILE FILES \"${TARNIX_STAGED}/\${folder}/\${name}\")
  endforeach()
")

install(FILES ${TARNIX_DIST}/sysusers.d/tarnix.conf DESTINATION lib/sysusers.d)
install(FILES ${TARNIX_DIST}/polkit/org.tarnix.settings.policy DESTINATION ${TARNIX_POLKIT_ACTIONS_DIR})
