# tv_report_origins(<out> <endpoint> <further origins>): sets <out>_ENDPOINT to the endpoint in
# force and <out> to the origins problem reports may be posted
# to, comma-separated: the report endpoint's own (scheme, host and port as written; an empty
# endpoint is the front end's built-in one, from src/lib/serviceDefaults.json) and the further
# ones. Each must be https, or plain http on this machine's loopback (the local demo's stand-in):
# anything else stops the configuration, as a log sent in the clear over a network would.
function(tv_report_origins out endpoint further)
  if(endpoint STREQUAL "")
    file(READ ${CMAKE_SOURCE_DIR}/tellvane-frontend/src/lib/serviceDefaults.json defaults)
    string(JSON endpoint GET "${defaults}" reportEndpoint)
  endif()
  set(origins)
  foreach(url IN LISTS endpoint further)
    if(url STREQUAL "")
      continue()
    endif()
    if(NOT url MATCHES "^(https?)://([^/?#:@]+|\\[[0-9a-fA-F:]+\\])(:[0-9]+)?([/?#].*)?$")
      message(FATAL_ERROR "report address '${url}' is not an http(s) address with a host")
    endif()
    set(scheme ${CMAKE_MATCH_1})
    string(TOLOWER "${CMAKE_MATCH_2}" host)
    set(port "${CMAKE_MATCH_3}")
    if(scheme STREQUAL "http" AND NOT host MATCHES "^(127\\.[0-9]+\\.[0-9]+\\.[0-9]+|localhost|\\[::1\\])$")
      message(FATAL_ERROR "report address '${url}': plain http only on this machine's loopback")
    endif()
    list(APPEND origins "${scheme}://${host}${port}")
  endforeach()
  list(REMOVE_DUPLICATES origins)
  string(REPLACE ";" "," origins "${origins}")
  set(${out} "${origins}" PARENT_SCOPE)
  set(${out}_ENDPOINT "${endpoint}" PARENT_SCOPE)
endfunction()
