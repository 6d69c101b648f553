/*
 * posixio_dio.cpp - the direct IO alignment of an open file (statx
 * STATX_DIOALIGN). Kept apart because the kernel's statx record, which holds
 * the alignment fields, clashes with the C library's in one file.
 */
#include <linux/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace posixio {

bool DirectIoAlignment(int fd, uint32_t* memAlign, uint32_t* offsetAlign) {
#if defined(STATX_DIOALIGN) && defined(SYS_statx)
  struct statx stx;
  memset(&stx, 0, sizeof stx);
  const int kEmptyPath = 0x1000;  // AT_EMPTY_PATH
  if (syscall(SYS_statx, fd, "", kEmptyPath, STATX_DIOALIGN, &stx) != 0) return false;
  if (!(stx.stx_mask & STATX_DIOALIGN) || stx.stx_dio_offset_align == 0 ||
      stx.stx_dio_mem_align == 0)
    return false;
  *memAlign = stx.stx_dio_mem_align;
  *offsetAlign = stx.stx_dio_offset_align;
  return true;
#else
  (void)fd;
  (void)memAlign;
  (void)offsetAlign;
  return false;
#endif
}

}  // namespace posixio
