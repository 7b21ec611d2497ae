# Fails when a socket, process-spawning or GTK/WebKit header is included outside
# the places that own them: the platform layer, the foundation and the
# application's shell (app/shell/). Test code (tests/, test_support/, fuzz/,
# bench/, the test and benchmark tools in app/tools/) and the local stand-ins
# for the remote services (local-services/, a server of their own) are not checked.
#   cmake -DSOURCE_DIR=<repository> -P forbidden_headers.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()
set(forbidden "^[ \t]*#[ \t]*include[ \t]*<(sys/socket\\.h|sys/un\\.h|netinet/[^>]*|arpa/inet\\.h|netdb\\.h|spawn\\.h|gtk/[^>]*|gdk/[^>]*|webkit2/[^>]*|libsoup/[^>]*)>")
set(owners
  "^corvanthel-desktop-core/platform/"
  "^corvanthel-desktop-core/foundation/"
  "^app/shell/")
set(test_code "/tests/|/test_support/|/fuzz/|/bench/|^app/tools/|/node_modules/")

set(files)
foreach(folder app account-service broker-helper protected-p256-helper corvanthel-desktop-core)
  file(GLOB_RECURSE found ${SOURCE_DIR}/${folder}/*.cpp ${SOURCE_DIR}/${folder}/*.hpp
       ${SOURCE_DIR}/${folder}/*.h)
  list(APPEND files ${found})
endforeach()

set(violations 0)
foreach(file ${files})
  file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
  if(shown MATCHES "${test_code}")
    continue()
  endif()
  set(owned FALSE)
  foreach(owner ${owners})
    if(shown MATCHES "${owner}")
      set(owned TRUE)
    endif()
  endforeach()
  if(owned)
    continue()
  endif()
  file(STRINGS ${file} lines REGEX "${forbidden}")
  if(NOT lines)
    continue()
  endif()
  foreach(line ${lines})
    string(STRIP "${line}" line)
    message("${shown}: ${line}")
    math(EXPR violations "${violations} + 1")
  endforeach()
endforeach()
if(violations GREATER 0)
  message(FATAL_ERROR "Socket, spawn or GTK headers outside platform, foundation and app/shell: ${violations}")
endif()
message("Socket, spawn and GTK headers only in platform, foundation and app/shell")
