# Compile settings of the image's code.
#
# Decompressor code (boot/, lib/) runs on every core from ARMv4 without Thumb up,
# so it is built for armv4 in ARM state. It is position-independent: compiled
# code reaches globals through the GOT, which the entry code fixes up once the
# image sits at its final place.
#
# Stub code (efi-stub/) runs only under UEFI firmware on ARMv7, before the GOT
# is fixed up: it is built for armv7-a with every symbol hidden, so that the
# compiler reaches all of its data relative to the program counter.

set(TALIX_COMMON_FLAGS
  -marm -mfloat-abi=soft -mlittle-endian
  -ffreestanding -nostdlib -fpic -fno-plt
  -fno-common -fno-stack-protector -fno-asynchronous-unwind-tables -fno-unwind-tables
  -ffunction-sections -fdata-sections -fno-strict-aliasing -fno-tree-loop-distribute-patterns
  -Os -g -Wall -Wextra)
set(TALIX_CXX_FLAGS
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit)

# kind: DECOMPRESSOR (armv4, GOT) or STUB (armv7-a, PC-relative only)
function(talix_target_library name kind)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${TALIX_ROOT}/include ${TALIX_ROOT}/lib)
  target_compile_options(${name} PRIVATE ${TALIX_COMMON_FLAGS}
    $<$<COMPILE_LANGUAGE:CXX>:${TALIX_CXX_FLAGS}>)
  target_compile_definitions(${name} PRIVATE TALIX_TARGET=1)
  if(kind STREQUAL "STUB")
    # Zero-initialised stub data goes to .data too: the stub's globals must
    # not depend on a .bss that nobody has cleared yet.
    target_compile_options(${name} PRIVATE -march=armv7-a -fno-zero-initialized-in-bss
      $<$<COMPILE_LANGUAGE:CXX,C>:-include ${TALIX_ROOT}/include/talix/hidden.h>)
  elseif(kind STREQUAL "DECOMPRESSOR")
    target_compile_options(${name} PRIVATE -march=armv4)
  else()
    message(FATAL_ERROR "talix_target_library: unknown kind ${kind}")
  endif()
  set_property(GLOBAL APPEND PROPERTY TALIX_IMAGE_LIBS ${name})
endfunction()
