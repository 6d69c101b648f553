/*
 * posixio.cpp - the posixio IO provider record and the module entry that
 * registers it. KVX_GetSet is called by the library's module scan (or a
 * host) on one thread at a time.
 */
#include "posixio.h"

#include "module_entry.h"
#include "pellax.h"

namespace {

extern const IoProvider kPosixIo;
kvxmodule::Registration g_registration = kvxmodule::RegistrationOf(&kPosixIo);

}  // namespace

extern "C" KVX_EXPORT int32_t KVX_GetSet(uint32_t code, uintptr_t argument) {
  const int32_t result = kvxmodule::GetSet(g_registration, code, argument);
  if (code == KVX_MODULE_LOAD && result != 0) {
    wPrintf(KVX_LOG_POSIXIO, 1, L"posixio: registration refused (%d)\n\r", result);
  }
  if (code == KVX_MODULE_UNLOAD) posixio::ShutdownEngines();
  return result;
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
    .AsyncResult = posixio::AsyncResult,
    .reserved1 = {},
};

}  // namespace
