# Build step: packs the driver bundle into a tar and writes the manifest that
# names its version, the tar's sha256 and when it was built.
#   cmake -DBUNDLE_DIR=<dir>/VeyraAudio.driver -DVERSION=x.y.z -DOUT_DIR=<resources> -P MakeDriverPackage.cmake
foreach(var BUNDLE_DIR VERSION OUT_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "MakeDriverPackage: ${var} is not set")
  endif()
endforeach()
get_filename_component(bundle_parent "${BUNDLE_DIR}" DIRECTORY)
get_filename_component(bundle_name "${BUNDLE_DIR}" NAME)
file(MAKE_DIRECTORY "${OUT_DIR}")
set(tar "${OUT_DIR}/VeyraAudio-driver.tar")
set(manifest "${OUT_DIR}/VeyraAudio-driver.manifest.json")
file(REMOVE "${tar}.part")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E tar cf "${tar}.part" --format=gnutar "--mtime=2000-01-01 00:00:00 UTC" "${bundle_name}"
  WORKING_DIRECTORY "${bundle_parent}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "MakeDriverPackage: tar failed (${rc})")
endif()
file(RENAME "${tar}.part" "${tar}")
file(SHA256 "${tar}" sha)
string(TIMESTAMP built_at "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE "${manifest}.part" "{\n  \"version\": \"${VERSION}\",\n  \"sha256\": \"${sha}\",\n  \"built_at\": \"${built_at}\"\n}\n")
file(RENAME "${manifest}.part" "${manifest}")
