#pragma once
// Error values with fixed texts. Every text a user, a website or a peer can see is built
// here or in the operation that owns it; a step that adds context prefixes it ("connect
// relay: ...") and keeps the original error as its cause. A failure that callers must tell
// apart carries a code (an enum with a category, as the stack's errors do), and callers
// compare the code: a text is for people.

#include <boost/system/error_code.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace moravine {

class error {
public:
    // No error.
    error() = default;
    explicit error(std::string text) : failed_(true), text_(std::move(text)) {}

    // A failure with its code and its text, for a code whose message is not the text shown
    // (a store's refusal keeps the store's own words).
    error(const boost::system::error_code& ec, std::string text)
        : failed_(true), text_(std::move(text)), code_(ec) {}
    // One of the application's own failures (an enum with a category, such as ioErrc); its
    // text is the category's message for it.
    template <class E>
    requires boost::system::is_error_code_enum<E>::value explicit error(E e)
        : error(fromCode(make_error_code(e))) {}

    // An I/O or protocol failure from Asio, Beast or the p2p stack, or one of the
    // application's codes; callers tell failures apart by the code, never by the text.
    static error fromCode(const boost::system::error_code& ec) {
        error e(ec.message());
        e.code_ = ec;
        return e;
    }

    // "prefix: cause", keeping the cause (and its code) reachable.
    error wrap(std::string_view prefix) const {
        error e(std::string(prefix) + ": " + text_);
        e.code_ = code_;
        e.cause_ = std::make_shared<const error>(*this);
        return e;
    }

    // True when this holds an error: `if (auto err = step()) return err;`
    explicit operator bool() const { return failed_; }
    const std::string& text() const { return text_; }
    const boost::system::error_code& code() const { return code_; }
    const error* cause() const { return cause_.get(); }

private:
    bool failed_ = false;
    std::string text_;
    boost::system::error_code code_;
    std::shared_ptr<const error> cause_;
};

// A value or an error. Deliberately small: std::expected is C++23.
template <class T>
class result {
public:
    result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    result(error err) : v_(std::in_place_index<1>, std::move(err)) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // The error; an empty error when a value is held.
    error err() const { return has_value() ? error() : std::get<1>(v_); }

private:
    std::variant<T, error> v_;
};

}  // namespace moravine
