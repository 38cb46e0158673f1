# Shared build helpers. Every area globs its own folder so that adding a file never means editing
# a CMakeLists.txt that another area owns.

# veko_batch_sources(<target>)
# Compiles the target's files up to eight to a translation unit: the Qt, coroutine and test headers and
# their templates are then parsed and instantiated once a unit instead of once a file, which is most of
# a cold build. Files in one unit see each other's file-private names, so scripts/plan-batches decides
# which files share one: never two where one's private helper, type, constant, alias or macro is a name
# the other uses, so no file's meaning depends on the unit it lands in. The plan is made when CMake
# runs; when a file changed since so that it meets another of its unit, the build fails with both files
# and the name, and the next build plans the units again.
# The units include each file relative to the project's root (not by its absolute path, as CMake's own
# unity build does): a unit then reads the same in every checkout, and the shared compiler cache serves
# a second clone.
function(veko_batch_sources target)
  if(NOT VEKO_UNITY_BUILD)
    return()
  endif()
  get_target_property(_sources ${target} SOURCES)
  set(_folder "${CMAKE_CURRENT_BINARY_DIR}/${target}_batches")
  set(_relatives "")
  foreach(_source IN LISTS _sources)
    if(NOT _source MATCHES "\\.cpp$")
      continue()
    endif()
    get_filename_component(_absolute "${_source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    file(RELATIVE_PATH _relative "${PROJECT_SOURCE_DIR}" "${_absolute}")
    if(NOT _relative MATCHES "^\\.\\./")
      list(APPEND _relatives "${_relative}")
    endif()
  endforeach()
  # One file alone has no unit to share.
  list(LENGTH _relatives _count)
  if(_count LESS 2)
    return()
  endif()
  execute_process(
    COMMAND "${VEKO_PLANNER_PYTHON}" -I -S "${PROJECT_SOURCE_DIR}/scripts/plan-batches" plan "${_folder}"
            "${PROJECT_SOURCE_DIR}" ${_relatives}
    RESULT_VARIABLE _planned)
  if(NOT _planned EQUAL 0)
    message(FATAL_ERROR "Planning the compile units of ${target} failed")
  endif()
  include("${_folder}/units.cmake")
  # A check that fails makes this file newer than the build's own rules, so CMake runs again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_folder}/replan")
  if(_veko_batch_files)
    set(_batched "")
    foreach(_relative IN LISTS _veko_batched)
      list(APPEND _batched "${PROJECT_SOURCE_DIR}/${_relative}")
    endforeach()
    # The files stay in the target for Qt's code generator (a file's own .moc) and for editors; only
    # their units are compiled.
    set_source_files_properties(${_batched} PROPERTIES HEADER_FILE_ONLY ON)
    target_sources(${target} PRIVATE ${_veko_batch_files})
    target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}")
    set(_checked "${_folder}/checked")
    add_custom_command(OUTPUT "${_checked}"
      COMMAND "${VEKO_PLANNER_PYTHON}" -I -S "${PROJECT_SOURCE_DIR}/scripts/plan-batches" check "${_folder}"
              "${PROJECT_SOURCE_DIR}" "${_checked}"
      DEPENDS ${_batched} "${PROJECT_SOURCE_DIR}/scripts/plan-batches"
      COMMENT "Checking that the files of ${target}'s units still keep apart"
      VERBATIM)
    set_source_files_properties(${_veko_batch_files} PROPERTIES OBJECT_DEPENDS "${_checked}")
  endif()
  # A type private to one file, used by a class of another file in the same unit, is what this warns
  # about; across a unit that is the normal case and harmless.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

