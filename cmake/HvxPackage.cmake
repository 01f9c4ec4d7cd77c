# The shared library applications link (every subsystem's objects, with the
# external libraries they need), its public headers, and the pkg-config file
# and CMake package through which applications find it once installed.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Every static hvx_ library reachable from hvx_all.
function(hvx_collect_static_libraries out)
  set(todo hvx_all)
  set(seen)
  set(found)
  while(todo)
    list(POP_FRONT todo target)
    if(NOT TARGET ${target} OR target IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${target})
    get_target_property(_type ${target} TYPE)
    if(_type STREQUAL "STATIC_LIBRARY" AND target MATCHES "^hvx_")
      list(APPEND found ${target})
    endif()
    get_target_property(_interface ${target} INTERFACE_LINK_LIBRARIES)
    if(_interface)
      list(APPEND todo ${_interface})
    endif()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

hvx_collect_static_libraries(_hvx_static_libraries)
set(_hvx_objects)
foreach(lib ${_hvx_static_libraries})
  # A section for each function and object, so the link below can leave out
  # what no export reaches.
  target_compile_options(${lib} PRIVATE -ffunction-sections -fdata-sections)
  list(APPEND _hvx_objects $<TARGET_OBJECTS:${lib}>)
endforeach()
add_library(hvxtunapi SHARED ${_hvx_objects})
# The archives add nothing twice (their objects are all in already); they
# bring the external libraries along.
target_link_libraries(hvxtunapi PRIVATE hvx_all)
set_target_properties(hvxtunapi PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
                                           LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/hvxtunapi-local.map)
# Standard-library and Boost template instantiations stay local (see the file).
target_link_options(hvxtunapi PRIVATE "LINKER:--version-script=${PROJECT_SOURCE_DIR}/cmake/hvxtunapi-local.map")
# Fewer pages for an application to map and touch: only what the exports
# reach is kept; with lld, identical functions are folded into one, the
# functions a login runs are laid side by side (scripts/hot-functions writes
# their list), and the code the compiler marked cold (or run only at start or
# exit) is grouped apart.
target_link_options(hvxtunapi PRIVATE LINKER:--gc-sections)
if(HVX_HAVE_LLD)
  set(_hvx_hot_functions ${PROJECT_SOURCE_DIR}/cmake/hvxtunapi-hot-functions.txt)
  target_link_options(hvxtunapi PRIVATE LINKER:--icf=all LINKER:-z,keep-text-section-prefix
                      LINKER:--symbol-ordering-file=${_hvx_hot_functions} LINKER:--no-warn-symbol-ordering)
  set_property(TARGET hvxtunapi APPEND PROPERTY LINK_DEPENDS ${_hvx_hot_functions})
