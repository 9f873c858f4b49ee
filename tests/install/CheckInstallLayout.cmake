# Installs the build tree below a staging folder with a prefix of its own (`--prefix`, not the
# configured one) and an administrator's umask 002, and checks that udev's rules and polkit's
# action land where udev and polkit read them (not below the prefix); that everything else
# follows the prefix: the programs, the helper, the resources, the uninstall script and the paths
# the installed files name (the desktop entries' Exec=, the polkit action's helper and script,
# the uninstall script's list); and that no folder or file is writable by others than its owner.
# -D BINARY_DIR=<build tree> -D STAGE=<empty folder> -D UDEV_DIR=<udevdir> -D POLKIT_DIR=<actions>
#    -D CONFIGURED_PREFIX=<configured install prefix> -D BIN_DIR=<bindir> -D LIBEXEC_DIR=<libexecdir>
#    -D DATA_DIR=<datadir> (the last three relative to the prefix)
set(prefix /opt/orlune-elsewhere)
file(REMOVE_RECURSE "${STAGE}")
if(NOT STAGE MATCHES "^/.+")
  message(FATAL_ERROR "STAGE must name a staging folder")
endif()
execute_process(COMMAND sh -c "umask 002 && DESTDIR=\"$3\" exec \"$0\" --install \"$1\" --prefix \"$2\""
                        "${CMAKE_COMMAND}" "${BINARY_DIR}" "${prefix}" "${STAGE}"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
set(helper_dir "${prefix}/${LIBEXEC_DIR}/orlune")
set(script "${helper_dir}/uninstall.sh")
foreach(expected
    "${UDEV_DIR}/rules.d/70-orlune-devices.rules"
    "${UDEV_DIR}/rules.d/71-orlune-hxb-media.rules"
    "${POLKIT_DIR}/com.tavo.memory.apps.utility.Orlune.policy"
    "${prefix}/${BIN_DIR}/OrluneUtility"
    "${helper_dir}/deviceHelper"
    "${script}"
    "${prefix}/${DATA_DIR}/orlune/zar_1.json"
    "${prefix}/${DATA_DIR}/orlune/strings/en.json")
  if(NOT EXISTS "${STAGE}${expected}")
    message(FATAL_ERROR "not installed: ${expected}")
  endif()
endforeach()
file(GLOB_RECURSE misplaced "${STAGE}${prefix}/*.rules" "${STAGE}${prefix}/*.policy")
if(misplaced)
  message(FATAL_ERROR "installed below the prefix, where udev and polkit never look: ${misplaced}")
endif()
# Nothing below the configured prefix (unless it is the one given).
if(NOT CONFIGURED_PREFIX STREQUAL prefix AND EXISTS "${STAGE}${CONFIGURED_PREFIX}")
  file(GLOB_RECURSE stray "${STAGE}${CONFIGURED_PREFIX}/*")
  message(FATAL_ERROR "installed below the configured prefix ${CONFIGURED_PREFIX}, not the given one: ${stray}")
endif()

# The installed files name the installed paths.
file(READ "${STAGE}${POLKIT_DIR}/com.tavo.memory.apps.utility.Orlune.policy" policy)
foreach(named "${helper_dir}/deviceHelper" "${script}")
  string(FIND "${policy}" "exec.path\">${named}<" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the polkit action does not name ${named}")
  endif()
endforeach()
file(GLOB entries "${STAGE}${prefix}/${DATA_DIR}/applications/*.desktop")
list(LENGTH entries count)
if(NOT count EQUAL 3)
  message(FATAL_ERROR "expected three desktop entries below the prefix, found: ${entries}")
endif()
foreach(entry IN LISTS entries)
  file(STRINGS "${entry}" exec REGEX "^Exec=")
  string(REGEX REPLACE "^Exec=(env [^ ]+ )?" "" program "${exec}")
  string(FIND "${program}" "${prefix}/${BIN_DIR}/" at)
  if(NOT at EQUAL 0 OR NOT EXISTS "${STAGE}${program}")
    message(FATAL_ERROR "${entry}: ${exec} does not name a program installed below ${prefix}")
  endif()
endforeach()
# The script's two lists (the files, then the folders), as their here-documents hold them.
file(READ "${STAGE}${script}" text)
set(listed "")
foreach(list_name ORLUNE_INSTALLED_FILES ORLUNE_INSTALLED_FOLDERS)
  if(NOT text MATCHES "<<'${list_name}'\n([^']*)\n${list_name}\n")
    message(FATAL_ERROR "the uninstall script holds no list ${list_name}")
  endif()
  string(REPLACE "\n" ";" lines "${CMAKE_MATCH_1}")
  list(APPEND listed ${lines})
endforeach()
foreach(path IN LISTS listed)
  string(FIND "${path}" "${prefix}/" below_prefix)
  string(FIND "${path}" "${UDEV_DIR}/" below_udev)
  string(FIND "${path}" "${POLKIT_DIR}/" below_polkit)
  string(FIND "${path}" "/etc/" below_etc)
  if(NOT below_prefix EQUAL 0 AND NOT below_udev EQUAL 0 AND NOT below_polkit EQUAL 0 AND NOT below_etc EQUAL 0)
    message(FATAL_ERROR "the uninstall script lists ${path}, which this installation did not put there")
  endif()
endforeach()

# umask 002 made nothing group-writable: the uninstaller trusts the helper's folder.
execute_process(COMMAND find "${STAGE}" -mindepth 1 -perm /022 OUTPUT_VARIABLE writable RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT writable STREQUAL "")
  message(FATAL_ERROR "writable by others than the owner after an install with umask 002:\n${writable}")
endif()
file(REMOVE_RECURSE "${STAGE}")
