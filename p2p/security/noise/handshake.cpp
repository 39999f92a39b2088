/*
 * Runs a three-message Noise handshake with X25519, SHA-256 and ChaChaPoly, ending in one cipher
 * per direction. handshakeState walks the tokens of each message and sends keys and payloads
 * through symmetricState, which keeps a running hash of the transcript and a chaining key that
 * absorbs every shared secret. dhKeyPair supplies those secrets. Writing and reading must perform
 * the same mixing steps in the same order on both sides, or the next authentication tag fails. The
 * two sides alternate, starting with the initiator, and split() is available once all messages are
 * done. A failure in any of these steps ends the handshake for good.
 */
#include "p2p/security/noise/handshake.hpp"

#include "p2p/security/noise/errors.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

namespace p2p::noise {

namespace {

using boost::system::error_code;
using boost::system::result;

// Hashes a followed by b as one message. On false, out must not be used.
bool sha256(std::span<const uint8_t> a, std::span<const uint8_t> b, hashValue& out) {
    std::vector<uint8_t> joined(a.begin(), a.end());
    joined.insert(joined.end(), b.begin(), b.end());
    unsigned int length = 0;
    return EVP_Digest(joined.data(), joined.size(), out.data(), &length, EVP_sha256(), nullptr) == 1 &&
           length == hashLength;
}

bool hmacSha256(const hashValue& key, std::span<const uint8_t> data, hashValue& out) {
    unsigned int length = 0;
    return HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
                &length) != nullptr &&
           length == hashLength;
}

// Noise HKDF with two outputs (section 4.3): HMAC-SHA256 extract, then two expand steps.
bool hkdf2(const hashValue& chainingKey, std::span<const uint8_t> inputKeyMaterial, hashValue& first,
           hashValue& second) {
    hashValue tempKey;
    bool ok = hmacSha256(chainingKey, inputKeyMaterial, tempKey);
    const uint8_t one = 0x01;
    ok = ok && hmacSha256(tempKey, std::span(&one, 1), first);
    // The second output is an HMAC over 33 bytes: the first output followed by 0x02. This buffer
    // therefore contains key material and is wiped together with tempKey, from which both outputs
    // could be computed again.
    std::array<uint8_t, hashLength + 1> input;
    std::copy(first.begin(), first.end(), input.begin());
    input[hashLength] = 0x02;
    ok = ok && hmacSha256(tempKey, input, second);
    OPENSSL_cleanse(tempKey.data(), tempKey.size());
    OPENSSL_cleanse(input.data(), input.size());
    return ok;
}

struct pkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct pkeyContextDeleter {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

// OpenSSL reads length as the buffer's capacity and writes back the size used, so both the result
// and the size are checked.
result<dhPublicKey> rawPublicKey(EVP_PKEY* key) {
    dhPublicKey pub;
    size_t length = pub.size();
    if (EVP_PKEY_get_raw_public_key(key, pub.data(), &length) != 1 || length != pub.size())
        return errc::libraryFailure;
    return pub;
}

}  // namespace

// --- dhKeyPair ---------------------------------------------------------------------------

result<dhKeyPair> dhKeyPair::generate() {
    std::unique_ptr<EVP_PKEY_CTX, pkeyContextDeleter> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
        return errc::libraryFailure;
    // Ownership is taken straight after key generation, so the early return below frees the key
    // too.
    std::shared_ptr<EVP_PKEY> key(raw, pkeyDeleter{});
    auto pub = rawPublicKey(key.get());
    if (!pub) return pub.error();
    return dhKeyPair(std::move(key), *pub);
}

// Needs exactly dhLength bytes. The public half is computed from the private one, so the two
// cannot disagree.
result<dhKeyPair> dhKeyPair::fromPrivateKey(std::span<const uint8_t> privateKey) {
    if (privateKey.size() != dhLength) return errc::invalidKey;
    std::shared_ptr<EVP_PKEY> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()),
        pkeyDeleter{});
    if (!key) return errc::invalidKey;
    auto pub = rawPublicKey(key.get());
    if (!pub) return pub.error();
    return dhKeyPair(std::move(key), *pub);
}

