/*
 * posixio.cpp - the posixio IO provider record and the module entry that
 * registers it. KVX_GetSet is called by the library's module scan (or a
 * host) on one thread at a time.
 */
#include "posixio.h"

#include "pellax.h"

namespace {

KVX_SERVICEPROC g_service = nullptr;  // from KVX_MODULE_LOAD to KVX_MODULE_UNLOAD

extern const IoProvider kPosixIo;

}  // namespace

extern "C" KVX_EXPORT int32_t KVX_GetSet(uint32_t code, uintptr_t argument) {
  if (code == KVX_MODULE_LOAD) {
    KVX_SERVICEPROC service = reinterpret_cast<KVX_SERVICEPROC>(argument);
    if (!service) return -1;
    int32_t r = service(KVX_REG_IO, &kPosixIo, 0, 0);
    if (r != 0) {
      wPrintf(KVX_LOG_POSIXIO, 1, L"posixio: registration refused (%d)\n\r", r);
      return r;
    }
    g_service = service;
    return 0;
  }
  if (code == KVX_MODULE_UNLOAD) {
    int32_t r = g_service ? g_service(KVX_UNREG_IO, &kPosixIo, 0, 0) : 0;
    g_service = nullptr;
    posixio::ShutdownEngines();
    return r;
  }
  return 0;
}

namespace {

const IoProvider kPosixIo = {
    .id = KVX_ID_POSIXIO_INIT,
    .name = KVX_NAME_POSIXIO,
    .reserved0 = nullptr,
    .Open = posixio::Open,
    .Close = posixio::Close,
    .Read = posixio::Read,
    .Write = posixio::Write,
    .Seek = posixio::Seek,
    .GetPosition = posixio::GetPosition,
    .GetInfo = posixio::GetInfo,
    .ReadAsync = posixio::ReadAsync,
    .WriteAsync = posixio::WriteAsync,
    .Reopen = posixio::Reopen,
    .DeleteFile = posixio::DeleteFile,
    .RenameFile = posixio::RenameFile,
    .GetFileAttributes = posixio::GetFileAttributes,
    .reserved1 = {},
};

}  // namespace
