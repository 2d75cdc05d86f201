# Reads config/deployment.json at configure time into a generated header.
set(_vpn_deploy_file ${PROJECT_SOURCE_DIR}/config/deployment.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_vpn_deploy_file})
file(READ ${_vpn_deploy_file} _vpn_deploy_json)

set(_vpn_deploy_lines "")
foreach(key apiBase signInServer updateHost websiteHost analyticsHost supportLink supportHandle
        updatePublicKey)
    string(JSON _value ERROR_VARIABLE _err GET "${_vpn_deploy_json}" ${key})
    if(_err)
        message(FATAL_ERROR "config/deployment.json: ${key}: ${_err}")
    endif()
    string(REGEX REPLACE "([A-Z])" "_\\1" _snake "${key}")
    string(TOLOWER "${_snake}" _snake)
    string(APPEND _vpn_deploy_lines "inline constexpr std::string_view ${_snake} = \"${_value}\";\n")
endforeach()

string(JSON _count LENGTH "${_vpn_deploy_json}" legacyMarketplaceDomains)
set(_domains "")
math(EXPR _last "${_count} - 1")
foreach(i RANGE ${_last})
    string(JSON _d GET "${_vpn_deploy_json}" legacyMarketplaceDomains ${i})
    string(APPEND _domains "\"${_d}\", ")
endforeach()
string(APPEND _vpn_deploy_lines
    "inline constexpr std::array<std::string_view, ${_count}> legacy_marketplace_domains = {${_domains}};\n")

if(VPN_DEV_OVERRIDES)
    set(_vpn_dev 1)
else()
    set(_vpn_dev 0)
endif()
set(VPN_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
configure_file(${PROJECT_SOURCE_DIR}/cmake/deployment_config.h.in
    ${VPN_GENERATED_DIR}/deployment_config.h @ONLY)