# veko_area_library(<target> <dir> [LINK ...] [PRIVATE_LINK ...] [SUBDIRS ...])
# A static (PIC) library of every .cpp/.h in <dir> and in the named subfolders of it (not further down).
# When the folders hold no source yet, the target is an INTERFACE library so that dependants still link.
function(veko_area_library target dir)
  cmake_parse_arguments(ARG "" "PCH" "LINK;PRIVATE_LINK;SUBDIRS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS "${dir}/*.cpp")
  file(GLOB _hdr CONFIGURE_DEPENDS "${dir}/*.h")
  foreach(_sub IN LISTS ARG_SUBDIRS)
    file(GLOB _sub_src CONFIGURE_DEPENDS "${dir}/${_sub}/*.cpp")
    file(GLOB _sub_hdr CONFIGURE_DEPENDS "${dir}/${_sub}/*.h")
    list(APPEND _src ${_sub_src})
    list(APPEND _hdr ${_sub_hdr})
  endforeach()
  if(_src)
    add_library(${target} STATIC ${_src} ${_hdr})
    target_link_libraries(${target} PUBLIC ${ARG_LINK})
    if(ARG_PRIVATE_LINK)
      target_link_libraries(${target} PRIVATE ${ARG_PRIVATE_LINK})
    endif()
    target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}")
    if(ARG_PCH AND VEKO_PRECOMPILED_HEADERS)
      target_precompile_headers(${target} REUSE_FROM ${ARG_PCH})
    endif()
    veko_batch_sources(${target})
    # Qt's code generator does not notice a file that a re-glob added to an existing build: when the
    # folder's files changed, its stamp goes, so that it runs again.
    set(_list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_files.txt")
    set(_files "${_src};${_hdr}")
    if(EXISTS "${_list_file}")
      file(READ "${_list_file}" _before)
      if(NOT _before STREQUAL _files)
        file(REMOVE "${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/timestamp")
        file(WRITE "${_list_file}" "${_files}")
      endif()
    else()
      file(WRITE "${_list_file}" "${_files}")
    endif()
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${ARG_LINK})
    target_include_directories(${target} INTERFACE "${PROJECT_SOURCE_DIR}")
  endif()
endfunction()

# veko_add_test(<target> SOURCES ... LINK ... [LABELS ...] [QT] [COST <n>])
# One GoogleTest program; ctest runs its suites. QT: the program gets a QCoreApplication-free main of its
# own (tests/support/test_main.cpp) that makes a QApplication for widget and network tests.
# COST: a program holding tests of a minute or more gets them started first. ctest orders a run by the
# times of the last one, and a fresh checkout has none: they would start wherever they are listed, and
# one listed late runs on alone at the end.
function(veko_add_test target)
  cmake_parse_arguments(ARG "QT;SCRIPTED_MEDIA" "COST" "SOURCES;LINK;LABELS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  # Qt's code generator runs for a program only when its own files declare Qt objects (in a file listed,
  # or in the header beside one). For the others it only scanned every file and ran the compiler once
  # more, and their compiles waited for it.
  set(_moc OFF)
  foreach(_source IN LISTS ARG_SOURCES)
    get_filename_component(_absolute "${_source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    string(REGEX REPLACE "\\.[^./]*$" ".h" _beside "${_absolute}")
    foreach(_file IN ITEMS "${_absolute}" "${_beside}")
      if(EXISTS "${_file}")
        file(STRINGS "${_file}" _declares REGEX "Q_OBJECT|Q_GADGET|Q_NAMESPACE" LIMIT_COUNT 1)
        if(_declares)
          set(_moc ON)
        endif()
      endif()
    endforeach()
  endforeach()
  set_target_properties(${target} PROPERTIES AUTOMOC ${_moc})
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}")
  # Test programs spend their time in the libraries they test, which keep the build's optimisation;
  # optimising and fully describing the test code itself would more than double its compile time.
  target_compile_options(${target} PRIVATE -O0 -g1)
  if(ARG_QT)
    # Text is drawn as the program draws it, colour emoji included (app/platform/glyphs).
    target_link_libraries(${target} PRIVATE veko_test_support_qt veko_colour_glyphs ${ARG_LINK} GTest::gtest GTest::gmock)
    # Qt and GoogleTest headers are most of what a test file compiles; the support library's precompiled
    # header has them once, with the same flags.
    if(VEKO_PRECOMPILED_HEADERS)
      target_precompile_headers(${target} REUSE_FROM veko_test_support_qt)
    endif()
  else()
    target_link_libraries(${target} PRIVATE ${ARG_LINK} GTest::gtest GTest::gmock GTest::gtest_main)
  endif()
  target_link_libraries(${target} PRIVATE veko_build_paths)
  veko_batch_sources(${target})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  # The time limit only catches a test that hangs: the heaviest tests do about 100 s of work on an idle
  # machine and over 600 s on one kept busy at four times its cores.
  string(JOIN " " _properties "LABELS \"${ARG_LABELS}\"" "TIMEOUT 1800" "WORKING_DIRECTORY \"${CMAKE_BINARY_DIR}\"")
  # Real media runs against its own deadlines: two such tests at once starve each other's encoders.
  # Call tests on the scripted media layer (SCRIPTED_MEDIA) run beside anything.
  if("calls" IN_LIST ARG_LABELS AND NOT ARG_SCRIPTED_MEDIA)
    string(APPEND _properties " RESOURCE_LOCK live-media")
    # One after the other they take minutes: started first, that chain runs beside the rest instead
    # of after it.
    if(NOT ARG_COST)
      set(ARG_COST 50)
    endif()
  endif()
  if(ARG_COST)
    string(APPEND _properties " COST ${ARG_COST}")
  endif()
  veko_register_suites(${target} "${_properties}")
endfunction()

# veko_register_suites(<target> <test properties, as set_tests_properties takes them>)
# ctest runs each of the program's suites (the tests of one fixture) as one process. A process of its own
# for every test spent more on starting (loading the libraries, the fonts and the style: about a quarter
# of a CPU-second for a widget test) than most tests spend testing. After each build the program lists
# its suites into a file, which ctest reads when it runs. A suite's output names each of its tests,
# passed, failed or skipped (a suite whose tests skip themselves passes); the program runs one test
# with its own --gtest_filter.
function(veko_register_suites target properties)
  set(_list "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(_include "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" "-DPROGRAM=$<TARGET_FILE:${target}>" "-DOUTPUT=${_list}"
            -P "${PROJECT_SOURCE_DIR}/cmake/VekoListSuites.cmake"
    BYPRODUCTS "${_list}"
    VERBATIM)
  # A program that was never built still shows in the run, as a test that cannot start.
  file(GENERATE OUTPUT "${_include}" CONTENT "if(EXISTS \"${_list}\")
  include(\"${_list}\")
  foreach(_suite IN LISTS veko_suites)
    add_test(\"\${_suite}\" \"$<TARGET_FILE:${target}>\" \"--gtest_filter=\${_suite}.*\")
    set_tests_properties(\"\${_suite}\" PROPERTIES ${properties})
  endforeach()
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_include}")
endfunction()

# veko_add_benchmark(<target> SOURCES ... LINK ...)
# A Google Benchmark program; ctest runs it once with a tiny time budget as a smoke test.
function(veko_add_benchmark target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  # No benchmark declares Qt objects of its own (see veko_add_test).
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench" AUTOMOC OFF)
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${target} PRIVATE ${ARG_LINK} benchmark::benchmark veko_build_paths)
  if(VEKO_BUILD_TESTS)
    add_test(NAME bench_smoke.${target}
      COMMAND ${target} --benchmark_min_time=0.0001 --benchmark_repetitions=1
      WORKING_DIRECTORY "${CMAKE_BINARY_DIR}")
    # Listed last, and some take half a minute: started first, they do not end the run alone.
    set_tests_properties(bench_smoke.${target} PROPERTIES LABELS "bench" TIMEOUT 1800 COST 100)
  endif()
endfunction()

# Include every <dir>/*/CMakeLists.txt, so test and benchmark areas plug themselves in.
function(veko_add_area_subdirectories dir)
  file(GLOB _children LIST_DIRECTORIES true CONFIGURE_DEPENDS "${dir}/*")
  list(SORT _children)
  foreach(child ${_children})
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()
