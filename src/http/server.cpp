/*
 * Accepts connections on one io_context thread, admits them within a total and a per-client limit,
 * and tracks them until they end. Each connection calls back through the connectionOwner interface
 * to count handlers, reserve body memory and report its end. Those calls may come from other
 * threads, so the counters and flags sit behind one mutex, and one condition variable announces
 * their changes. Shutdown relies on a strict order: refuse new work, cancel, close sockets, wait
 * for handlers, and only then let the io_context run dry.
 */
#include "src/http/server.hpp"

#include "src/http/client_address.hpp"
#include "src/http/connection.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace moravine::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class server::impl final : public detail::connectionOwner {
public:
    impl(handler h, serverOptions options) : handler_(std::move(h)), options_(options) {
        // A limit of zero would admit nobody, so it becomes one; a per-client limit of zero means
        // no limit beyond the total. Worker threads exist only together with inline handlers.
        if (options_.maxConnections == 0) options_.maxConnections = 1;
        if (options_.maxConnectionsPerClient == 0) options_.maxConnectionsPerClient = options_.maxConnections;
        if (!options_.inlineHandlers) options_.handlerThreads = 0;
        if (options_.handlerThreads > 0) handlerPool_.emplace(options_.handlerThreads);
    }

    ~impl() {
        // Pool tasks use mu_ and changed_ through this object, so they must finish before the
        // members are destroyed.
        if (handlerPool_) handlerPool_->join();
    }

    const handler& requestHandler() const override { return handler_; }
    const serverOptions& options() const override { return options_; }
    const contextPtr& baseContext() const override { return base_; }

    // The test and the count happen under the lock that shutdown takes to set stopping_. A handler
    // is therefore either refused or seen by shutdown's wait. Each true must be paired with
    // exactly one handlerFinished, since the count is unsigned and would wrap.
    bool handlerStarting() override {
        std::lock_guard lock(mu_);
        if (stopping_) return false;
        ++handlers_;
        return true;
    }

    void handlerFinished() override {
        std::lock_guard lock(mu_);
        --handlers_;
        changed_.notify_all();
    }

    // Charges the bytes in a compare-and-swap loop, so two threads cannot both take the last of
    // the budget. With a budget of 100 and 70 held, a request for 40 exceeds the remaining 30 and
    // is refused without changing the count. The caller must later release the same amount.
    bool reserveBodyBytes(size_t bytes) override {
        if (options_.inlineBodyBudget == 0) return true;
        size_t held = bodyBytes_.load();
        do {
            if (bytes > options_.inlineBodyBudget - std::min(held, options_.inlineBodyBudget)) return false;
        } while (!bodyBytes_.compare_exchange_weak(held, held + bytes));
        return true;
    }

    void releaseBodyBytes(size_t bytes) override {
        if (options_.inlineBodyBudget > 0) bodyBytes_ -= bytes;
    }

    // Needs handlerThreads above zero, since the pool does not exist otherwise. It calls
    // handlerFinished itself, so the caller must have had true from handlerStarting and must not
    // report the end again.
    void runOnHandlerThread(std::function<void()> work) override {
        asio::post(*handlerPool_, [this, work = std::move(work)]() mutable {
            work();
            // The task holds the connection; it must go before the request counts as over.
            work = nullptr;
            handlerFinished();
        });
    }

    // The pointer serves only as a key and is never dereferenced. One that was not admitted is not
    // in the map and releases nothing.
    void connectionGone(const void* c) override {
        bool resume = false;
        {
            std::lock_guard lock(mu_);
            if (auto it = live_.find(c); it != live_.end()) {
                releaseClientLocked(it->second.client);
                live_.erase(it);
            }
            // Clearing the flag under the lock lets only one departing connection restart
            // accepting, so two accept chains cannot run side by side.
            if (acceptPaused_ && !stopping_ && live_.size() < options_.maxConnections) {
                acceptPaused_ = false;
                resume = true;
            }
            changed_.notify_all();
        }
        // Posted because the caller may be on another thread, while the acceptor is used from the
        // io_context.
        if (resume) asio::post(ioc_, [this] { accept(); });
    }

    error listen(std::string_view address);
    error serve();
    void shutdown();

    std::string address() const {
        std::lock_guard lock(mu_);
        return address_;
    }

    void startThread() {
        // The result of serve is dropped, so a missing listen goes unreported here: the thread
        // just ends.
        serveThread_ = std::thread([this] { serve(); });
    }

