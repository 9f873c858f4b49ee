# Installs the build tree below a staging folder with a prefix of its own and checks that udev's
# rules and polkit's action land where udev and polkit read them (not below the prefix), and
# that the action names the helper where it was installed.
# -D BINARY_DIR=<build tree> -D STAGE=<empty folder> -D UDEV_DIR=<udevdir> -D POLKIT_DIR=<actions>
#    -D HELPER_DIR=<helper install folder>
file(REMOVE_RECURSE "${STAGE}")
set(ENV{DESTDIR} "${STAGE}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BINARY_DIR}" --prefix /opt/orlune-elsewhere
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
foreach(expected
    "${UDEV_DIR}/rules.d/70-orlune-devices.rules"
    "${UDEV_DIR}/rules.d/71-orlune-hxb-media.rules"
    "${POLKIT_DIR}/com.tavo.memory.apps.utility.Orlune.policy"
    "${HELPER_DIR}/deviceHelper")
  if(NOT EXISTS "${STAGE}${expected}")
    message(FATAL_ERROR "not installed: ${expected}")
  endif()
endforeach()
file(GLOB_RECURSE misplaced "${STAGE}/opt/orlune-elsewhere/*.rules" "${STAGE}/opt/orlune-elsewhere/*.policy")
if(misplaced)
  message(FATAL_ERROR "installed below the prefix, where udev and polkit never look: ${misplaced}")
endif()
file(READ "${STAGE}${POLKIT_DIR}/com.tavo.memory.apps.utility.Orlune.policy" policy)
string(FIND "${policy}" "exec.path\">${HELPER_DIR}/deviceHelper<" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the polkit action does not name ${HELPER_DIR}/deviceHelper")
endif()
file(REMOVE_RECURSE "${STAGE}")
