#pragma once
// A byte vector that wipes its memory when it lets go of it (destruction, reallocation), for
// private key material. The wipe goes through OPENSSL_cleanse so the compiler cannot drop it.

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace p2p {

template <class T>
struct cleansingAllocator {
    using value_type = T;

    cleansingAllocator() = default;
    template <class U>
    cleansingAllocator(const cleansingAllocator<U>&) noexcept {}

    T* allocate(size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, size_t n) noexcept {
        OPENSSL_cleanse(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }

    template <class U>
    friend bool operator==(const cleansingAllocator&, const cleansingAllocator<U>&) noexcept {
        return true;
    }
};

using secureBytes = std::vector<uint8_t, cleansingAllocator<uint8_t>>;

}  // namespace p2p
