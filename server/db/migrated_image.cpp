#include "db/migrated_image.h"

#include "migrated_image_digest.h"

// The image's bytes, placed in the object as they are (VC_MIGRATED_IMAGE is
// the file's path, given by the build), after a line naming their digest,
// so the object's source text changes whenever the bytes do.
__asm__("# migrated image " VC_MIGRATED_IMAGE_DIGEST
        "\n"
        ".section .rodata\n"
        ".balign 16\n"
        ".globl vc_migrated_image_begin\n"
        ".hidden vc_migrated_image_begin\n"
        ".globl vc_migrated_image_end\n"
        ".hidden vc_migrated_image_end\n"
        "vc_migrated_image_begin:\n"
        ".incbin \"" VC_MIGRATED_IMAGE
        "\"\n"
        "vc_migrated_image_end:\n"
        ".previous\n");

extern "C" const unsigned char vc_migrated_image_begin[];
extern "C" const unsigned char vc_migrated_image_end[];

namespace vc::db {

std::span<const unsigned char> migrated_image() {
  return {vc_migrated_image_begin, vc_migrated_image_end};
}

}  // namespace vc::db
