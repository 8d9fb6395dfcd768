# Finds every third-party library the core uses. All come from Debian's packages, except Arrow
# and Parquet (from the pyarrow wheel of the project's Python environment) and manifold (built
# from its pinned source distribution into a cache prefix by scripts/setup_manifold.sh).

set(BRENLOW_CACHE "$ENV{BRENLOW_CACHE}")
if(NOT BRENLOW_CACHE)
  set(BRENLOW_CACHE "$ENV{HOME}/.cache/brenlow")
endif()
# The prefix name follows scripts/setup_manifold.sh (version and build number of the patched build).
# A build folder configured against another prefix (an older build) looks again.
set(BRENLOW_MANIFOLD_PREFIX "${BRENLOW_CACHE}/manifold-3.5.4-b2")
list(APPEND CMAKE_PREFIX_PATH "${BRENLOW_MANIFOLD_PREFIX}")
if(manifold_DIR)
  string(FIND "${manifold_DIR}" "${BRENLOW_MANIFOLD_PREFIX}/" at)
  if(NOT at EQUAL 0)
    unset(manifold_DIR CACHE)
  endif()
endif()

find_package(Threads REQUIRED)
find_package(TBB REQUIRED)
find_package(ZLIB REQUIRED)
find_package(EXPAT REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(fcl CONFIG REQUIRED)
find_package(fmt REQUIRED)
find_package(absl CONFIG REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(manifold CONFIG REQUIRED)

# Arrow and Parquet as shipped inside pyarrow. The interpreter that runs the build tells us where.
if(NOT BRENLOW_PYTHON_EXECUTABLE)
  if(DEFINED Python_EXECUTABLE)
    set(BRENLOW_PYTHON_EXECUTABLE "${Python_EXECUTABLE}")
  elseif(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/.venv/bin/python")
    set(BRENLOW_PYTHON_EXECUTABLE "${CMAKE_CURRENT_SOURCE_DIR}/.venv/bin/python")
  else()
    find_program(BRENLOW_PYTHON_EXECUTABLE NAMES python3 REQUIRED)
  endif()
endif()
execute_process(
  COMMAND "${BRENLOW_PYTHON_EXECUTABLE}" -c
    "import pyarrow, glob, os; d = pyarrow.get_library_dirs()[0]; print(pyarrow.get_include()); print(d); print(sorted(glob.glob(os.path.join(d, 'libarrow.so.*')))[0]); print(sorted(glob.glob(os.path.join(d, 'libparquet.so.*')))[0])"
  OUTPUT_VARIABLE _pa_out RESULT_VARIABLE _pa_rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT _pa_rc EQUAL 0)
  message(FATAL_ERROR "pyarrow not importable by ${BRENLOW_PYTHON_EXECUTABLE}; run scripts/setup.sh")
endif()
string(REPLACE "\n" ";" _pa_lines "${_pa_out}")
list(GET _pa_lines 0 ARROW_INCLUDE_DIR)
list(GET _pa_lines 1 ARROW_LIBRARY_DIR)
list(GET _pa_lines 2 ARROW_LIBRARY)
list(GET _pa_lines 3 PARQUET_LIBRARY)
add_library(brenlow::arrow SHARED IMPORTED)
set_target_properties(brenlow::arrow PROPERTIES
  IMPORTED_LOCATION "${ARROW_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${ARROW_INCLUDE_DIR}")
add_library(brenlow::parquet SHARED IMPORTED)
set_target_properties(brenlow::parquet PROPERTIES
  IMPORTED_LOCATION "${PARQUET_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${ARROW_INCLUDE_DIR}"
  INTERFACE_LINK_LIBRARIES brenlow::arrow)
message(STATUS "Arrow from pyarrow: ${ARROW_LIBRARY}")
