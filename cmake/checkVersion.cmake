# SPDX-License-Identifier: MIT
# cmake -DVERSION=x.y.z -DSOURCE=dir -DBIN=dir -P checkVersion.cmake: every
# place that states the upstream version states VERSION, the one set in the
# top-level CMakeLists.txt: the libraries' header macros, the Python
# package (pyproject.toml and the module's __version__), the Debian
# changelog and the tools' --version lines.
set(faults "")
macro(expect what found)
  if(NOT "${found}" STREQUAL "${VERSION}")
    string(APPEND faults "  ${what} says '${found}'\n")
  endif()
endmacro()

foreach(entry kel/kel.h:KEL_VERSION vync/vync.h:VYN_VERSION nsclient/nsclient.h:NSC_VERSION
              zelCommon/zelCommon.h:ZEL_COMMON_VERSION)
  string(REPLACE ":" ";" parts ${entry})
  list(GET parts 0 header)
  list(GET parts 1 macro)
  file(READ ${SOURCE}/${header} text)
  string(REGEX MATCH "#define ${macro} \"([^\"]*)\"" _ "${text}")
  expect("${header} (${macro})" "${CMAKE_MATCH_1}")
  # The three number macros agree with the text.
  set(numbers "")
  foreach(part MAJOR MINOR PATCH)
    string(REGEX MATCH "#define ${macro}_${part} ([0-9]+)" _ "${text}")
    list(APPEND numbers "${CMAKE_MATCH_1}")
  endforeach()
  string(REPLACE ";" "." numbers "${numbers}")
  expect("${header} (${macro}_MAJOR/MINOR/PATCH)" "${numbers}")
endforeach()

file(READ ${SOURCE}/python/pyproject.toml text)
string(REGEX MATCH "\nversion = \"([^\"]*)\"" _ "${text}")
expect("python/pyproject.toml" "${CMAKE_MATCH_1}")

file(READ ${SOURCE}/python/zel/__init__.py text)
string(REGEX MATCH "\n__version__ = \"([^\"]*)\"" _ "${text}")
expect("python/zel/__init__.py" "${CMAKE_MATCH_1}")

file(STRINGS ${SOURCE}/debian/changelog first LIMIT_COUNT 1)
string(REGEX MATCH "^zel \\(([^)]*)\\)" _ "${first}")
expect("debian/changelog" "${CMAKE_MATCH_1}")

foreach(tool zelbb zelns)
  execute_process(COMMAND ${BIN}/${tool} --version OUTPUT_VARIABLE line OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc)
  string(REGEX REPLACE "^${tool} \\(zel\\) " "" found "${line}")
  expect("${tool} --version (status ${rc}: '${line}')" "${found}")
endforeach()

if(faults)
  message(FATAL_ERROR "the version is ${VERSION} (CMakeLists.txt), but\n${faults}")
endif()
