#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

// A buffer allocated with array new that frees itself when it owns the buffer.
template <typename T>
class CAutoMemory {
public:
    CAutoMemory() = default;
    CAutoMemory(const CAutoMemory&) = delete;
    CAutoMemory& operator=(const CAutoMemory&) = delete;
    ~CAutoMemory() {
        if (m_owns) Release();
    }

    // Replaces the buffer with a fresh one of `count` elements (value-initialised); false when
    // memory ran out, leaving the object empty.
    bool Allocate(uint64_t count) {
        Release();
        if (count == 0) return true;
        T* p = new (std::nothrow) T[count]();
        if (!p) return false;
        m_ptr = p;
        m_size = count;
        m_allocated = count;
        m_owns = true;
        return true;
    }

    const T* Ptr_const() const { return m_allocated != 0 ? m_ptr : nullptr; }
    T* Ptr() { return m_allocated != 0 ? m_ptr : nullptr; }
    uint64_t Size() const { return m_size; }
    uint64_t AllocatedSize() const { return m_allocated; }

    void Release() {
        if (m_ptr) {
            if (m_owns) delete[] m_ptr;
            m_ptr = nullptr;
            m_size = 0;
            m_allocated = 0;
        }
        m_owns = false;
    }

    void Swap(CAutoMemory& o) noexcept {
        std::swap(m_size, o.m_size);
        std::swap(m_ptr, o.m_ptr);
        std::swap(m_allocated, o.m_allocated);
        std::swap(m_owns, o.m_owns);
    }

private:
    uint64_t m_size = 0;
    T* m_ptr = nullptr;
    uint64_t m_allocated = 0;
    bool m_owns = false;
};
