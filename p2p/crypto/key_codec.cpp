/*
 * Turns the key bytes of four key types into OpenSSL keys, and signs and verifies with them.
 * Decoding enters through decodePublic or decodePrivate, which pick a decoder by type and then
 * empty OpenSSL's error queue. RSA and ECDSA keys are DER structures, Ed25519 and secp256k1 keys
 * raw values of fixed length. The private decoders also return the encoded public key, after
 * deriving it from the private half or checking that the stored halves agree. DER public keys are
 * accepted only if they re-encode to the same bytes.
 */
#include "p2p/crypto/key_codec.hpp"

#include "p2p/crypto/errors.hpp"
#include "p2p/crypto/secure_bytes.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <string>

namespace p2p::keyCodec {

namespace {

// Serves for both the seed and the public key, which are 32 bytes each.
constexpr size_t ed25519KeyLength = 32;
// One prefix byte, which tells whether y is even or odd, plus the 32-byte x coordinate.
constexpr size_t secp256k1CompressedLength = 33;
constexpr size_t secp256k1ScalarLength = 32;

// This and the deleters after it let unique_ptr own OpenSSL objects, so the many early error
// returns release them.
struct pkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct mdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct groupFree {
    void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
struct pointFree {
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct bnFree {
    // Wipes the number before freeing it, as it may be a private scalar.
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct paramBldFree {
    void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct paramFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

// Takes ownership of the key. The null of a failed decode may be wrapped too, since EVP_PKEY_free
// ignores null; the decoders test the result afterwards.
evpKey wrap(EVP_PKEY* key) {
    return evpKey(key, EVP_PKEY_free);
}

// A DER value must be consumed whole and re-encode to exactly the same bytes.
template <class Encode>
bool canonical(EVP_PKEY* key, std::span<const uint8_t> der, Encode encode) {
    // Given a null output pointer, OpenSSL's i2d functions allocate the buffer themselves, so it
    // has to be released here.
    unsigned char* out = nullptr;
    int length = encode(key, &out);
    if (length <= 0) return false;
    bool same = static_cast<size_t>(length) == der.size() && std::equal(der.begin(), der.end(), out);
    OPENSSL_clear_free(out, static_cast<size_t>(length));
    return same;
}

// An empty vector means that encoding failed; no valid key encodes to zero bytes.
std::vector<uint8_t> encodePublicDer(EVP_PKEY* key) {
    unsigned char* out = nullptr;
    int length = i2d_PUBKEY(key, &out);
    if (length <= 0) return {};
    std::vector<uint8_t> der(out, out + length);
    OPENSSL_free(out);
    return der;
}

std::string groupName(EVP_PKEY* key) {
    // A name that does not fit makes the query fail and yields an empty string, which matches no
    // supported curve.
    std::array<char, 64> name{};
    size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name.data(), name.size(), &length) !=
        1)
        return {};
    return std::string(name.data(), length);
}

bool supportedEcdsaCurve(EVP_PKEY* key) {
    auto name = groupName(key);
    // These are OpenSSL's names; prime256v1 is the curve also known as P-256.
    return name == "prime256v1" || name == "secp384r1" || name == "secp521r1";
}

// For an EC key this includes that the point lies on its curve and is not the point at infinity.
bool publicCheck(EVP_PKEY* key) {
    std::unique_ptr<EVP_PKEY_CTX, pkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    return ctx && EVP_PKEY_public_check(ctx.get()) == 1;
}

// Checks that the private half really produces the public half stored beside it.
bool pairwiseCheck(EVP_PKEY* key) {
    std::unique_ptr<EVP_PKEY_CTX, pkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    return ctx && EVP_PKEY_pairwise_check(ctx.get()) == 1;
}

boost::system::result<evpKey> decodeDerPublic(std::span<const uint8_t> data, int expectedId) {
    // d2i_PUBKEY moves p past what it consumed, which is how trailing bytes are found: with a
    // 91-byte key and one stray byte, p stops at 91 of 92 and the input is refused.
    const unsigned char* p = data.data();
    evpKey key = wrap(d2i_PUBKEY(nullptr, &p, static_cast<long>(data.size())));
    if (!key || p != data.data() + data.size()) return cryptoErrc::malformedKey;
    // The DER structure names its own algorithm, so an EC key labelled as RSA would decode without
    // complaint up to here.
    if (EVP_PKEY_get_base_id(key.get()) != expectedId) return cryptoErrc::malformedKey;
    if (!canonical(key.get(), data, [](EVP_PKEY* k, unsigned char** out) { return i2d_PUBKEY(k, out); }))
        return cryptoErrc::malformedKey;
    return key;
}

// Imports an EC key; the curve comes from the group name in params. The selection says whether
// they describe a public key or a pair. Failing to set up the import counts as a library failure,
// a refused import as a malformed key.
boost::system::result<evpKey> secp256k1FromData(const OSSL_PARAM* params, int selection) {
    std::unique_ptr<EVP_PKEY_CTX, pkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return cryptoErrc::libraryFailure;
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &raw, selection, const_cast<OSSL_PARAM*>(params)) != 1)
        return cryptoErrc::malformedKey;
    return wrap(raw);
}

boost::system::result<evpKey> decodeSecp256k1Public(std::span<const uint8_t> data) {
    // Only the compressed form: it is what libp2p writes, and one encoding per key keeps
    // peer IDs unique.
    if (data.size() != secp256k1CompressedLength || (data[0] != 0x02 && data[0] != 0x03))
        return cryptoErrc::malformedKey;
    std::unique_ptr<OSSL_PARAM_BLD, paramBldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "secp256k1", 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, data.data(), data.size()) != 1)
        return cryptoErrc::libraryFailure;
    // The builder only keeps pointers to the strings and bytes pushed into it; they are copied
    // here, so they must stay alive until this call.
    std::unique_ptr<OSSL_PARAM, paramFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params) return cryptoErrc::libraryFailure;
    auto key = secp256k1FromData(params.get(), EVP_PKEY_PUBLIC_KEY);
    if (!key) return key.error();
    if (!publicCheck(key->get())) return cryptoErrc::malformedKey;
    return key;
}