private:
    void accept() {
        acceptor_.async_accept(
            asio::make_strand(ioc_),
            [this](boost::system::error_code ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
    }

    void onAccept(boost::system::error_code ec, tcp::socket socket) {
        // Shutdown closes the acceptor, and returning without another accept ends the chain.
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
        if (ec) {
            // Out of descriptors or memory, or a connection reset before we took it: wait a
            // little and accept again rather than give up serving.
            retryDelay_ = retryDelay_.count() == 0
                              ? std::chrono::milliseconds(5)
                              : std::min(retryDelay_ * 2, std::chrono::milliseconds(1000));
            // Repeated failures wait 5, 10, 20 ms and so on up to 640, then 1000 ms each time; one
            // success resets the delay. Cancelling the timer gives the wait an error, so no accept
            // follows.
            retryTimer_.expires_after(retryDelay_);
            retryTimer_.async_wait([this](boost::system::error_code wait) {
                if (!wait) accept();
            });
            return;
        }
        retryDelay_ = std::chrono::milliseconds(0);
        boost::system::error_code ignored;
        // This fails when the peer has already gone. Such a connection has no client key and is
        // not counted against anyone.
        auto peer = socket.remote_endpoint(ignored);
        std::string client = ignored ? std::string() : clientKey(peer.address());
        bool capped = !ignored && std::find(options_.uncappedClients.begin(), options_.uncappedClients.end(),
                                            peer.address()) == options_.uncappedClients.end();
        {
            std::lock_guard lock(mu_);
            if (capped && perClient_[client] >= options_.maxConnectionsPerClient) {
                // One client may not fill the server: its extra connections are closed unanswered,
                // and accepting goes on for everyone else.
                if (perClient_[client] == 0) perClient_.erase(client);
                socket.close(ignored);
                // Calling this with mu_ held cannot deadlock, as async_accept never runs its
                // handler from inside the call.
                accept();
                return;
            }
        }
        // The lock is released between the check above and the count below. Only this function
        // raises the counts, and it runs on the one io_context thread, so in between they can only
        // fall.
        auto conn = std::make_shared<detail::connection>(*this, std::move(socket));
        bool admitted = false;
        bool more = false;
        {
            std::lock_guard lock(mu_);
            if (!stopping_) {
                admitted = true;
                // An empty client string marks an exempt connection, which releaseClientLocked
                // then skips.
                live_[conn.get()] = {conn, capped ? client : std::string()};
                if (capped) ++perClient_[client];
                more = live_.size() < options_.maxConnections;
                // At the limit no further accept is issued. With maxConnections at 2, the second
                // admission pauses accepting until connectionGone brings the size down to 1.
                if (!more) acceptPaused_ = true;
            }
        }
        if (!admitted) return;  // conn closes as it goes away
        // Started without mu_, because the owner callbacks take that mutex and it is not
        // recursive.
        conn->start();
        if (more) accept();
    }

    void closeAll() {
        // Strong references are gathered under the lock but aborted and dropped outside it, since
        // a connection that ends calls connectionGone, which locks mu_.
        std::vector<std::shared_ptr<detail::connection>> all;
        {
            std::lock_guard lock(mu_);
            for (auto& [key, entry] : live_) {
                if (auto c = entry.connection.lock()) all.push_back(std::move(c));
            }
        }
        for (auto& c : all) c->abort();
    }

    handler handler_;
    serverOptions options_;
    asio::io_context ioc_{1};
    // Runs the buffered handlers when serverOptions::handlerThreads asks for threads.
    std::optional<asio::thread_pool> handlerPool_;
    // Keeps run from returning while no operation is pending; shutdown resets it as the signal to
    // finish.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{ioc_.get_executor()};
    tcp::acceptor acceptor_{ioc_};
    asio::steady_timer retryTimer_{ioc_};
    std::chrono::milliseconds retryDelay_{0};
    contextPtr base_ = context::withCancel(context::background());

    mutable std::mutex mu_;
    // Shared by waits on handlers_, serving_, live_ and stopped_, hence notify_all and a predicate
    // in every wait.
    std::condition_variable changed_;
    bool stopping_ = false;
    bool stopped_ = false;
    bool serving_ = false;
    bool acceptPaused_ = false;
    size_t handlers_ = 0;
    // Bytes of inline bodies charged to serverOptions::inlineBodyBudget.
    std::atomic<size_t> bodyBytes_{0};
    struct liveConnection {
        // Weak, so the table does not keep a finished connection alive.
        std::weak_ptr<detail::connection> connection;
        std::string client;  // clientKey; empty when not counted against a client
    };
    // Requires mu_.
    void releaseClientLocked(const std::string& client) {
        if (client.empty()) return;
        auto it = perClient_.find(client);
        // Erasing at zero keeps the map no larger than the set of clients now connected.
        if (it != perClient_.end() && --it->second == 0) perClient_.erase(it);
    }
    std::unordered_map<const void*, liveConnection> live_;
    std::unordered_map<std::string, size_t> perClient_;
    std::string address_;
    std::thread serveThread_;
};

namespace {

// Splits "host:port" and "[v6]:port".
bool splitHostPort(std::string_view address, std::string& host, unsigned short& port) {
    // The last colon separates the port, so "[::1]:8080" gives "::1" and 8080. A bare "::1:80" is
    // ambiguous and refused. The outputs are written only on success.
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string_view h = address.substr(0, colon);
    std::string_view p = address.substr(colon + 1);
    if (!h.empty() && h.front() == '[') {
        if (h.size() < 2 || h.back() != ']') return false;
        h = h.substr(1, h.size() - 2);
    } else if (h.find(':') != std::string_view::npos) {
        return false;
    }
    unsigned value = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size() || value > 65535) return false;
    host = std::string(h);
    port = static_cast<unsigned short>(value);
    return true;
}

}  // namespace

