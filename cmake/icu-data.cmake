# ICU's data as the static link uses it: only the items of cmake/icu-data-items.txt, taken at build time
# from Debian's full data (libicudata.a, 31 MB) and turned into the symbol libicuuc looks its data up by,
# icudt<major>_dat. The program opens nothing else, so the rest would only make it larger.
# Needs icupkg and genccode (icu-devtools) at build time only.
find_program(KORVEL_ICUPKG icupkg PATHS /usr/sbin REQUIRED)
find_program(KORVEL_GENCCODE genccode PATHS /usr/sbin REQUIRED)
enable_language(ASM)

string(REGEX MATCH "^[0-9]+" korvel_icu_major "${ICU_VERSION}")
if(CMAKE_CXX_BYTE_ORDER STREQUAL "BIG_ENDIAN")
  set(korvel_icu_package icudt${korvel_icu_major}b)
else()
  set(korvel_icu_package icudt${korvel_icu_major}l)
endif()
set(korvel_icu_items ${PROJECT_SOURCE_DIR}/cmake/icu-data-items.txt)
set(korvel_icu_dir ${PROJECT_BINARY_DIR}/icu-data)
file(MAKE_DIRECTORY ${korvel_icu_dir})

# The archive holds one object whose read-only section is the whole .dat package; icupkg extracts the
# listed items from it and packs them anew (the package's name is its items' prefix, so it is kept);
# genccode writes that package as assembly defining the entry point. The full copy is removed again.
add_custom_command(
  OUTPUT ${korvel_icu_dir}/${korvel_icu_package}_dat.S
  COMMAND ${CMAKE_COMMAND} -E rm -rf full items ${korvel_icu_package}.dat ${korvel_icu_package}_dat.o
  COMMAND ${CMAKE_COMMAND} -E make_directory full items
  COMMAND ${CMAKE_AR} x ${ICU_DATA_LIBRARY} ${korvel_icu_package}_dat.o
  COMMAND ${CMAKE_OBJCOPY} -O binary --only-section=.rodata ${korvel_icu_package}_dat.o full/${korvel_icu_package}.dat
  COMMAND ${KORVEL_ICUPKG} -x ${korvel_icu_items} -d items full/${korvel_icu_package}.dat
  COMMAND ${KORVEL_ICUPKG} -a ${korvel_icu_items} -s items new ${korvel_icu_package}.dat
  COMMAND ${KORVEL_GENCCODE} -q -a gcc -e icudt${korvel_icu_major} -d . ${korvel_icu_package}.dat
  COMMAND ${CMAKE_COMMAND} -E rm -rf full items ${korvel_icu_package}_dat.o
  DEPENDS ${korvel_icu_items} ${ICU_DATA_LIBRARY}
  WORKING_DIRECTORY ${korvel_icu_dir}
  COMMENT "Packaging the ICU data items the program opens"
  VERBATIM)
add_library(korvel_icu_data STATIC ${korvel_icu_dir}/${korvel_icu_package}_dat.S)
