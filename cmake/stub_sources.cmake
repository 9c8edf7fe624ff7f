# talix_stub_sources(OUT modules...): the sources a host build of stub
# modules needs - efi-stub/<module>.cpp for each, the console, formatter and
# system table that every module uses, and the fake firmware. With cmdline
# come the graphics modules its option parser calls ("video=efifb:...") and
# the TPM modules that measure the load options.
function(talix_stub_sources out)
  set(modules ${ARGN})
  if("cmdline" IN_LIST modules)
    list(APPEND modules graphics framebuffer tpm tpm_log)
  endif()
  set(sources ${TALIX_ROOT}/tests/support/fake_firmware.cpp)
  foreach(module ${modules} console printf system_table)
    list(APPEND sources ${TALIX_ROOT}/efi-stub/${module}.cpp)
  endforeach()
  list(REMOVE_DUPLICATES sources)
  set(${out} ${sources} PARENT_SCOPE)
endfunction()