// X25519 gives both sides the same secret when each combines its own private key with the other's
// public key. Failures caused by the remote key return invalidKey, while failures in preparing our
// own side return libraryFailure. The caller owns the secret and should wipe it, as mixDh does.
result<cipherKey> dhKeyPair::agree(const dhPublicKey& remote) const {
    std::unique_ptr<EVP_PKEY, pkeyDeleter> peer(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, remote.data(), remote.size()));
    if (!peer) return errc::invalidKey;
    std::unique_ptr<EVP_PKEY_CTX, pkeyContextDeleter> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) return errc::libraryFailure;
    if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) return errc::invalidKey;
    cipherKey secret;
    size_t length = secret.size();
    // OpenSSL fails the derivation when the result is all zeros (a small-order point).
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != secret.size())
        return errc::invalidKey;
    return secret;
}

// --- symmetricState ----------------------------------------------------------------------

symmetricState::symmetricState(std::string_view name) {
    // A name of at most HASHLEN bytes is used as is, zero-padded; ours is exactly 32.
    if (name.size() <= hashLength) {
        std::memcpy(hash_.data(), name.data(), name.size());
    } else {
        auto bytes = std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size());
        // A constructor cannot return an error, so the failure is kept in broken_, which
        // encryptAndHash, decryptAndHash and split check before they do anything.
        if (!sha256(bytes, {}, hash_)) broken_ = true;
    }
    // Hash and chaining key start out equal and then part: mixHash changes just the first, mixKey
    // just the second.
    chainingKey_ = hash_;
}

symmetricState::~symmetricState() {
    OPENSSL_cleanse(chainingKey_.data(), chainingKey_.size());
}

// Replaces the chaining key and the message key with two outputs derived from the old chaining key
// and the new secret, so the keys depend on every secret mixed so far. Loading the key restarts
// the cipher's counter at zero, which is sound because the key is new.
bool symmetricState::mixKey(std::span<const uint8_t> inputKeyMaterial) {
    hashValue nextChainingKey, key;
    if (!hkdf2(chainingKey_, inputKeyMaterial, nextChainingKey, key)) {
        broken_ = true;
        return false;
    }
    chainingKey_ = nextChainingKey;
    cipher_.initializeKey(key);
    OPENSSL_cleanse(nextChainingKey.data(), nextChainingKey.size());
    OPENSSL_cleanse(key.data(), key.size());
    return true;
}

// The new hash is SHA-256 of the old hash followed by data. Empty data still changes it, so a call
// may not be skipped on one side just because there is nothing to add.
void symmetricState::mixHash(std::span<const uint8_t> data) {
    hashValue next;
    if (!sha256(hash_, data, next)) broken_ = true;
    hash_ = next;
}

// Appends to out and leaves its existing content alone. Before the first mixKey the text goes out
// unencrypted and without a tag; afterwards it grows by 16 bytes. The plaintext must not point
// into out, since growing the vector may move its storage.
error_code symmetricState::encryptAndHash(std::span<const uint8_t> plaintext, std::vector<uint8_t>& out) {
    if (broken_) return errc::libraryFailure;
    size_t start = out.size();
    if (!cipher_.hasKey()) {
        out.insert(out.end(), plaintext.begin(), plaintext.end());
    } else {
        out.resize(start + plaintext.size() + tagLength);
        // The transcript hash is the associated data, so the tag also covers everything exchanged
        // earlier.
        if (auto ec = cipher_.encrypt(hash_, plaintext, out.data() + start)) {
            out.resize(start);
            return ec;
        }
    }
    // What gets hashed is the bytes as sent, tag included, because those are what the receiver can
    // hash as well.
    mixHash(std::span(out).subspan(start));
    return {};
}

error_code symmetricState::decryptAndHash(std::span<const uint8_t> ciphertext, std::vector<uint8_t>& out) {
    if (broken_) return errc::libraryFailure;
    size_t start = out.size();
    if (!cipher_.hasKey()) {
        out.insert(out.end(), ciphertext.begin(), ciphertext.end());
    } else {
        // Without this check the size computed below would wrap around for inputs shorter than a
        // tag.
        if (ciphertext.size() < tagLength) return errc::malformedMessage;
        out.resize(start + ciphertext.size() - tagLength);
        if (auto ec = cipher_.decrypt(hash_, ciphertext, out.data() + start)) {
            out.resize(start);
            return ec;
        }
    }
    // Reached only after the tag has been verified, so a rejected ciphertext leaves the transcript
    // hash as it was.
    mixHash(ciphertext);
    return {};
}