boost::system::result<decodedPrivate> decodeSecp256k1Private(std::span<const uint8_t> data) {
    if (data.size() != secp256k1ScalarLength) return cryptoErrc::malformedKey;
    std::unique_ptr<EC_GROUP, groupFree> group(EC_GROUP_new_by_curve_name(NID_secp256k1));
    // Comes from OpenSSL's secure heap where the process has set one up, because it holds the
    // private key.
    std::unique_ptr<BIGNUM, bnFree> scalar(BN_secure_new());
    if (!group || !scalar) return cryptoErrc::libraryFailure;
    // Reads the bytes as a big-endian number.
    if (!BN_bin2bn(data.data(), static_cast<int>(data.size()), scalar.get()))
        return cryptoErrc::libraryFailure;
    // The scalar must lie in [1, n-1].
    if (BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), EC_GROUP_get0_order(group.get())) >= 0)
        return cryptoErrc::malformedKey;

    std::unique_ptr<EC_POINT, pointFree> point(EC_POINT_new(group.get()));
    // With no second point given, this computes scalar times the curve's generator, which is the
    // public key. The input holds the scalar alone, so there is no stored public half to compare.
    if (!point || EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, nullptr) != 1)
        return cryptoErrc::libraryFailure;
    std::vector<uint8_t> compressed(secp256k1CompressedLength);
    if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_COMPRESSED, compressed.data(),
                           compressed.size(), nullptr) != compressed.size())
        return cryptoErrc::libraryFailure;

    std::unique_ptr<OSSL_PARAM_BLD, paramBldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "secp256k1", 0) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get()) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, compressed.data(),
                                         compressed.size()) != 1)
        return cryptoErrc::libraryFailure;
    std::unique_ptr<OSSL_PARAM, paramFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params) return cryptoErrc::libraryFailure;
    auto key = secp256k1FromData(params.get(), EVP_PKEY_KEYPAIR);
    if (!key) return key.error();
    // The public bytes are in the compressed form that decodeSecp256k1Public accepts.
    return decodedPrivate{std::move(*key), std::move(compressed)};
}

