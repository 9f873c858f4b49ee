# Runs inside `cmake --install`: the installed paths as this installation lays them out, below
# CMAKE_INSTALL_PREFIX as the install uses it (`--prefix` changes it; the programs follow it at
# run time, platform/InstallLayout.h). Set by the caller: ORLUNE_BINDIR, ORLUNE_LIBEXECDIR,
# ORLUNE_DATADIR (relative to the prefix as GNUInstallDirs gives them, or absolute).
# Defines CMAKE_INSTALL_FULL_BINDIR, ORLUNE_HELPER_INSTALL_DIR, ORLUNE_UNINSTALL_SCRIPT (the
# names the templates use), ORLUNE_PRODUCT_FOLDERS (the folders only the product uses: the
# uninstall removes them once empty, and no other) and orlune_install_configured().
function(orlune_installed_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    string(REGEX REPLACE "/+$" "" prefix "${CMAKE_INSTALL_PREFIX}")
    set(${out} "${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

orlune_installed_dir(CMAKE_INSTALL_FULL_BINDIR "${ORLUNE_BINDIR}")
orlune_installed_dir(ORLUNE_HELPER_INSTALL_DIR "${ORLUNE_LIBEXECDIR}/orlune")
orlune_installed_dir(ORLUNE_RESOURCE_INSTALL_DIR "${ORLUNE_DATADIR}/orlune")
set(ORLUNE_UNINSTALL_SCRIPT "${ORLUNE_HELPER_INSTALL_DIR}/uninstall.sh")
set(ORLUNE_PRODUCT_FOLDERS "${ORLUNE_HELPER_INSTALL_DIR}" "${ORLUNE_RESOURCE_INSTALL_DIR}")

# Writes template with the paths above into work and installs it as name in destination
# (relative to the prefix, or absolute), readable by all; file(INSTALL) adds DESTDIR and records
# it in the installation's manifest (CMAKE_INSTALL_MANIFEST_FILES: a macro, so that the record
# is made in the installation's own scope).
macro(orlune_install_configured template destination name work)
  orlune_installed_dir(orlune_configured_folder "${destination}")
  configure_file("${template}" "${work}/${name}" @ONLY)
  file(INSTALL DESTINATION "${orlune_configured_folder}" TYPE FILE FILES "${work}/${name}"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endmacro()
