# A package's Debian changelog, compressed as Debian keeps it (no name or
# time stamp inside the gzip), with the version the build made from the
# stored image. The date is the commit's, so the same sources make the same
# package.
#
#   cmake -DPACKAGE=... -DVERSION_FILE=... -DMAINTAINER=... -DDATE=... -DOUT=<changelog> -P FwChangelog.cmake
file(READ "${VERSION_FILE}" version)
file(WRITE "${OUT}"
     "${PACKAGE} (${version}) stable; urgency=medium\n\n"
     "  * Release ${version}.\n\n"
     " -- ${MAINTAINER}  ${DATE}\n")
find_program(FW_GZIP gzip REQUIRED)
execute_process(COMMAND ${FW_GZIP} -9nf "${OUT}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip of ${OUT} failed")
endif()