// The seed is at bytes 0 to 31, the public key at 32 to 63 and, in the 96-byte form, its copy at
// 64 to 95. The key is built from the seed alone; the stored public key is only compared with the
// derived one, and a difference gives keyMismatch.
boost::system::result<decodedPrivate> decodeEd25519Private(std::span<const uint8_t> data) {
    // seed + public, or the older seed + public + public.
    if (data.size() != 2 * ed25519KeyLength && data.size() != 3 * ed25519KeyLength)
        return cryptoErrc::malformedKey;
    auto seed = data.first(ed25519KeyLength);
    auto stored = data.subspan(ed25519KeyLength, ed25519KeyLength);
    if (data.size() == 3 * ed25519KeyLength) {
        auto copy = data.subspan(2 * ed25519KeyLength);
        if (!std::equal(stored.begin(), stored.end(), copy.begin())) return cryptoErrc::malformedKey;
    }
    evpKey key = wrap(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!key) return cryptoErrc::libraryFailure;
    std::vector<uint8_t> derived(ed25519KeyLength);
    // Holds the buffer's capacity on the way in and the number of bytes written on the way out.
    size_t length = derived.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), derived.data(), &length) != 1 || length != ed25519KeyLength)
        return cryptoErrc::libraryFailure;
    if (!std::equal(stored.begin(), stored.end(), derived.begin())) return cryptoErrc::keyMismatch;
    return decodedPrivate{std::move(key), std::move(derived)};
}

struct bnCtxFree {
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};

// The RSA private key's numbers agree with each other: n = p*q, e*d = 1 modulo p-1 and q-1,
// and the CRT values derive from them. (OpenSSL's own check also tests p and q for
// primality, which takes long for a 4096-bit key.) Keys with more than two primes are not
// accepted.
bool rsaConsistent(EVP_PKEY* key) {
    // Each number starts as null and is wiped and freed by its destructor, so a return at any
    // point releases whatever was fetched until then.
    struct number {
        BIGNUM* value = nullptr;
        ~number() { BN_clear_free(value); }
    } n, e, d, p, q, dp, dq, qinv, extra, t, p1, q1;
    // OpenSSL allocates the number when the pointer passed in is null, and the struct then owns
    // it.
    auto get = [key](const char* name, number& out) {
        return EVP_PKEY_get_bn_param(key, name, &out.value) == 1;
    };
    // Finding a third factor is what marks a key with more than two primes, so here failure to
    // fetch is the good case.
    if (get(OSSL_PKEY_PARAM_RSA_FACTOR3, extra)) return false;
    // A key that lacks one of these eight numbers is refused, even if the rest would be enough to
    // compute it.
    if (!get(OSSL_PKEY_PARAM_RSA_N, n) || !get(OSSL_PKEY_PARAM_RSA_E, e) || !get(OSSL_PKEY_PARAM_RSA_D, d) ||
        !get(OSSL_PKEY_PARAM_RSA_FACTOR1, p) || !get(OSSL_PKEY_PARAM_RSA_FACTOR2, q) ||
        !get(OSSL_PKEY_PARAM_RSA_EXPONENT1, dp) || !get(OSSL_PKEY_PARAM_RSA_EXPONENT2, dq) ||
        !get(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv))
        return false;
    std::unique_ptr<BN_CTX, bnCtxFree> ctx(BN_CTX_secure_new());
    t.value = BN_secure_new();
    p1.value = BN_dup(p.value);
    q1.value = BN_dup(q.value);
    if (!ctx || !t.value || !p1.value || !q1.value) return false;
    if (BN_sub_word(p1.value, 1) != 1 || BN_sub_word(q1.value, 1) != 1) return false;
    // A factor of 1 would leave zero here, which cannot serve as a modulus in the reductions
    // below.
    if (BN_is_zero(p1.value) || BN_is_zero(q1.value)) return false;
    auto equal = [&](const BIGNUM* a, const BIGNUM* b) { return BN_cmp(a, b) == 0; };
    // Each step overwrites t, and the chain stops at the first mismatch or failed operation. For p
    // = 11, q = 3, e = 3, d = 7: n = 33; e*d = 21 leaves 1 modulo 10 and modulo 2; dp = 7 mod 10 =
    // 7, dq = 7 mod 2 = 1; and qinv = 4, since 4 * 3 = 12 leaves 1 modulo 11.
    return BN_mul(t.value, p.value, q.value, ctx.get()) == 1 && equal(t.value, n.value) &&
           BN_mod_mul(t.value, d.value, e.value, p1.value, ctx.get()) == 1 && BN_is_one(t.value) &&
           BN_mod_mul(t.value, d.value, e.value, q1.value, ctx.get()) == 1 && BN_is_one(t.value) &&
           BN_mod(t.value, d.value, p1.value, ctx.get()) == 1 && equal(t.value, dp.value) &&
           BN_mod(t.value, d.value, q1.value, ctx.get()) == 1 && equal(t.value, dq.value) &&
           BN_mod_mul(t.value, qinv.value, q.value, p.value, ctx.get()) == 1 && BN_is_one(t.value);
}

