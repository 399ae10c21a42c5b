# The libraries we build on, and how the program links them.
#
# By default what Debian ships as a static archive and every run needs is linked in: OpenSSL, nghttp2, ICU
# and RE2 (only the code used lands in the program, and no shared object of theirs is loaded at start),
# libstdc++ and libgcc; of ICU's data only the items the program opens (cmake/icu-data.cmake); fmt is
# header-only; glibc stays shared. GSSAPI/krb5 has no archive: support/os opens it at the first Kerberos
# exchange. KORVEL_DYNAMIC links every library shared, as a distribution package does.
option(KORVEL_DYNAMIC "Link every library as a shared object (distribution packages)" OFF)

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED)  # header-only: Beast frames HTTP/1.1
find_package(nlohmann_json 3.11 REQUIRED)
find_package(tl-expected REQUIRED)
find_package(fmt REQUIRED)

# A build folder configured in the other form still has that form's library paths in its cache.
foreach(var IN ITEMS OPENSSL_SSL_LIBRARY OPENSSL_CRYPTO_LIBRARY
                     ICU_UC_LIBRARY_RELEASE ICU_I18N_LIBRARY_RELEASE ICU_DATA_LIBRARY_RELEASE)
  if(DEFINED CACHE{${var}})
    string(REGEX MATCH "\\${CMAKE_STATIC_LIBRARY_SUFFIX}$" archive "${${var}}")
    if((KORVEL_DYNAMIC AND archive) OR (NOT KORVEL_DYNAMIC AND NOT archive))
      unset(${var} CACHE)
    endif()
  endif()
endforeach()

if(NOT KORVEL_DYNAMIC)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(korvel_suffixes ${CMAKE_FIND_LIBRARY_SUFFIXES})
  set(CMAKE_FIND_LIBRARY_SUFFIXES ${CMAKE_STATIC_LIBRARY_SUFFIX})
endif()
find_package(OpenSSL 3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
if(NOT KORVEL_DYNAMIC)
  set(CMAKE_FIND_LIBRARY_SUFFIXES ${korvel_suffixes})
  # ICU's data: only the items the program opens (ICU::data, the whole archive, is their source).
  include(${CMAKE_CURRENT_LIST_DIR}/icu-data.cmake)
  # The archives do not name what they need in turn.
  set_property(TARGET ICU::i18n APPEND PROPERTY INTERFACE_LINK_LIBRARIES ICU::uc)
  set_property(TARGET ICU::uc APPEND PROPERTY INTERFACE_LINK_LIBRARIES korvel_icu_data Threads::Threads
                                                                       ${CMAKE_DL_LIBS})
endif()

# korvel_pkg_library(<name> <pkg-config module>): the target korvel::<name>, the module's static archive
# unless KORVEL_DYNAMIC.
function(korvel_pkg_library name module)
  pkg_check_modules(${name} REQUIRED IMPORTED_TARGET ${module})
  add_library(korvel::${name} INTERFACE IMPORTED)
  if(KORVEL_DYNAMIC)
    target_link_libraries(korvel::${name} INTERFACE PkgConfig::${name})
    return()
  endif()
  set(archives "")
  foreach(lib IN LISTS ${name}_LIBRARIES)
    find_library(korvel_${lib}_archive NAMES ${CMAKE_STATIC_LIBRARY_PREFIX}${lib}${CMAKE_STATIC_LIBRARY_SUFFIX}
                 HINTS ${${name}_LIBRARY_DIRS} REQUIRED)
    list(APPEND archives ${korvel_${lib}_archive})
  endforeach()
  target_include_directories(korvel::${name} INTERFACE ${${name}_INCLUDE_DIRS})
  target_compile_options(korvel::${name} INTERFACE ${${name}_CFLAGS_OTHER})
  target_link_libraries(korvel::${name} INTERFACE ${archives} Threads::Threads)
endfunction()
korvel_pkg_library(nghttp2 libnghttp2)
korvel_pkg_library(re2 re2)

add_library(korvel::fmt INTERFACE IMPORTED)
if(KORVEL_DYNAMIC)
  target_link_libraries(korvel::fmt INTERFACE fmt::fmt)
else()
  target_link_libraries(korvel::fmt INTERFACE fmt::fmt-header-only)
endif()

# GSSAPI/krb5: headers only; support/os opens the libraries at the first Kerberos exchange (there is no
# static archive of them, and a run without Kerberos should not load them).
pkg_check_modules(KERBEROS REQUIRED krb5-gssapi krb5)
add_library(korvel::kerberos INTERFACE IMPORTED)
target_include_directories(korvel::kerberos INTERFACE ${KERBEROS_INCLUDE_DIRS})
target_compile_options(korvel::kerberos INTERFACE ${KERBEROS_CFLAGS_OTHER})
target_link_libraries(korvel::kerberos INTERFACE ${CMAKE_DL_LIBS})
