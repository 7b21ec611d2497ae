# Fails when code in one room includes a room it may not use, in the two places
# whose rooms are folders of one library rather than libraries of their own:
#   the account service (account-service/src/<room>/ and its headers in
#   include/corvanthel/account_service/<room>/): each room below names what it
#   may include, a whole room or one module of it ("room/module"), and a room
#   the table does not name is refused; the vault uses no room above it;
#   the application's command groups (app/commands/<group>/): a group includes
#   its own room and commands/shared/, never another group's room, and
#   commands/shared/ includes no group; the few older reaches are listed.
#   cmake -DSOURCE_DIR=<repository> -P room_includes.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

# The account service, lowest first. The vault's snapshot keeps the bootstrap
# records and the presence bindings, so it reaches those two modules.
set(service_rooms values release vault bootstrap presence accounts requests)
set(uses_values)
set(uses_release values)
set(uses_vault values bootstrap/bootstrap_records presence/presence_binding)
set(uses_bootstrap values vault accounts)
set(uses_presence values vault accounts requests/peer_verifier)
set(uses_accounts values vault bootstrap presence requests/ipc_time)
set(uses_requests values release vault bootstrap presence accounts)

# Reaches of one command group into another's room, each a module the other
# group's commands are bound from or built on.
set(group_reaches
  "host_presence>session/presence_commands"
  "linked_session>session/account_commands"
  "linked_session>session/persona_commands"
  "session>authority_transition/authority_transition_reconciliation"
  "shared>authority_transition/authority_transition_route")

set(faults 0)

# Reports each include in `files` of room `room` whose other room `pattern`
# captures (group 1: room, group 2: module) and `allowed_var` does not allow.
function(check_room_includes room files pattern)
  foreach(file ${files})
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"${pattern}")
    foreach(line ${includes})
      string(REGEX MATCH "${pattern}" found "${line}")
      set(other ${CMAKE_MATCH_1})
      set(module ${CMAKE_MATCH_2})
      if(other STREQUAL room)
        continue()
      endif()
      if(NOT other IN_LIST allowed AND NOT "${other}/${module}" IN_LIST allowed)
        file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
        message("${shown}: ${room} includes ${other}/${module}")
        math(EXPR faults "${faults} + 1")
      endif()
    endforeach()
  endforeach()
  set(faults ${faults} PARENT_SCOPE)
endfunction()

set(service ${SOURCE_DIR}/account-service)
set(service_headers ${service}/include/corvanthel/account_service)
if(IS_DIRECTORY ${service}/src)
  file(GLOB found LIST_DIRECTORIES true ${service}/src/* ${service_headers}/*)
  foreach(dir ${found})
    get_filename_component(room ${dir} NAME)
    if(IS_DIRECTORY ${dir} AND NOT room IN_LIST service_rooms)
      file(RELATIVE_PATH shown ${SOURCE_DIR} ${dir})
      message("${shown}: a room of the account service that room_includes.cmake does not name")
      math(EXPR faults "${faults} + 1")
    endif()
  endforeach()
  foreach(room ${service_rooms})
    file(GLOB_RECURSE files ${service}/src/${room}/*.cpp ${service}/src/${room}/*.hpp
         ${service_headers}/${room}/*.hpp)
    set(allowed ${uses_${room}})
    check_room_includes(${room} "${files}" "corvanthel/account_service/([a-z0-9_]+)/([a-z0-9_]+)\\.hpp")
  endforeach()
endif()

set(commands ${SOURCE_DIR}/app/commands)
if(IS_DIRECTORY ${commands})
  file(GLOB found LIST_DIRECTORIES true ${commands}/*)
  foreach(dir ${found})
    if(NOT IS_DIRECTORY ${dir})
      continue()
    endif()
    get_filename_component(group ${dir} NAME)
    set(allowed)
    if(NOT group STREQUAL "shared")
      list(APPEND allowed shared)
    endif()
    foreach(reach ${group_reaches})
      if(reach MATCHES "^${group}>(.*)$")
        list(APPEND allowed ${CMAKE_MATCH_1})
      endif()
    endforeach()
    file(GLOB_RECURSE files ${dir}/*.cpp ${dir}/*.hpp)
    check_room_includes(${group} "${files}" "commands/([a-z0-9_]+)/([a-z0-9_]+)\\.hpp")
  endforeach()
endif()

if(faults GREATER 0)
  message(FATAL_ERROR "${faults} include(s) reach a room they may not use; see docs/architecture.md, \"Rooms\"")
endif()
message("Every room includes only the rooms it may use")