endif()
# Applications include <hvx/...>: only the folder above hvx/ goes on their path,
# so the library's own folders (api/, config/, ...) never shadow theirs.
target_include_directories(hvxtunapi INTERFACE $<BUILD_INTERFACE:${HVX_PUBLIC_INCLUDE_DIR}>
                                               $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

# The public headers: include/hvx/ and every header of src/ they reach through
# <hvx/...> includes, installed under include/hvx/ with their folders. A quoted
# include in one of them would only work inside the source tree.
function(hvx_public_headers out)
  file(GLOB todo ${PROJECT_SOURCE_DIR}/include/hvx/*.h)
  set(done)
  while(todo)
    list(POP_FRONT todo file)
    if(file IN_LIST done)
      continue()
    endif()
    list(APPEND done ${file})
    file(STRINGS ${file} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line ${_lines})
      if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
        message(FATAL_ERROR "${file}: a public header includes <hvx/...>, not \"${CMAKE_MATCH_1}\"")
      endif()
      if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<hvx/([^>]+)>")
        set(_included ${CMAKE_MATCH_1})
        if(EXISTS ${PROJECT_SOURCE_DIR}/include/hvx/${_included})
          list(APPEND todo ${PROJECT_SOURCE_DIR}/include/hvx/${_included})
        elseif(EXISTS ${PROJECT_SOURCE_DIR}/src/${_included})
          list(APPEND todo ${PROJECT_SOURCE_DIR}/src/${_included})
        else()
          message(FATAL_ERROR "${file}: no header for <hvx/${_included}>")
        endif()
      endif()
    endforeach()
  endwhile()
  # The value types live below the client layers, which include them by their
  # own path; applications keep the path <hvx/api/...> through the forwarding
  # header of each (one that includes nothing but the header it stands for).
  file(GLOB _forwarders ${PROJECT_SOURCE_DIR}/src/api/*.h)
  foreach(file ${_forwarders})
    file(STRINGS ${file} _lines REGEX "^[ \t]*#[ \t]*include")
    list(LENGTH _lines _count)
    if(_count EQUAL 1 AND _lines MATCHES "<hvx/([^>]+)>")
      if(${PROJECT_SOURCE_DIR}/src/${CMAKE_MATCH_1} IN_LIST done AND NOT file IN_LIST done)
        list(APPEND done ${file})
      endif()
    endif()
  endforeach()
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${done} ${_forwarders})
  set(${out} ${done} PARENT_SCOPE)
endfunction()

hvx_public_headers(_hvx_headers)
# The same list for the test that compares the exports with these headers.
list(JOIN _hvx_headers "\n" _hvx_header_lines)
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/hvxtunapi-headers.txt CONTENT "${_hvx_header_lines}\n")
# A library built without the test seams (every build an application gets) is
# checked as it is linked: it exports what these headers declare, and its
# whole symbol table holds no test hook.
if(NOT HVX_WITH_TEST_HOOKS)
  add_custom_command(TARGET hvxtunapi POST_BUILD
                     COMMAND python3 ${PROJECT_SOURCE_DIR}/tests/api/install/check_exports.py --no-test-hooks
                             $<TARGET_FILE:hvxtunapi> ${PROJECT_BINARY_DIR}/hvxtunapi-headers.txt
                     VERBATIM)
endif()

# Every tree checks, as the shared library links, that the layers' archives
# call only downward and use only the links src/layers.txt declares.
set(_hvx_layer_archives)
foreach(folder IN LISTS HVX_LAYERS)
  list(APPEND _hvx_layer_archives $<TARGET_FILE:hvx_${folder}>)
endforeach()
add_custom_command(TARGET hvxtunapi POST_BUILD
                   COMMAND ${PROJECT_SOURCE_DIR}/tools/check-layer-links ${PROJECT_SOURCE_DIR}/src/layers.txt
                           ${_hvx_layer_archives}
                   VERBATIM)
# An edit of the list checks again.
set_property(TARGET hvxtunapi APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/src/layers.txt)

# What the library exports is decided by visibility alone: everything is built
# hidden, and the public headers mark HVX_EXPORT what applications name or their
# inline code reaches, and HVX_HIDDEN the members of those classes that only
# the library uses.
foreach(header ${_hvx_headers})
  if(header MATCHES "^${PROJECT_SOURCE_DIR}/src/(.*)/[^/]+$")
    install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hvx/${CMAKE_MATCH_1})
  else()
    install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/hvx)
  endif()
endforeach()

install(TARGETS hvxtunapi EXPORT hvxtunapiTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT hvxtunapiTargets NAMESPACE hvx:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/hvxtunapi)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/hvxtunapiConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/hvxtunapiConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/hvxtunapi)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/hvxtunapiConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/hvxtunapiConfig.cmake ${PROJECT_BINARY_DIR}/hvxtunapiConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/hvxtunapi)

# The .pc file finds its prefix from its own place, so a staged or moved
# installation works as it is.
string(REGEX REPLACE "[^/]+" ".." _hvx_pc_up "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
configure_file(${PROJECT_SOURCE_DIR}/cmake/hvxtunapi.pc.in ${PROJECT_BINARY_DIR}/hvxtunapi.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/hvxtunapi.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