boost::system::result<decodedPrivate> decodeDerPrivate(std::span<const uint8_t> data, int id) {
    const unsigned char* p = data.data();
    evpKey key = wrap(d2i_PrivateKey(id, nullptr, &p, static_cast<long>(data.size())));
    if (!key || p != data.data() + data.size()) return cryptoErrc::malformedKey;
    // d2i_PrivateKey also reads PKCS#8 structures, which name their own algorithm, so the decoded
    // key has to prove to be of the type asked for.
    if (EVP_PKEY_get_base_id(key.get()) != id) return cryptoErrc::malformedKey;
    // Size and curve are settled before the consistency check, so an RSA key over the limit never
    // reaches the big-number arithmetic.
    if (id == EVP_PKEY_RSA) {
        int bits = EVP_PKEY_get_bits(key.get());
        if (bits < minRsaBits || bits > maxRsaBits) return cryptoErrc::unsupportedKeySize;
    } else if (!supportedEcdsaCurve(key.get())) {
        return cryptoErrc::unsupportedKeyType;
    }
    // The public half stored with the key must belong to it.
    bool consistent = id == EVP_PKEY_RSA ? rsaConsistent(key.get()) : pairwiseCheck(key.get());
    if (!consistent) return cryptoErrc::keyMismatch;
    // Encoded afresh from the decoded key, in the DER form that decodeDerPublic reads.
    auto publicData = encodePublicDer(key.get());
    if (publicData.empty()) return cryptoErrc::libraryFailure;
    return decodedPrivate{std::move(key), std::move(publicData)};
}

// Declared ahead because the two public entry points below call them before their definitions.
boost::system::result<evpKey> decodePublicOfType(keyType type, std::span<const uint8_t> data);
boost::system::result<decodedPrivate> decodePrivateOfType(keyType type, std::span<const uint8_t> data);

// Ed25519 takes the message itself, and OpenSSL insists on a null digest for it; the other types
// sign a SHA-256 hash.
const EVP_MD* digestFor(keyType type) {
    return type == keyType::ed25519 ? nullptr : EVP_sha256();
}

}  // namespace

