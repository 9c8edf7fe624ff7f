// Memory layout constants shared by the assembler, the compiled decompressor,
// the UEFI stub and the image build.
#ifndef TALIX_LAYOUT_H
#define TALIX_LAYOUT_H

#define TALIX_KERNEL_TEXT_OFFSET 0x8000   /* kernel address = memory start + this */
#define TALIX_PAGE_TABLE_SIZE    0x4000   /* first-level table just below the kernel */
#define TALIX_STACK_SIZE         0x1000   /* decompressor stack above its zeroed data */
#define TALIX_ARENA_SIZE         0x10000  /* allocator arena above the stack */

#ifndef __ASSEMBLER__
#include <stdint.h>

namespace talix {
inline constexpr uint32_t kernel_text_offset = TALIX_KERNEL_TEXT_OFFSET;
inline constexpr uint32_t page_table_size = TALIX_PAGE_TABLE_SIZE;
inline constexpr uint32_t stack_size = TALIX_STACK_SIZE;
inline constexpr uint32_t arena_size = TALIX_ARENA_SIZE;
}  // namespace talix
#endif

#endif
