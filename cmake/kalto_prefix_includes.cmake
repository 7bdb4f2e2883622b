# Run at install time (api/CMakeLists.txt): rewrites the includes of the
# installed public headers from the source tree's form ("lib/util.h") to the
# prefixed one (<kalto/lib/util.h>).
#   KALTO_HEADER_ROOT  the installed include/kalto directory
#   KALTO_HEADERS      the installed headers, relative to it (api/..., lib/...)
# An include in quotes of anything but an installed header fails the install:
# it would leave a header that does not compile, or one that picks up a file
# of the program's own tree.
foreach(_h IN LISTS KALTO_HEADERS)
  set(_file "${KALTO_HEADER_ROOT}/${_h}")
  file(READ "${_file}" _text)
  string(REGEX MATCHALL "#[ \t]*include[ \t]*\"[^\"]*\"" _quoted "${_text}")
  foreach(_inc IN LISTS _quoted)
    string(REGEX REPLACE "^[^\"]*\"([^\"]*)\"$" "\\1" _name "${_inc}")
    list(FIND KALTO_HEADERS "${_name}" _found)
    if(_found EQUAL -1)
      message(FATAL_ERROR "${_h} includes \"${_name}\", which is not an installed header")
    endif()
  endforeach()
  string(REGEX REPLACE "(#[ \t]*include[ \t]*)\"((api|lib)/[^\"]+)\"" "\\1<kalto/\\2>" _text "${_text}")
  file(WRITE "${_file}" "${_text}")
endforeach()
