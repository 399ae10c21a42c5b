# How executables are linked, measured on korvel's own runs (see the commits that brought each):
# - relative relocations packed (DT_RELR): a smaller table to read at start, 0.6 MiB less peak RSS;
# - sections per function and object, unreferenced ones dropped by the linker;
# - link-time optimisation in the Release configuration, 1.2 MiB less peak RSS in a credentials run. Only
#   there: it makes every link of the developers' build slower.
include(CheckLinkerFlag)
include(CheckIPOSupported)

check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" KORVEL_LINKER_PACKS_RELOCATIONS)
if(KORVEL_LINKER_PACKS_RELOCATIONS)
  add_link_options(-Wl,-z,pack-relative-relocs)
endif()
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-Wl,--gc-sections)

check_ipo_supported(RESULT korvel_ipo LANGUAGES CXX)
if(korvel_ipo)
  set(CMAKE_INTERPROCEDURAL_OPTIMIZATION_RELEASE ON)
endif()

# korvel_link_runtime(<executable>): the C++ runtime linked in, unless KORVEL_DYNAMIC.
function(korvel_link_runtime target)
  if(NOT KORVEL_DYNAMIC)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
