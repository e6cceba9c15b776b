#include "SharedMemory.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ObjectNames.h"
#include "Platform/Base/Exceptions.h"

namespace Platform {

namespace {
constexpr mode_t kOwnerOnly = 0600;

[[noreturn]] void Fail(const std::string& what, const std::string& objectName, int error) {
    throw EOSError(what + " " + objectName + ": " + SysErrorMessage(error), error);
}
} // namespace

std::string TSharedMemory::ObjectName(const std::string& name) {
    return ObjectFilePath("shm-", name);
}

std::unique_ptr<TSharedMemory> TSharedMemory::Create(const std::string& name, size_t size) {
    if (size == 0) throw EOSError("Shared memory needs a size", EINVAL);
    std::string objectName = ObjectName(name);
    int fd = open(objectName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kOwnerOnly);
    if (fd < 0) Fail("Cannot create shared memory", objectName, errno);
    try {
        auto m = Map(objectName, fd, size, true); // never nullptr: Create sizes the object
        close(fd);
        return m;
    } catch (...) {
        close(fd);
        throw;
    }
}

std::unique_ptr<TSharedMemory> TSharedMemory::Open(const std::string& name) {
    std::string objectName = ObjectName(name);
    int fd = open(objectName.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return nullptr;
        Fail("Cannot open shared memory", objectName, errno);
    }
    try {
        auto m = Map(objectName, fd, 0, false);
        close(fd);
        return m;
    } catch (...) {
        close(fd);
        throw;
    }
}

bool TSharedMemory::Unlink(const std::string& name) {
    return unlink(ObjectName(name).c_str()) == 0;
}

std::unique_ptr<TSharedMemory> TSharedMemory::Map(const std::string& objectName, int fd, size_t size,
                                                  bool create) {
    struct stat st {};
    if (fstat(fd, &st) != 0) Fail("Cannot examine shared memory", objectName, errno);
    // The object root is the user's own, so this holds unless someone with
    // more rights put a file there; such a file is not taken for ours.
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid())
        Fail("Shared memory of another user:", objectName, EACCES);
    // Creator and openers meet under this lock, so nobody maps an object
    // whose size has not been set yet.
    if (flock(fd, create ? LOCK_EX : LOCK_SH) != 0) Fail("Cannot lock shared memory", objectName, errno);
    struct TUnlock {
        int fd;
        ~TUnlock() { flock(fd, LOCK_UN); }
    } unlock{fd};
    if (fstat(fd, &st) != 0) Fail("Cannot examine shared memory", objectName, errno);
    bool existed = st.st_size > 0;
    size_t mapSize = static_cast<size_t>(st.st_size);
    if (create && mapSize < size) {
        if ((!existed && fchmod(fd, kOwnerOnly) != 0) || ftruncate(fd, static_cast<off_t>(size)) != 0)
            Fail("Cannot size shared memory", objectName, errno);
        mapSize = size;
    }
    // Its creator has not sized it yet: for an opener it does not exist so far.
    if (mapSize == 0) return nullptr;
    void* p = mmap(nullptr, mapSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) Fail("Cannot map shared memory", objectName, errno);
    return std::unique_ptr<TSharedMemory>(new TSharedMemory(p, mapSize, existed));
}

TSharedMemory::~TSharedMemory() {
    munmap(memory_, size_);
}

} // namespace Platform
