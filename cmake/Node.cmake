# Which Node.js builds the page and runs the page's tests, decided here alone: the project's own
# copy under build/tools/node when scripts/setup put one there (the machine's was too old), else
# the node on PATH. The oldest version the front end runs on is its package.json's "engines".
#
# In the build (include(Node)): sets VPN_NODE and VPN_NODE_DIR, and stops the configuration with a
# one-line hint when the node is missing or too old, or the front end's packages are not installed
# (the build would otherwise fail much later, deep in the page's build).
# As a script (cmake -DVPN_SOURCE_DIR=<root> -P cmake/Node.cmake): prints the chosen node's path,
# or fails with the reason; scripts/setup asks this way, so both agree.

if(NOT DEFINED VPN_SOURCE_DIR)
    set(VPN_SOURCE_DIR ${PROJECT_SOURCE_DIR})
endif()
# Where scripts/setup installs the project's copy (npm's --prefix layout).
set(VPN_LOCAL_NODE_PREFIX ${VPN_SOURCE_DIR}/build/tools/node)

file(READ ${VPN_SOURCE_DIR}/ui/package.json _vpn_ui_package)
string(JSON _vpn_node_engine GET "${_vpn_ui_package}" engines node)
string(REGEX REPLACE "^>=[ ]*" "" _vpn_node_minimum "${_vpn_node_engine}")

file(GLOB _vpn_local_node ${VPN_LOCAL_NODE_PREFIX}/node_modules/node-linux-*/bin/node)
if(_vpn_local_node)
    list(GET _vpn_local_node 0 _vpn_node)
else()
    # Searched afresh at every configuration, so a newer node on PATH is seen.
    unset(_vpn_node CACHE)
    find_program(_vpn_node node NO_CACHE)
endif()
if(NOT _vpn_node)
    message(FATAL_ERROR "Node.js is needed for the page: run scripts/setup")
endif()
execute_process(COMMAND ${_vpn_node} --version OUTPUT_VARIABLE _vpn_node_version
    RESULT_VARIABLE _vpn_node_result OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
string(REGEX REPLACE "^v" "" _vpn_node_version "${_vpn_node_version}")
if(NOT _vpn_node_result EQUAL 0 OR _vpn_node_version STREQUAL "")
    set(_vpn_node_version "one that does not run")
endif()
if(NOT _vpn_node_version MATCHES "^[0-9]" OR _vpn_node_version VERSION_LESS _vpn_node_minimum)
    # Kept short: CMake wraps longer messages, and the fix should read as one line.
    message(FATAL_ERROR "Node.js ${_vpn_node_minimum}+ needed, found ${_vpn_node_version}: run scripts/setup")
endif()

if(CMAKE_SCRIPT_MODE_FILE)
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo ${_vpn_node})
    return()
endif()

if(NOT EXISTS ${VPN_SOURCE_DIR}/ui/node_modules/.package-lock.json)
    message(FATAL_ERROR "Front-end packages missing: run scripts/setup (or npm ci in ui/)")
endif()

set(VPN_NODE ${_vpn_node} CACHE FILEPATH "The Node.js that builds the page (chosen by cmake/Node.cmake)" FORCE)
get_filename_component(VPN_NODE_DIR ${VPN_NODE} DIRECTORY)
message(STATUS "Node.js ${_vpn_node_version}: ${VPN_NODE}")
