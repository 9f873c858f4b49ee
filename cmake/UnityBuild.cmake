# The sanitizer builds (presets ci and tsan) compile each target as unity batches
# (CMAKE_UNITY_BUILD): a batch of sources parses the standard, Qt and GoogleTest headers once and
# instantiates their templates once, which is most of a translation unit's compile time here.
# The sources below define names at file scope (anonymous namespaces, static constants) that
# another source of the same target defines too, so they are compiled on their own. A new
# "redefinition of" or "is ambiguous" error in a file's Unity/unity_N_cxx.cxx belongs here (or,
# where the sources share many such names, its target in the list after it).
set(orlune_unity_alone
  src/app core/CardTabController.cpp
  src/app core/MSBackupController.cpp
  src/app core/Panel_Progress.cpp
  src/app core/RecordEditors.cpp
  src/app core/ValueTransformers.cpp
  src/display core/DisplayDevicePorts.cpp
  src/drive MSFileCopier.cpp
  src/engine exfat/exFatData.cpp
  src/engine udf/repair/RepairSequence.cpp
  src/model cards/DeviceAbstract.cpp
  src/model cards/DeviceKiv_KR42.cpp
  src/model readers/DeviceMOLAKR42.cpp
  src/model readers/DeviceMOLAKW500.cpp
  src/platform/linux LinuxSystemTools.cpp
  src/platform/sim SimCore.cpp
  src/platform/sim SimKR42Reader.cpp
  src/platform/sim SimKivCard.cpp
  tests/fuzz UdfMetadataCheckFuzz.cpp
  tests model/dispatch/MainThreadDelegateTest.cpp
  tests model/readers/DeviceMOLAKR42Test.cpp
  tests model/readers/DeviceMOLAKR43Test.cpp
  tests model/smart/StorageSmartOracleTest.cpp
  tests model/storage/StorageFormatRaceTest.cpp
  tests model/storage/StorageFormatTest.cpp
  tests model/storage/StorageUtilityTest.cpp)
while(orlune_unity_alone)
  list(POP_FRONT orlune_unity_alone dir path)
  if(dir MATCHES "^tests" AND NOT ORLUNE_BUILD_TESTS)
    continue()
  endif()
  if(EXISTS ${PROJECT_SOURCE_DIR}/${dir}/${path})
    set_source_files_properties(${PROJECT_SOURCE_DIR}/${dir}/${path}
      DIRECTORY ${PROJECT_SOURCE_DIR}/${dir} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endwhile()
# Targets whose sources share many file-scope names (kMiB, quote, loc, ...): compiled one source
# at a time.
foreach(target app_widgets test_app test_display test_engine test_platform test_uninstaller)
  if(TARGET ${target})
    set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  endif()
endforeach()