error server::impl::listen(std::string_view address) {
    std::string prefix = "listen tcp " + std::string(address);
    std::string host;
    unsigned short port = 0;
    if (!splitHostPort(address, host, port)) return error(prefix + ": invalid address");

    boost::system::error_code ec;
    tcp::endpoint endpoint;
    bool anyHost = host.empty();
    if (anyHost) {
        // An IPv6 socket with v6_only switched off, which must happen before bind, takes IPv4
        // clients as well.
        endpoint = tcp::endpoint(tcp::v6(), port);
    } else {
        auto ip = asio::ip::make_address(host, ec);
        if (!ec) {
            endpoint = tcp::endpoint(ip, port);
        } else {
            tcp::resolver resolver(ioc_);
            // Resolves synchronously, blocking the caller, and only the first address found is
            // bound.
            auto found = resolver.resolve(host, std::to_string(port), ec);
            if (ec || found.empty())
                return error(prefix + ": lookup " + host + ": " + (ec ? ec.message() : "no address"));
            endpoint = found.begin()->endpoint();
        }
    }
    acceptor_.open(endpoint.protocol(), ec);
    if (ec && anyHost) {
        // No IPv6 on this machine: every IPv4 interface then.
        endpoint = tcp::endpoint(tcp::v4(), port);
        acceptor_.open(endpoint.protocol(), ec);
    }
    if (ec) return error(prefix + ": socket: " + ec.message());
    // Lets a restarted server bind while old connections on the port are still in TIME_WAIT. An
    // error from setting an option is overwritten by bind, so it does not stop listen.
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (anyHost && endpoint.protocol() == tcp::v6()) acceptor_.set_option(asio::ip::v6_only(false), ec);
    acceptor_.bind(endpoint, ec);
    if (ec) {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        return error(prefix + ": bind: " + ec.message());
    }
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        return error(prefix + ": listen: " + ec.message());
    }
    // Asked of the socket rather than taken from the argument, so that port 0 shows the port
    // really chosen.
    auto local = acceptor_.local_endpoint(ec);
    std::lock_guard lock(mu_);
    address_ = detail::formatEndpoint(local);
    return {};
}

error server::impl::serve() {
    {
        std::lock_guard lock(mu_);
        // Checked under the same lock that sets serving_, so a shutdown either prevents the run or
        // knows it must wait for it.
        if (stopping_) return closedError();
        if (!acceptor_.is_open()) return error("http: serve called before listen");
        serving_ = true;
    }
    asio::post(ioc_, [this] { accept(); });
    // Returns once shutdown has dropped the work guard and every connection has ended.
    ioc_.run();
    {
        std::lock_guard lock(mu_);
        serving_ = false;
        changed_.notify_all();
    }
    return closedError();
}

void server::impl::shutdown() {
    {
        std::unique_lock lock(mu_);
        // A later caller does no work of its own but still returns only once the first has
        // finished. A handler counted in handlers_ must not call shutdown, as it would wait for
        // itself.
        if (stopping_) {
            changed_.wait(lock, [this] { return stopped_; });
            return;
        }
        stopping_ = true;
    }
    base_->cancel();
    // Posted so that the acceptor and timer are touched only by the thread running the io_context.
    asio::post(ioc_, [this] {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        retryTimer_.cancel();
        closeAll();
    });
    bool ranHere = false;
    {
        std::unique_lock lock(mu_);
        if (!serving_ && !serveThread_.joinable()) {
            // Nobody runs the io_context (listen without serve): nothing can be in flight.
            ranHere = true;
        } else {
            // The io_context must still be running here, because handlers on other threads wait
            // for it to complete their socket operations.
            changed_.wait(lock, [this] { return handlers_ == 0; });
        }
    }
    work_.reset();
    if (serveThread_.joinable()) {
        serveThread_.join();
    } else if (ranHere) {
        // Without a serving thread, the close posted above has yet to run, so it runs on this one.
        ioc_.run();
    } else {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [this] { return !serving_; });
    }
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return live_.empty(); });
    stopped_ = true;
    changed_.notify_all();
}

server::server(handler h, serverOptions options) : impl_(std::make_shared<impl>(std::move(h), options)) {}

server::~server() {
    shutdown();
}

error server::listen(std::string_view address) {
    return impl_->listen(address);
}

std::string server::address() const {
    return impl_->address();
}

error server::serve() {
    return impl_->serve();
}

error server::listenAndServe(std::string_view address) {
    if (auto err = impl_->listen(address)) return err;
    return impl_->serve();
}

void server::start() {
    impl_->startThread();
}

void server::shutdown() {
    impl_->shutdown();
}

const error& server::closedError() {
    // A function-local static is initialised once, even when several threads call this first.
    static const error e("http: Server closed");
    return e;
}

}  // namespace moravine::http
