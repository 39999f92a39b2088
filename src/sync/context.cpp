#include "src/sync/context.hpp"

#include <map>
#include <thread>
#include <utility>

namespace moravine {

// One thread for the whole process ends contexts whose deadline has come. Entries are
// removed when their context ends early or goes away, so long deadlines (a 24-hour download
// limit per request) do not pile up.
class deadlineThread {
public:
    static deadlineThread& instance() {
        // Never destroyed: contexts may still end during static destruction.
        static deadlineThread* t = new deadlineThread();
        return *t;
    }

    std::uint64_t add(context::clock::time_point when, std::weak_ptr<context> ctx) {
        std::lock_guard lock(mu_);
        std::uint64_t id = ++lastId_;
        auto it = queue_.emplace(std::make_pair(when, id), std::move(ctx)).first;
        if (it == queue_.begin()) changed_.notify_one();
        whenById_.emplace(id, when);
        return id;
    }

    void remove(std::uint64_t id) {
        std::lock_guard lock(mu_);
        auto found = whenById_.find(id);
        if (found == whenById_.end()) return;
        queue_.erase(std::make_pair(found->second, id));
        whenById_.erase(found);
    }

private:
    deadlineThread() {
        std::thread([this] { run(); }).detach();
    }

    void run() {
        std::unique_lock lock(mu_);
        for (;;) {
            if (queue_.empty()) {
                changed_.wait(lock);
                continue;
            }
            auto first = queue_.begin();
            auto now = context::clock::now();
            if (first->first.first > now) {
                // A copy: the entry may be removed while we wait.
                auto when = first->first.first;
                changed_.wait_until(lock, when);
                continue;
            }
            std::weak_ptr<context> weak = std::move(first->second);
            whenById_.erase(first->first.second);
            queue_.erase(first);
            lock.unlock();
            // The context may be destroyed here when we hold its last reference; its
            // destructor takes mu_, so that must happen with the lock released.
            if (auto ctx = weak.lock()) ctx->finish(context::deadlineExceededError());
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable changed_;
    std::uint64_t lastId_ = 0;
    std::map<std::pair<context::clock::time_point, std::uint64_t>, std::weak_ptr<context>> queue_;
    std::map<std::uint64_t, context::clock::time_point> whenById_;
};

const error& context::canceledError() {
    static const error e(syncErrc::canceled);
    return e;
}

const error& context::deadlineExceededError() {
    static const error e(syncErrc::deadlineExceeded);
    return e;
}

context::context(token, contextPtr parent, std::optional<clock::time_point> deadline, bool cancellable)
    : parent_(std::move(parent)), deadline_(deadline), cancellable_(cancellable) {
    if (parent_ && parent_->cancellable_) {
        // Runs at once if the parent has already ended.
        parentLink_ = std::make_unique<std::stop_callback<std::function<void()>>>(
            parent_->stop_.get_token(), std::function<void()>([this] { finish(parent_->err()); }));
    }
}

context::~context() {
    parentLink_.reset();
    std::uint64_t id;
    {
        std::lock_guard lock(mu_);
        id = timerId_;
    }
    if (id != 0) deadlineThread::instance().remove(id);
}

contextPtr context::background() {
    static const contextPtr root = std::make_shared<context>(token{}, nullptr, std::nullopt, false);
    return root;
}

contextPtr context::withCancel(const contextPtr& parent) {
    const contextPtr& p = parent ? parent : background();
    return std::make_shared<context>(token{}, p, p->deadline_, true);
}

contextPtr context::withDeadline(const contextPtr& parent, clock::time_point deadline) {
    const contextPtr& p = parent ? parent : background();
    if (p->deadline_ && *p->deadline_ <= deadline) return withCancel(p);
    auto ctx = std::make_shared<context>(token{}, p, deadline, true);
    if (deadline <= clock::now()) {
        ctx->finish(deadlineExceededError());
        return ctx;
    }
    std::uint64_t id = deadlineThread::instance().add(deadline, ctx);
    bool endedMeanwhile;
    {
        std::lock_guard lock(ctx->mu_);
        endedMeanwhile = ctx->done_;
        if (!endedMeanwhile) ctx->timerId_ = id;
    }
    if (endedMeanwhile) deadlineThread::instance().remove(id);
    return ctx;
}

contextPtr context::withTimeout(const contextPtr& parent, clock::duration timeout) {
    return withDeadline(parent, clock::now() + timeout);
}

void context::finish(const error& why) {
    std::uint64_t id;
    {
        std::lock_guard lock(mu_);
        if (done_) return;
        done_ = true;
        err_ = why ? why : canceledError();
        id = std::exchange(timerId_, 0);
    }
    changed_.notify_all();
    if (id != 0) deadlineThread::instance().remove(id);
    // Runs the registered callbacks and ends the children, on this thread.
    stop_.request_stop();
}

void context::cancel() {
    if (cancellable_) finish(canceledError());
}

void context::checkDeadline() const {
    if (deadline_ && clock::now() >= *deadline_) {
        // Reaching the deadline ends the context whoever notices it first; the parent's
        // deadline is ours too, so the reason is the same.
        const_cast<context*>(this)->finish(deadlineExceededError());
    }
}

bool context::isDone() const {
    if (!cancellable_) return false;
    {
        std::lock_guard lock(mu_);
        if (done_) return true;
    }
    checkDeadline();
    std::lock_guard lock(mu_);
    return done_;
}

error context::err() const {
    if (!isDone()) return error();
    std::lock_guard lock(mu_);
    return err_;
}

bool context::waitFor(clock::duration limit) const {
    auto until = clock::now() + limit;
    if (!cancellable_) {
        // The root never ends: just let the time pass.
        std::this_thread::sleep_until(until);
        return false;
    }
    bool bounded = deadline_ && *deadline_ < until;
    std::unique_lock lock(mu_);
    changed_.wait_until(lock, bounded ? *deadline_ : until, [this] { return done_; });
    if (done_) return true;
    lock.unlock();
    return isDone();
}

void context::wait() const {
    while (!waitFor(std::chrono::hours(24))) {
    }
}

context::registration context::onDone(std::function<void()> callback) const {
    if (!cancellable_) return registration();
    checkDeadline();
    return registration(
        std::make_unique<std::stop_callback<std::function<void()>>>(stop_.get_token(), std::move(callback)));
}

}  // namespace moravine
