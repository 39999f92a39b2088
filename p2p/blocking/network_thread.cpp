#include "p2p/blocking/network_thread.hpp"

#include "p2p/core/spawn.hpp"

#include <boost/asio/post.hpp>

namespace p2p {

networkThread::networkThread() : work_(io_.get_executor()), bridge_(io_.get_executor()) {}

std::shared_ptr<networkThread> networkThread::start() {
    std::shared_ptr<networkThread> self(new networkThread());
    // The thread runs the context only: it owns no reference to this object, so dropping
    // the last handle after stop() destroys it (and the context) on the dropping thread.
    // Shared, so the thread may still be inside set_value() when we return.
    auto started = std::make_shared<std::promise<void>>();
    auto ready = started->get_future();
    self->thread_ = std::thread([io = &self->io_, id = &self->threadId_, started] {
        *id = std::this_thread::get_id();
        started->set_value();
        // A handler that throws must not end the thread that serves every connection: the
        // exception is logged and the context runs on (run() returns normally only once
        // stopped or out of work, and the work guard keeps it in work until stop()).
        for (;;) {
            try {
                io->run();
                return;
            } catch (...) {
                reportUnexpected("a network thread handler", std::current_exception());
            }
        }
    });
    ready.wait();
    return self;
}

networkThread::~networkThread() {
    if (thread_.joinable()) {
        // Only reached if the owner forgot stop(): never join ourselves.
        if (isCurrent()) {
            thread_.detach();
        } else {
            stop();
        }
    }
}

bool networkThread::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

bool networkThread::post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    asio::post(io_, std::move(fn));
    return true;
}

void networkThread::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    bridge_.close();
    work_.reset();
    io_.stop();
    if (thread_.joinable() && !isCurrent()) thread_.join();
}

}  // namespace p2p
