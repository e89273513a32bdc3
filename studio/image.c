/* The Studio's program image (the executable studio_image, whose path the
   build passes as the string VOXLET_STUDIO_IMAGE) as read-only data of the main
   executable, between the symbols voxlet_studio_image and
   voxlet_studio_image_end. The assembler copies the file in; no compiler
   pass over its bytes. */
__asm__(
    ".section .rodata.voxlet_studio_image,\"a\"\n"
    ".balign 16\n"
    ".globl voxlet_studio_image\n"
    ".hidden voxlet_studio_image\n"
    "voxlet_studio_image:\n"
    ".incbin \"" VOXLET_STUDIO_IMAGE "\"\n"
    ".globl voxlet_studio_image_end\n"
    ".hidden voxlet_studio_image_end\n"
    "voxlet_studio_image_end:\n"
    ".previous\n");
