#include "db/migrated_image.h"

#include "migrated_image_digest.h"

// The image's bytes, placed in the object as they are (VC_MIGRATED_IMAGE is
// the file's path, given by the build), after a line naming their digest,
// so the object's source text changes whenever the bytes do.
__asm__("# migrated image " VC_MIGRATED_IMAGE_DIGEST
        "\n"
        ".section .rodata\n"
        ".balign 16\n"
        ".globl kVcMigratedImageBegin\n"
        ".hidden kVcMigratedImageBegin\n"
        ".globl kVcMigratedImageEnd\n"
        ".hidden kVcMigratedImageEnd\n"
        "kVcMigratedImageBegin:\n"
        ".incbin \"" VC_MIGRATED_IMAGE
        "\"\n"
        "kVcMigratedImageEnd:\n"
        ".previous\n");

extern "C" const unsigned char kVcMigratedImageBegin[];
extern "C" const unsigned char kVcMigratedImageEnd[];

namespace vc::db {

std::span<const unsigned char> migrated_image() {
  return {kVcMigratedImageBegin, kVcMigratedImageEnd};
}

}  // namespace vc::db
