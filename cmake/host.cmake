# Host build helpers: GoogleTest built from Debian's sources, once natively and
# once for 32-bit pointers (-m32, run through qemu-i386 since this kernel may
# not execute 32-bit programs directly), and one function to declare a test.

set(TALIX_GTEST_SRC /usr/src/googletest/googletest)
find_package(Threads REQUIRED)
find_program(TALIX_QEMU_I386 qemu-i386 REQUIRED)
find_program(TALIX_QEMU_USER_ARM qemu-arm REQUIRED)
find_program(TALIX_QEMU_SYSTEM_ARM qemu-system-arm REQUIRED)
include(GoogleTest)

set(TALIX_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer)

function(talix_gtest_lib name)
  add_library(${name} STATIC ${TALIX_GTEST_SRC}/src/gtest-all.cc ${TALIX_GTEST_SRC}/src/gtest_main.cc)
  target_include_directories(${name} SYSTEM PUBLIC ${TALIX_GTEST_SRC}/include PRIVATE ${TALIX_GTEST_SRC})
  target_link_libraries(${name} PUBLIC Threads::Threads)
  target_compile_options(${name} PUBLIC ${ARGN})
  target_link_options(${name} PUBLIC ${ARGN})
endfunction()
talix_gtest_lib(talix_gtest)
talix_gtest_lib(talix_gtest_m32 -m32)
talix_gtest_lib(talix_gtest_san ${TALIX_SANITIZE_FLAGS})
talix_gtest_lib(talix_gtest_m32_san -m32 ${TALIX_SANITIZE_FLAGS})

# talix_host_test(NAME SOURCES src... [M32] [SANITIZE] [LIBS lib...] [DEFINES d...])
#   M32: 32-bit pointers, like the target; run under qemu-i386.
#   SANITIZE: AddressSanitizer and UndefinedBehaviorSanitizer; with M32 as
#   well, 32-bit under the sanitizers (leak checks off under qemu-i386).
function(talix_host_test name)
  cmake_parse_arguments(T "M32;SANITIZE" "" "SOURCES;LIBS;DEFINES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${TALIX_ROOT}/include ${TALIX_ROOT}/lib ${TALIX_ROOT})
  target_compile_definitions(${name} PRIVATE TALIX_HOST=1 ${T_DEFINES})
  target_compile_options(${name} PRIVATE -Wall -Wextra -g)
  if(T_M32 AND T_SANITIZE)
    target_link_libraries(${name} PRIVATE talix_gtest_m32_san ${T_LIBS})
    add_test(NAME ${name} COMMAND ${TALIX_QEMU_I386} -L / $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT
      "ASAN_OPTIONS=detect_leaks=0;UBSAN_OPTIONS=print_stacktrace=1")
  elseif(T_M32)
    target_link_libraries(${name} PRIVATE talix_gtest_m32 ${T_LIBS})
    add_test(NAME ${name} COMMAND ${TALIX_QEMU_I386} -L / $<TARGET_FILE:${name}>)
  elseif(T_SANITIZE)
    target_link_libraries(${name} PRIVATE talix_gtest_san ${T_LIBS})
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ENVIRONMENT
      "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1")
  else()
    target_link_libraries(${name} PRIVATE talix_gtest ${T_LIBS})
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 600)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/stub_sources.cmake)

# talix_stub_test(NAME SOURCES test-sources... [STUB stub-modules...] [SANITIZE | SANITIZE_M32])
#   A host test of stub code against the fake firmware (tests/support), built
#   32-bit like the target, with the stub modules as talix_stub_sources
#   gathers them. SANITIZE adds a variant under the sanitizers for code that
#   keeps no address in 32 bits; SANITIZE_M32 one built 32-bit, for code that
#   does.
function(talix_stub_test name)
  cmake_parse_arguments(T "SANITIZE;SANITIZE_M32" "" "SOURCES;STUB" ${ARGN})
  talix_stub_sources(stub ${T_STUB})
  set(sources ${T_SOURCES} ${stub})
  talix_host_test(${name} M32 SOURCES ${sources})
  if(T_SANITIZE)
    talix_host_test(${name}_sanitized SANITIZE SOURCES ${sources})
  elseif(T_SANITIZE_M32)
    talix_host_test(${name}_sanitized M32 SANITIZE SOURCES ${sources})
  endif()
endfunction()
