# The page compiled into the executable: its content security policy template and the packed
# front end. ui/ is built with Node into the build tree, never into the source tree, so presets
# and the page's own test runs do not overwrite each other.

# --- the policy template, one directive per line, joined as the header's constant ---
set(_vpn_policy_file ${PROJECT_SOURCE_DIR}/config/content-security-policy.txt)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_vpn_policy_file})
file(STRINGS ${_vpn_policy_file} _vpn_policy_lines)
set(_vpn_policy "")
foreach(line IN LISTS _vpn_policy_lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
        continue()
    endif()
    if(line MATCHES "[\"\\\\;]")
        message(FATAL_ERROR "${_vpn_policy_file}: quotes, backslashes and semicolons do not belong in a directive: ${line}")
    endif()
    if(NOT _vpn_policy STREQUAL "")
        string(APPEND _vpn_policy "; ")
    endif()
    string(APPEND _vpn_policy "${line}")
endforeach()
file(CONFIGURE OUTPUT ${VPN_GENERATED_DIR}/policy_template.h CONTENT
"// Generated from config/content-security-policy.txt at configure time; do not edit.
#pragma once

#include <string_view>

namespace vpn::deployment {
inline constexpr std::string_view content_security_policy_template = \"@_vpn_policy@\";
}  // namespace vpn::deployment
" @ONLY)

# --- the built page ---
find_program(VPN_NODE node)
if(NOT VPN_NODE)
    message(FATAL_ERROR "Node.js is needed to build the embedded page: run scripts/setup")
endif()
set(_vpn_ui ${PROJECT_SOURCE_DIR}/ui)
set(VPN_PAGE_DIST ${PROJECT_BINARY_DIR}/ui/dist)
file(GLOB_RECURSE _vpn_page_inputs CONFIGURE_DEPENDS ${_vpn_ui}/src/* ${_vpn_ui}/assets/*.png
    ${_vpn_ui}/scripts/*.mjs)
list(APPEND _vpn_page_inputs ${_vpn_ui}/package-lock.json ${PROJECT_SOURCE_DIR}/config/deployment.json)
# index.html is written last, so it stands for the whole folder.
add_custom_command(OUTPUT ${VPN_PAGE_DIST}/index.html
    COMMAND ${VPN_NODE} ${_vpn_ui}/scripts/build.mjs --out ${VPN_PAGE_DIST}
    DEPENDS ${_vpn_page_inputs}
    WORKING_DIRECTORY ${_vpn_ui}
    COMMENT "Building the page"
    VERBATIM)
add_custom_target(vpn_page_dist DEPENDS ${VPN_PAGE_DIST}/index.html)

# vpn_pack_page(TARGET lib FUNCTION name [ICON png] [MODULES /path.js=entry.js ...]
#               [MODULE_DEPENDS files...]): a static library whose generated source defines
# `vpn::shell::EmbeddedAssets name()` over the built page (plus any extra bundled modules), and
# writes <lib>/manifest.json beside it; the manifest's path is the target property PAGE_MANIFEST.
function(vpn_pack_page)
    cmake_parse_arguments(P "" "TARGET;FUNCTION;ICON" "MODULES;MODULE_DEPENDS" ${ARGN})
    # Callers live in other folders: name the page's places afresh rather than through variables
    # of the folder that included this file.
    set(ui ${PROJECT_SOURCE_DIR}/ui)
    set(dist ${PROJECT_BINARY_DIR}/ui/dist)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${P_TARGET})
    set(args --dist ${dist} --source ${out}/page.cpp --manifest ${out}/manifest.json
        --function ${P_FUNCTION})
    if(P_ICON)
        list(APPEND args --icon ${P_ICON})
    endif()
    foreach(module IN LISTS P_MODULES)
        list(APPEND args --module ${module})
    endforeach()
    add_custom_command(OUTPUT ${out}/page.cpp ${out}/manifest.json
        COMMAND ${VPN_NODE} ${ui}/scripts/pack.mjs ${args}
        DEPENDS ${dist}/index.html vpn_page_dist ${ui}/scripts/pack.mjs ${P_ICON}
            ${P_MODULE_DEPENDS}
        WORKING_DIRECTORY ${ui}
        COMMENT "Packing the page into ${P_TARGET}"
        VERBATIM)
    add_library(${P_TARGET} STATIC ${out}/page.cpp)
    target_include_directories(${P_TARGET} PRIVATE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${P_TARGET} PUBLIC vpn_webview)
    set_target_properties(${P_TARGET} PROPERTIES PAGE_MANIFEST ${out}/manifest.json)
endfunction()