// The result is held in a variable so that the queue is emptied on success and failure alike. A
// leftover entry could be mistaken for the error of a later OpenSSL call on the same thread.
boost::system::result<evpKey> decodePublic(keyType type, std::span<const uint8_t> data) {
    auto key = decodePublicOfType(type, data);
    ERR_clear_error();  // failures leave OpenSSL's thread error queue filled
    return key;
}

boost::system::result<decodedPrivate> decodePrivate(keyType type, std::span<const uint8_t> data) {
    auto key = decodePrivateOfType(type, data);
    ERR_clear_error();
    return key;
}

namespace {
boost::system::result<evpKey> decodePublicOfType(keyType type, std::span<const uint8_t> data) {
    switch (type) {
        case keyType::ed25519: {
            if (data.size() != ed25519KeyLength) return cryptoErrc::malformedKey;
            evpKey key =
                wrap(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, data.data(), data.size()));
            if (!key) return cryptoErrc::malformedKey;
            return key;
        }
        case keyType::rsa: {
            auto key = decodeDerPublic(data, EVP_PKEY_RSA);
            if (!key) return key.error();
            int bits = EVP_PKEY_get_bits(key->get());
            // Both limits are inclusive.
            if (bits < minRsaBits || bits > maxRsaBits) return cryptoErrc::unsupportedKeySize;
            return key;
        }
        case keyType::ecdsa: {
            auto key = decodeDerPublic(data, EVP_PKEY_EC);
            if (!key) return key.error();
            if (!supportedEcdsaCurve(key->get())) return cryptoErrc::unsupportedKeyType;
            if (!publicCheck(key->get())) return cryptoErrc::malformedKey;
            return key;
        }
        case keyType::secp256k1:
            return decodeSecp256k1Public(data);
    }
    // Reached only by a value cast to keyType that is none of the four cases.
    return cryptoErrc::unsupportedKeyType;
}

boost::system::result<decodedPrivate> decodePrivateOfType(keyType type, std::span<const uint8_t> data) {
    switch (type) {
        case keyType::ed25519:
            return decodeEd25519Private(data);
        case keyType::rsa:
            return decodeDerPrivate(data, EVP_PKEY_RSA);
        case keyType::ecdsa:
            return decodeDerPrivate(data, EVP_PKEY_EC);
        case keyType::secp256k1:
            return decodeSecp256k1Private(data);
    }
    return cryptoErrc::unsupportedKeyType;
}
}  // namespace

// Uses the one-shot EVP_DigestSign, the only form Ed25519 supports. It runs twice: with a null
// buffer to learn the largest possible size, then to sign. For P-256 the first call reports 72
// bytes, while the signature itself often takes 70 or 71.
boost::system::result<std::vector<uint8_t>> sign(keyType type, EVP_PKEY* key,
                                                 std::span<const uint8_t> message) {
    std::unique_ptr<EVP_MD_CTX, mdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, digestFor(type), nullptr, key) != 1)
        return cryptoErrc::libraryFailure;
    size_t length = 0;
    if (EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size()) != 1)
        return cryptoErrc::libraryFailure;
    std::vector<uint8_t> signature(length);
    if (EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1)
        return cryptoErrc::libraryFailure;
    signature.resize(length);  // DER signatures can come out shorter than the maximum
    return signature;
}

// A malformed signature or a failed setup gives false, just like a plain mismatch. The comparisons
// with 1 matter, because EVP_DigestVerify can return a negative number, which would count as true
// in a bare condition.
bool verify(keyType type, EVP_PKEY* key, std::span<const uint8_t> message,
            std::span<const uint8_t> signature) {
    std::unique_ptr<EVP_MD_CTX, mdCtxFree> ctx(EVP_MD_CTX_new());
    bool ok =
        ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, digestFor(type), nullptr, key) == 1 &&
        EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
    // A rejected signature can leave entries in the thread's error queue, so it is emptied before
    // returning.
    ERR_clear_error();
    return ok;
}

}  // namespace p2p::keyCodec
