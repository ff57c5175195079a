/*
 * A SQLite VFS that passes calls on to the system's own VFS, except that f_write refuses with
 * SQLITE_FULL while armed is set. fault_vfs builds it once and keeps the system's VFS in real_vfs;
 * the WriteFaults constructor then makes it the default, so v_open wraps the files of connections
 * opened later. A wrapped file carries the system's file behind it, and the f_ functions reach
 * that through real_of. The switch and the counter are shared by the whole process, not held per
 * WriteFaults.
 */
#include "db/write_faults.h"

#include <sqlite3.h>

#include <cstdlib>

namespace vc::db::testing {
namespace {

std::atomic<bool> armed{false};
// Rises only in f_write and is never reset, neither by disarming nor by a new WriteFaults, so a
// later test has to compare with an earlier reading.
std::atomic<int> failures{0};
// Set before the layer is registered; looked up afterwards, the default would be the layer itself
// and its calls would recurse without end.
sqlite3_vfs* real_vfs = nullptr;

// base has to stay the first member: SQLite holds a sqlite3_file pointer, and real_of casts that
// same address back to FaultFile.
struct FaultFile {
  sqlite3_file base;
  sqlite3_file* real;  // the system layer's file, placed right after this
};

sqlite3_file* real_of(sqlite3_file* f) {
  return reinterpret_cast<FaultFile*>(f)->real;
}

int f_close(sqlite3_file* f) {
  return real_of(f)->pMethods->xClose(real_of(f));
}
int f_read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
  return real_of(f)->pMethods->xRead(real_of(f), p, n, at);
}
int f_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
  // Nothing reaches the real file on this path, so what it held stays as it was. Reads, syncs and
  // truncates go through even while armed.
  if (armed.load()) {
    failures.fetch_add(1);
    return SQLITE_FULL;
  }
  return real_of(f)->pMethods->xWrite(real_of(f), p, n, at);
}
int f_truncate(sqlite3_file* f, sqlite3_int64 size) {
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int f_sync(sqlite3_file* f, int flags) {
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int f_size(sqlite3_file* f, sqlite3_int64* size) {
  return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
int f_lock(sqlite3_file* f, int level) {
  return real_of(f)->pMethods->xLock(real_of(f), level);
}
int f_unlock(sqlite3_file* f, int level) {
  return real_of(f)->pMethods->xUnlock(real_of(f), level);
}
int f_check_lock(sqlite3_file* f, int* out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int f_control(sqlite3_file* f, int op, void* arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int f_sector(sqlite3_file* f) {
  return real_of(f)->pMethods->xSectorSize(real_of(f));
}
int f_device(sqlite3_file* f) {
  return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}
// WAL mode keeps its index in shared memory, so without the four shm calls the layer could not
// carry an ordinary WAL database.
int f_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), region, size, extend, out);
}
int f_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void f_shm_barrier(sqlite3_file* f) {
  real_of(f)->pMethods->xShmBarrier(real_of(f));
}
int f_shm_unmap(sqlite3_file* f, int remove) {
  return real_of(f)->pMethods->xShmUnmap(real_of(f), remove);
}

// No memory-mapped reads (version 2): every page comes through f_read.
const sqlite3_io_methods kFaultMethods = {
    2,          f_close,       f_read,       f_write,   f_truncate, f_sync,   f_size,
    f_lock,     f_unlock,      f_check_lock, f_control, f_sector,   f_device, f_shm_map,
    f_shm_lock, f_shm_barrier, f_shm_unmap,  nullptr,   nullptr,
};

int v_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* ff = reinterpret_cast<FaultFile*>(f);
  // SQLite calls xClose on a file whose pMethods is set, even after a failed open, so this stays
  // null until the real open has succeeded.
  ff->base.pMethods = nullptr;
  ff->real = reinterpret_cast<sqlite3_file*>(ff + 1);
  const int rc = real_vfs->xOpen(real_vfs, name, ff->real, flags, out_flags);
  if (rc == SQLITE_OK && ff->real->pMethods) ff->base.pMethods = &kFaultMethods;
  return rc;
}
int v_delete(sqlite3_vfs*, const char* name, int sync) {
  return real_vfs->xDelete(real_vfs, name, sync);
}
int v_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return real_vfs->xAccess(real_vfs, name, flags, out);
}
int v_full(sqlite3_vfs*, const char* name, int n, char* out) {
  return real_vfs->xFullPathname(real_vfs, name, n, out);
}
void* v_dlopen(sqlite3_vfs*, const char* name) {
  return real_vfs->xDlOpen(real_vfs, name);
}
void v_dlerror(sqlite3_vfs*, int n, char* out) {
  real_vfs->xDlError(real_vfs, n, out);
}
void (*v_dlsym(sqlite3_vfs*, void* h, const char* sym))(void) {
  return real_vfs->xDlSym(real_vfs, h, sym);
}
void v_dlclose(sqlite3_vfs*, void* h) {
  real_vfs->xDlClose(real_vfs, h);
}
int v_random(sqlite3_vfs*, int n, char* out) {
  return real_vfs->xRandomness(real_vfs, n, out);
}
int v_sleep(sqlite3_vfs*, int us) {
  return real_vfs->xSleep(real_vfs, us);
}
int v_time(sqlite3_vfs*, double* out) {
  return real_vfs->xCurrentTime(real_vfs, out);
}
int v_last_error(sqlite3_vfs*, int n, char* out) {
  return real_vfs->xGetLastError(real_vfs, n, out);
}
int v_time64(sqlite3_vfs*, sqlite3_int64* out) {
  return real_vfs->xCurrentTimeInt64(real_vfs, out);
}

// Made once and never freed: connections opened through it may outlive
// the WriteFaults that made it the default.
sqlite3_vfs* fault_vfs() {
  static sqlite3_vfs* vfs = [] {
    sqlite3_initialize();
    real_vfs = sqlite3_vfs_find(nullptr);
    auto* v = new sqlite3_vfs{};
    v->iVersion = 2;
    // SQLite allocates szOsFile bytes for a file, so the sum leaves room for the real file at ff +
    // 1.
    v->szOsFile = static_cast<int>(sizeof(FaultFile)) + real_vfs->szOsFile;
    v->mxPathname = real_vfs->mxPathname;
    v->zName = "vc-write-faults";
    v->xOpen = v_open;
    v->xDelete = v_delete;
    v->xAccess = v_access;
    v->xFullPathname = v_full;
    v->xDlOpen = v_dlopen;
    v->xDlError = v_dlerror;
    v->xDlSym = v_dlsym;
    v->xDlClose = v_dlclose;
    v->xRandomness = v_random;
    v->xSleep = v_sleep;
    v->xCurrentTime = v_time;
    v->xGetLastError = v_last_error;
    v->xCurrentTimeInt64 = v_time64;
    return v;
  }();
  return vfs;
}

}  // namespace

WriteFaults::WriteFaults() {
  if (sqlite3_vfs_register(fault_vfs(), 1) != SQLITE_OK) std::abort();
}

WriteFaults::~WriteFaults() {
  // Connections still open keep using the layer after this, so a switch left on would go on
  // failing their writes.
  armed.store(false);
  // Registering a known VFS again only makes it the default; the layer itself stays registered.
  sqlite3_vfs_register(real_vfs, 1);
}

void WriteFaults::arm(bool full) {
  armed.store(full);
}

int WriteFaults::failed() const {
  return failures.load();
}

}  // namespace vc::db::testing
