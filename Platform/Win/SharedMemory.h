// Named shared memory of one user, in place of a named file mapping: a file
// "shm-<sanitised name>" in the user's object root, owner-only, mapped by
// every process that opens it. A new object is zero-filled. It stays until it
// is unlinked or the object root goes (with the logout or a restart), not
// only while someone maps it; the system's users of it (the shared window
// block) expect stale contents anyway.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace Platform {

class TSharedMemory {
public:
    // Creates the object, or opens it when it exists (AlreadyExisted() then
    // says so); an existing smaller object grows to size. Raises EOSError
    // when it cannot, also when the object belongs to another user.
    static std::unique_ptr<TSharedMemory> Create(const std::string& name, size_t size);
    // Opens an existing object at its size; nullptr when there is none (or
    // its creator has not sized it yet).
    static std::unique_ptr<TSharedMemory> Open(const std::string& name);
    // Removes the name (mappings stay valid); false when there was none.
    static bool Unlink(const std::string& name);
    // The file behind a system name.
    static std::string ObjectName(const std::string& name);

    ~TSharedMemory();
    TSharedMemory(const TSharedMemory&) = delete;
    TSharedMemory& operator=(const TSharedMemory&) = delete;

    void* Memory() const { return memory_; }
    size_t Size() const { return size_; }
    bool AlreadyExisted() const { return existed_; }

private:
    TSharedMemory(void* memory, size_t size, bool existed)
        : memory_(memory), size_(size), existed_(existed) {}
    static std::unique_ptr<TSharedMemory> Map(const std::string& objectName, int fd, size_t size,
                                              bool create);

    void* memory_;
    size_t size_;
    bool existed_;
};

} // namespace Platform