result<std::pair<cipherState, cipherState>> symmetricState::split() {
    hashValue first, second;
    // An empty input derives two new keys from the final chaining key. By Noise convention the
    // first encrypts from initiator to responder and the second the other way.
    if (broken_ || !hkdf2(chainingKey_, {}, first, second)) return errc::libraryFailure;
    std::pair<cipherState, cipherState> ciphers{cipherState(first), cipherState(second)};
    OPENSSL_cleanse(first.data(), first.size());
    OPENSSL_cleanse(second.data(), second.size());
    return ciphers;
}

// --- handshakeState ----------------------------------------------------------------------

handshakeState::handshakeState(role r, dhKeyPair localStatic, std::span<const uint8_t> prologue,
                               std::optional<dhKeyPair> localEphemeral)
    : role_(r),
      symmetric_(protocolName),
      static_(std::move(localStatic)),
      ephemeral_(std::move(localEphemeral)) {
    // Mixed in even when empty. Both sides must give the same prologue; a difference goes
    // unnoticed in the first message, which has no tag, and shows when the initiator decrypts the
    // second.
    symmetric_.mixHash(prologue);
}

bool handshakeState::writeTurn() const {
    // Messages 0 and 2 are the initiator's, message 1 the responder's.
    bool initiatorTurn = step_ % 2 == 0;
    return !complete() && initiatorTurn == (role_ == role::initiator);
}

error_code handshakeState::fail(error_code ec) {
    // The flag is never cleared here: after one failure writeMessage, readMessage and split all
    // refuse to go on, as the two transcripts may no longer match.
    failed_ = true;
    return ec;
}

// Computes the shared secret a token names and mixes it into the keys. For es and se the two roles
// use opposite key halves, yet reach the same secret. The ephemeral keys must already be
// exchanged, and a remote static key is required where the role needs one.
error_code handshakeState::mixDh(token t) {
    if (!ephemeral_ || !remoteEphemeral_) return errc::unexpectedMessage;
    bool initiator = role_ == role::initiator;
    // A result must hold a value or an error, so it starts as an error that each valid token
    // overwrites.
    result<cipherKey> secret = errc::unexpectedMessage;
    switch (t) {
        case token::ee:
            secret = ephemeral_->agree(*remoteEphemeral_);
            break;
        case token::es:
            // The initiator's ephemeral with the responder's static.
            if (initiator) {
                if (!remoteStatic_) return errc::unexpectedMessage;
                secret = ephemeral_->agree(*remoteStatic_);
            } else {
                secret = static_.agree(*remoteEphemeral_);
            }
            break;
        case token::se:
            // The initiator's static with the responder's ephemeral.
            if (initiator) {
                secret = static_.agree(*remoteEphemeral_);
            } else {
                if (!remoteStatic_) return errc::unexpectedMessage;
                secret = ephemeral_->agree(*remoteStatic_);
            }
            break;
        default:
            return errc::unexpectedMessage;
    }
    if (!secret) return secret.error();
    bool ok = symmetric_.mixKey(*secret);
    OPENSSL_cleanse(secret->data(), secret->size());
    return ok ? error_code{} : error_code(errc::libraryFailure);
}

// Lists the tokens of each message in processing order. Callers rule out a completed handshake
// first, so the default case stands for step 2. The arrays are static, so the returned span stays
// valid.
std::span<const handshakeState::token> handshakeState::pattern(int step) {
    static constexpr token first[] = {token::e};
    static constexpr token second[] = {token::e, token::ee, token::s, token::es};
    static constexpr token third[] = {token::s, token::se};
    switch (step) {
        case 0:
            return first;
        case 1:
            return second;
        default:
            return third;
    }
}

