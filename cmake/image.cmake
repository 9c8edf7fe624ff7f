# The parts of the boot image: every image library and the linker script,
# listed for tools/make-boot-image, which compresses a kernel and links the
# image around it.
get_property(image_libs GLOBAL PROPERTY TALIX_IMAGE_LIBS)
set(parts "script ${TALIX_ROOT}/boot/image/image.ld\n")
foreach(lib ${image_libs})
  string(APPEND parts "lib $<TARGET_FILE:${lib}>\n")
endforeach()
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/image-parts.txt CONTENT "${parts}")
add_custom_target(image_parts ALL DEPENDS ${image_libs})

# The image with the bundled test kernel.
if(TARGET test_kernel)
  set(test_image ${CMAKE_BINARY_DIR}/talix-test.img)
  add_custom_command(OUTPUT ${test_image} ${test_image}.elf
    COMMAND python3 ${TALIX_ROOT}/tools/make-boot-image
            --kernel $<TARGET_PROPERTY:test_kernel,TALIX_BINARY>
            --output ${test_image} --build-dir ${CMAKE_BINARY_DIR}
    DEPENDS image_parts test_kernel ${image_libs} ${TALIX_ROOT}/tools/make-boot-image
            ${TALIX_ROOT}/boot/image/image.ld
    COMMENT "Linking the boot image with the test kernel")
  add_custom_target(test_image ALL DEPENDS ${test_image})
endif()
