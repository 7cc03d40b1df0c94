# The version of a build: the project's VERSION, and between releases the suffix git describe adds
# (a release is the commit tagged v<VERSION>):
#   on the tag                    1.0.0
#   N commits after it            1.0.0-N-g<commit>
#   no such tag behind the commit 1.0.0-g<commit>
#   uncommitted changes           ...-dirty
# Run at build time (cmake -P), so that a new commit changes the version without a new configure:
#   cmake -DVERSION=1.0.0 -DSOURCE_DIR=DIR -DOUTPUT=FILE -P cmake/version.cmake
# writes FILE, a header for C++ and the resource compiler, only when its text changes. A tree
# without git (an unpacked archive) gets the plain version.
set(suffix "")
find_program(git_program git)
if(git_program AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(
    COMMAND "${git_program}" -C "${SOURCE_DIR}" describe --tags --match "v${VERSION}" --abbrev=10 --dirty
    OUTPUT_VARIABLE described RESULT_VARIABLE no_tag OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(no_tag)
    execute_process(
      COMMAND "${git_program}" -C "${SOURCE_DIR}" describe --always --abbrev=10 --dirty
      OUTPUT_VARIABLE described OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(described)
      set(suffix "-g${described}")
    endif()
  else()
    # "v1.0.0", "v1.0.0-dirty" or "v1.0.0-5-g0123456789": what follows the tag.
    string(LENGTH "v${VERSION}" tag_length)
    string(SUBSTRING "${described}" ${tag_length} -1 suffix)
  endif()
endif()

string(REPLACE "." ";" parts "${VERSION}")
list(GET parts 0 major)
list(GET parts 1 minor)
list(GET parts 2 patch)
set(text "// The version of this build, written by cmake/version.cmake.
#pragma once
#define TALVO_VERSION_MAJOR ${major}
#define TALVO_VERSION_MINOR ${minor}
#define TALVO_VERSION_PATCH ${patch}
#define TALVO_VERSION \"${VERSION}${suffix}\"
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
