#include "src/agent/body_copy_buffers.hpp"

namespace moravine {

std::shared_ptr<std::vector<uint8_t>> copyBufferPool::tryTake() {
    std::unique_ptr<std::vector<uint8_t>> buffer;
    {
        std::lock_guard lock(mu_);
        if (taken_ >= count_) return nullptr;
        ++taken_;
        if (!free_.empty()) {
            buffer = std::move(free_.back());
            free_.pop_back();
        }
    }
    if (!buffer) buffer = std::make_unique<std::vector<uint8_t>>(bufferSize_);
    std::vector<uint8_t>* raw = buffer.release();
    // The pool outlives every copy: the agent owns it and its requests end before it goes.
    return std::shared_ptr<std::vector<uint8_t>>(raw, [this](std::vector<uint8_t>* given) {
        std::lock_guard lock(mu_);
        free_.emplace_back(given);
        --taken_;
    });
}

size_t copyBufferPool::taken() const {
    std::lock_guard lock(mu_);
    return taken_;
}

}  // namespace moravine
