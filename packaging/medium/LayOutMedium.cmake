# Lays out the installation medium for Linux:
#   OUT/Startell               the launcher (when it was built)
#   OUT/autoutil               "autoutil readme" shows the release notes
#   OUT/RELEASE-NOTES.txt
#   OUT/data/setup             installs the package below
#   OUT/data/rtsetup           installs the database runtime packages
#   OUT/data/medium-lib.sh     what the three scripts share
#   OUT/data/PACKAGE_*.deb
# cmake -DPACKAGE=drovana -DDEB_DIR=... -DOUT=... -DSCRIPTS=... -DNOTES=... [-DLAUNCHER=...] -P LayOutMedium.cmake
foreach(v PACKAGE DEB_DIR OUT SCRIPTS NOTES)
  if(NOT DEFINED ${v} OR "${${v}}" STREQUAL "")
    message(FATAL_ERROR "LayOutMedium: ${v} is not given")
  endif()
endforeach()

file(GLOB _debs "${DEB_DIR}/${PACKAGE}_*.deb")
list(LENGTH _debs _n)
if(NOT _n EQUAL 1)
  message(FATAL_ERROR "LayOutMedium: expected one ${PACKAGE}_*.deb in ${DEB_DIR}, found ${_n}")
endif()

file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}/data")
set(_exe OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(_ro OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(COPY "${SCRIPTS}/autoutil" DESTINATION "${OUT}" FILE_PERMISSIONS ${_exe})
file(COPY "${SCRIPTS}/setup" "${SCRIPTS}/rtsetup" DESTINATION "${OUT}/data" FILE_PERMISSIONS ${_exe})
file(COPY "${SCRIPTS}/medium-lib.sh" ${_debs} DESTINATION "${OUT}/data" FILE_PERMISSIONS ${_ro})
configure_file("${NOTES}" "${OUT}/RELEASE-NOTES.txt" COPYONLY)
if(DEFINED LAUNCHER AND NOT LAUNCHER STREQUAL "")
  file(COPY "${LAUNCHER}" DESTINATION "${OUT}" FILE_PERMISSIONS ${_exe})
endif()
message(STATUS "Installation medium laid out in ${OUT}")
