#pragma once
// A Redis server on loopback that answers each command with the next of a list of replies
// given by the fuzz target, byte for byte, so the coordinator's Redis client, registry and
// limiters read replies as a server sends them. It never leaves the client waiting: when
// the replies run out, or one does not form a whole RESP reply, it closes the connection,
// and the client sees the end at once rather than its command timeout.
//
// One thread serves one connection at a time, which is all a single-threaded caller opens.

#include <hiredis/hiredis.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace moravine::fuzzing {

class scriptedRedis {
public:
    scriptedRedis() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            std::abort();
        port_ = ntohs(a.sin_port);
        std::thread([this] { serve(); }).detach();
    }

    int port() const { return port_; }

    // The replies to the next commands, in order.
    void script(std::vector<std::string> replies) {
        std::lock_guard lock(mu_);
        replies_ = std::move(replies);
        next_ = 0;
        commands_.clear();
    }
    // The commands received since the last script(), each as its arguments.
    std::vector<std::vector<std::string>> commands() const {
        std::lock_guard lock(mu_);
        return commands_;
    }

private:
    using readerPtr = std::unique_ptr<redisReader, decltype(&redisReaderFree)>;

    static readerPtr newReader() { return readerPtr(redisReaderCreate(), &redisReaderFree); }

    // Whether `bytes` begin with one whole reply (a reply after a protocol error is not whole).
    // Checked without building the reply (no object functions: hiredis then only walks the
    // structure), since an array header alone would have it allocate the whole element table,
    // gigabytes that the client under test refuses to allocate.
    static bool wholeReply(std::string_view bytes) {
        auto reader = newReader();
        reader->fn = nullptr;
        if (redisReaderFeed(reader.get(), bytes.data(), bytes.size()) != REDIS_OK) return false;
        void* reply = nullptr;
        return redisReaderGetReply(reader.get(), &reply) == REDIS_OK && reply;
    }

    // The arguments of a command as the client sent it (an array of bulk strings).
    static std::vector<std::string> argumentsOf(const ::redisReply* r) {
        std::vector<std::string> out;
        if (r->type != REDIS_REPLY_ARRAY) return out;
        for (size_t i = 0; i < r->elements; ++i)
            if (r->element[i]->type == REDIS_REPLY_STRING)
                out.emplace_back(r->element[i]->str, r->element[i]->len);
        return out;
    }

    void serve() {
        while (true) {
            int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            answer(c);
            ::close(c);
        }
    }

    // Answers commands on `c` until the client leaves or the script ends.
    void answer(int c) {
        auto reader = newReader();
        char buffer[4096];
        while (true) {
            ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            if (redisReaderFeed(reader.get(), buffer, static_cast<size_t>(n)) != REDIS_OK) return;
            void* command = nullptr;
            while (redisReaderGetReply(reader.get(), &command) == REDIS_OK && command) {
                std::string reply;
                bool more;
                {
                    std::lock_guard lock(mu_);
                    commands_.push_back(argumentsOf(static_cast<::redisReply*>(command)));
                    more = next_ < replies_.size();
                    if (more) reply = replies_[next_++];
                }
                reader->fn->freeObject(command);
                command = nullptr;
                if (!more) return;
                if (!reply.empty() && ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
                if (!wholeReply(reply)) return;
            }
        }
    }

    int listener_ = -1;
    int port_ = 0;
    mutable std::mutex mu_;
    std::vector<std::string> replies_;
    size_t next_ = 0;
    std::vector<std::vector<std::string>> commands_;
};

}  // namespace moravine::fuzzing
