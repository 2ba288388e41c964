/* The emulated MPS2 AN386 board: code and vectors in SSRAM1 at 0, data in
   SSRAM2.  RAM is cut to the STM32F411's 128 KiB so that the test image
   lives with the chip's memory. */
MEMORY
{
  FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 512K
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 128K
}

INCLUDE sections.ld
