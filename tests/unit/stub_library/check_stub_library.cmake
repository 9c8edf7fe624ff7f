# cmake -DLIBRARY=<archive> -DCHECK=<check> -P check_stub_library.cmake
#
# position_independent: the stub runs before the GOT is fixed up and with no
#   relocation of its own, so its code and data may hold no absolute address
#   (R_ARM_ABS32, R_ARM_TARGET1: pointers in data, tables, static
#   constructors) and reach nothing through the GOT (R_ARM_GOT*). Debug
#   sections are not loaded and do not count.
# no_64bit_division: the image is linked without libgcc and provides only
#   32-bit division, so no object may call a 64-bit division helper.

if(NOT EXISTS "${LIBRARY}")
  message(FATAL_ERROR "${LIBRARY} not found: build the arm sub-build first")
endif()

if(CHECK STREQUAL "position_independent")
  execute_process(COMMAND arm-none-eabi-readelf -rW "${LIBRARY}"
    OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "arm-none-eabi-readelf failed on ${LIBRARY}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(file "")
  set(section "")
  set(bad "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^File: (.*)$")
      set(file "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^Relocation section '([^']*)'")
      set(section "${CMAKE_MATCH_1}")
    elseif(NOT section MATCHES "debug" AND line MATCHES "(R_ARM_ABS32|R_ARM_TARGET1|R_ARM_GOT[A-Z_0-9]*)")
      string(REGEX REPLACE " +" " " line "${line}")
      string(APPEND bad "\n  ${file} ${section}: ${line}")
    endif()
  endforeach()
  if(bad)
    message(FATAL_ERROR "absolute or GOT relocations in stub code:${bad}")
  endif()
elseif(CHECK STREQUAL "no_64bit_division")
  execute_process(COMMAND arm-none-eabi-nm -A -u "${LIBRARY}"
    OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "arm-none-eabi-nm failed on ${LIBRARY}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(bad "")
  foreach(line IN LISTS lines)
    if(line MATCHES "(__aeabi_uldivmod|__aeabi_ldivmod|__(u?div|u?mod|u?divmod)di[34])$")
      string(APPEND bad "\n  ${line}")
    endif()
  endforeach()
  if(bad)
    message(FATAL_ERROR "64-bit division helpers used by stub code:${bad}")
  endif()
else()
  message(FATAL_ERROR "unknown check '${CHECK}'")
endif()