// Appends one handshake message to out. With an empty payload the first message is 32 bytes, the
// second 32 + 48 + 16 = 96 and the third 48 + 16 = 64.
error_code handshakeState::writeMessage(std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
    if (failed_ || !writeTurn()) return fail(errc::unexpectedMessage);
    size_t start = out.size();
    for (token t : pattern(step_)) {
        error_code ec;
        if (t == token::e) {
            // A key pair given to the constructor is used as it is; otherwise one is generated the
            // first time this side sends its ephemeral key.
            if (!ephemeral_) {
                auto generated = dhKeyPair::generate();
                if (!generated) return fail(generated.error());
                ephemeral_ = std::move(*generated);
            }
            const auto& pub = ephemeral_->publicKey();
            out.insert(out.end(), pub.begin(), pub.end());
            // The ephemeral key travels in the clear, but hashing it makes later tags fail if it
            // was changed on the way.
            symmetric_.mixHash(pub);
        } else if (t == token::s) {
            // In both messages that carry a static key, ee has been mixed by this point, so the
            // key is sent encrypted.
            ec = symmetric_.encryptAndHash(static_.publicKey(), out);
        } else {
            ec = mixDh(t);
        }
        if (ec) return fail(ec);
    }
    // The payload comes last, under the newest key. In the first message no key exists yet, so its
    // payload is readable by anyone on the path.
    if (auto ec = symmetric_.encryptAndHash(payload, out)) return fail(ec);
    // The size is known only once keys and tags are in place. By then the transcript has moved on,
    // so the handshake fails instead of allowing a shorter retry.
    if (out.size() - start > maxMessageSize) {
        out.resize(start);
        return fail(errc::messageTooLarge);
    }
    ++step_;
    return {};
}

result<std::vector<uint8_t>> handshakeState::readMessage(std::span<const uint8_t> message) {
    // complete() is tested as well because writeTurn() is false after the last message and would
    // let a fourth one through.
    if (failed_ || complete() || writeTurn()) return fail(errc::unexpectedMessage);
    if (message.size() > maxMessageSize) return fail(errc::messageTooLarge);
    std::vector<uint8_t> scratch;
    for (token t : pattern(step_)) {
        error_code ec;
        if (t == token::e) {
            if (message.size() < dhLength) return fail(errc::malformedMessage);
            dhPublicKey re;
            std::copy_n(message.begin(), dhLength, re.begin());
            remoteEphemeral_ = re;
            symmetric_.mixHash(re);
            message = message.subspan(dhLength);
        } else if (t == token::s) {
            // An encrypted static key takes 32 + 16 = 48 bytes, an unencrypted one 32.
            size_t length = dhLength + (symmetric_.hasKey() ? tagLength : 0);
            if (message.size() < length) return fail(errc::malformedMessage);
            scratch.clear();
            ec = symmetric_.decryptAndHash(message.first(length), scratch);
            if (!ec) {
                dhPublicKey rs;
                std::copy_n(scratch.begin(), dhLength, rs.begin());
                // Stored only after decryption succeeds, and needed by the es or se token that
                // follows. The remote has not yet proved that it holds the matching private key;
                // that follows from the payload tag, made with a key derived from that exchange.
                remoteStatic_ = rs;
            }
            message = message.subspan(length);
        } else {
            ec = mixDh(t);
        }
        if (ec) return fail(ec);
    }
    std::vector<uint8_t> payload;
    // All remaining bytes are the payload. A 96-byte second message has 96 - 32 - 48 = 16 left,
    // which is an empty payload with its tag.
    if (auto ec = symmetric_.decryptAndHash(message, payload)) return fail(ec);
    ++step_;
    return payload;
}

result<transportCiphers> handshakeState::split() {
    if (failed_ || !complete()) return fail(errc::unexpectedMessage);
    auto ciphers = symmetric_.split();
    if (!ciphers) return fail(ciphers.error());
    auto& [initiatorToResponder, responderToInitiator] = *ciphers;
    // The first member gets the cipher for what this side sends and the second the one for what it
    // receives, so the responder swaps the pair.
    if (role_ == role::initiator)
        return transportCiphers{std::move(initiatorToResponder), std::move(responderToInitiator)};
    return transportCiphers{std::move(responderToInitiator), std::move(initiatorToResponder)};
}

}  // namespace p2p::noise
