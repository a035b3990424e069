/*
 * Writing runs a document through zlib, encrypts that with a fresh AES key, encrypts the AES key
 * with the RSA key from the certificate, and puts the Base64 of it all after the header. Reading
 * undoes the steps in reverse, loading the private key while the file is being read. The two
 * directions share one envelope layout: a 4-byte little-endian length k, k bytes of encrypted AES
 * key, a 16-byte IV, then the ciphertext. Failures are printed to standard error and reported as
 * false, and the private key loader hands its message back so that the decrypting side prints it.
 */
#include "algo/vmodel/model_file.h"

#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <unistd.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <vector>

#include "base/large_pages.h"
#include "base/env_knobs.h"
#include "base/errmsg.h"
#include "base/text.h"
#include "readdata/IOHandle.h"

namespace {

// Serves as the step for reading key files and growing deflate output, the smallest first guess
// for inflating, and the margin kept below INT_MAX for cipher lengths.
constexpr size_t kChunk = 4096;
constexpr size_t kFirstRoom = size_t(1) << 20;
// 128 bits, as AES-128 needs; open() refuses an envelope whose decrypted key has any other length.
constexpr int kAesKeyBytes = 16;
// Also the AES block size, so seal() uses it as the most that padding can add.
constexpr int kIvBytes = 16;
// Key files are a few kilobytes; anything far larger is not a key.
constexpr int64_t kMaxKeyFileBytes = 1 << 20;

// All of in into buffer, grown by doubling; size gets the byte count. The
// stream's size, below sizeHint, only sets the first capacity: a
// directory, say, tells a size it does not have.
bool readWhole(IOHandle& in, size_t sizeHint, std::unique_ptr<LargeBuffer>& buffer, size_t& size)
{
    // One byte to spare, where the end shows.
    const int64_t expected = in.size();
    // A reported size of 5000 asks for 5001 bytes: after 5000 have arrived there is still room, so
    // the next read can return 0 without a doubling first.
    buffer = std::make_unique<LargeBuffer>(expected > 0 && static_cast<uint64_t>(expected) < sizeHint
                                               ? static_cast<size_t>(expected) + 1
                                               : kFirstRoom);
    size = 0;
    for (;;) {
        // Growing must come before the read: with no room left the read would ask for 0 bytes, and
        // its 0 would pass for the end of the stream.
        if (size == buffer->capacity()) {
            auto bigger = std::make_unique<LargeBuffer>(2 * size);
            std::memcpy(bigger->data(), buffer->data(), size);
            buffer = std::move(bigger);
        }
        const int64_t n = in.read(buffer->data() + size, buffer->capacity() - size);
        // Zero is the end and a negative count a failure; the caller then asks the stream for the
        // reason, so it must still be alive.
        if (n <= 0)
            return n == 0;
        size += static_cast<size_t>(n);
    }
}

// Streams opened in this code are deleted on every way out; a stream passed in by a caller is
// never wrapped in this.
struct HandleCloser {
    void operator()(IOHandle* h) const { delete h; }
};
typedef std::unique_ptr<IOHandle, HandleCloser> HandlePtr;

struct DecompressorFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
typedef std::unique_ptr<EVP_PKEY, PkeyFree> PkeyPtr;

struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct CipherFree {
    void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};

// A non-empty setting is the whole path of the key file, and fileName is then ignored. Otherwise
// the path is built from the running program: /opt/x/bin/driver gives
// /opt/x/bin/../share/variant/model_keys/ and the file name.
std::string keyPath(EnvKnob setting, const char* fileName)
{
    const char* v = envKnob(setting);
    if (v && *v)
        return v;
    // Installed as <prefix>/bin/driver and <prefix>/share/variant/model_keys.
    char exe[PATH_MAX];
    // readlink adds no terminating zero, hence the byte held back for it. When it fails, n is -1
    // and the path starts from the current directory.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    std::string dir = ".";
    if (n > 0) {
        exe[n] = 0;
        dir.assign(exe, n);
        size_t slash = dir.rfind('/');
        dir = slash == std::string::npos ? "." : dir.substr(0, slash);
    }
    return dir + "/../share/variant/model_keys/" + fileName;
}

// False with the message in error.
bool readKeyFile(const std::string& path, std::vector<unsigned char>& bytes, std::string& error)
{
    HandlePtr in(openIOHandle(path.c_str(), "r"));
    if (!in) {
        error = ERRMSG_FORMAT("Failed to open model key file %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    bytes.clear();
    unsigned char buf[kChunk];
    for (;;) {
        int64_t r = in->read(buf, sizeof(buf));
        if (r < 0) {
            error = ERRMSG_FORMAT("Failed to read model key file %s: %s\n", path.c_str(), in->strerror());
            return false;
        }
        if (r == 0)
            break;
        // Checked before the bytes are added, so the vector never passes the limit; a file of
        // exactly 1048576 bytes is still accepted.
        if (static_cast<int64_t>(bytes.size()) + r > kMaxKeyFileBytes) {
            error = ERRMSG_FORMAT("Invalid model key file %s\n", path.c_str());
            return false;
        }
        bytes.insert(bytes.end(), buf, buf + r);
    }
    return true;
}

// The public half, from the certificate.
PkeyPtr loadPublicKey()
{
    std::string path = modelCertificatePath();
    std::vector<unsigned char> der;
    std::string error;
    if (!readKeyFile(path, der, error)) {
        fputs(error.c_str(), stderr);
        return nullptr;
    }
    const unsigned char* p = der.data();
    // d2i_X509 moves the pointer it is given past what it parsed, so it gets p and not the
    // vector's own pointer. It returns null for bytes that are no certificate.
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // X509_get_pubkey returns a reference of its own, so the certificate can be freed at once
    // while the key lives on.
    EVP_PKEY* key = cert ? X509_get_pubkey(cert) : nullptr;
    X509_free(cert);
    // The envelope relies on RSA encryption, so a certificate with another kind of key is refused.
    // Both free functions accept null, which lets one branch serve both failures.
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        ERRMSG_PRINT(stderr, "Invalid model key file %s\n", path.c_str());
        return nullptr;
    }
    return PkeyPtr(key);
}

// The private half, a PKCS#1 RSAPrivateKey, or the message that says why
// there is none.
struct PrivateKey {
    PkeyPtr key;
    std::string error;
};

// May run on a thread of its own, so it prints nothing: exactly one of key and error is filled,
// and open() prints the error when it needs the key.
PrivateKey loadPrivateKey()
{
    PrivateKey out;
    std::string path = modelPrivateKeyPath();
    std::vector<unsigned char> der;
    if (!readKeyFile(path, der, out.error))
        return out;
    EVP_PKEY* key = nullptr;
    // The decoder stores its result through &key, so key has to outlive the context.
    // "type-specific" selects the bare PKCS#1 structure, not the PKCS#8 wrapping.
    OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "RSA",
                                                           EVP_PKEY_KEYPAIR, nullptr, nullptr);
    const unsigned char* p = der.data();
    size_t len = der.size();
    bool ok = dctx && OSSL_DECODER_from_data(dctx, &p, &len) == 1 && key;
    OSSL_DECODER_CTX_free(dctx);
    if (!ok) {
        EVP_PKEY_free(key);
        out.error = ERRMSG_FORMAT("Invalid model key file %s\n", path.c_str());
        return out;
    }
    out.key.reset(key);
    return out;
}

bool deflateDocument(const std::string& document, std::vector<unsigned char>& out)
{
    // zlib counts its input in a uInt, and the whole document is handed over in one piece.
    if (document.size() > UINT_MAX)
        return false;
    z_stream zs;
    memset(&zs, 0, sizeof(zs));
    if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK)
        return false;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(document.data()));
    zs.avail_in = static_cast<uInt>(document.size());
    int rc;
    // Each pass adds 4096 bytes of room and cuts off what was not used. Output of 5000 bytes takes
    // two passes: the first fills 4096, the second writes 904 and ends with Z_STREAM_END. next_out
    // is set anew each time because resize may move the storage.
    do {
        size_t have = out.size();
        out.resize(have + kChunk);
        zs.next_out = out.data() + have;
        zs.avail_out = kChunk;
        rc = deflate(&zs, Z_FINISH);
        out.resize(have + kChunk - zs.avail_out);
    } while (rc == Z_OK || rc == Z_BUF_ERROR);
    deflateEnd(&zs);
    return rc == Z_STREAM_END;
}

// Only the stream's end counts as success; a stream that would inflate past
// the limit fails. The inflated size is not stored: one-shot decoding into a
// guess, doubled while it is short, beats zlib's streaming by far. The
// guess is not cleared: only the pages written are faulted in.
bool inflateDocument(const unsigned char* data, size_t length, std::unique_ptr<LargeBuffer>& out, size_t& size,
                     size_t maxBytes, bool& tooLarge)
{
    tooLarge = false;
    size = 0;
    std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
    if (!d)
        return false;
    // Model texts deflate about threefold.
    size_t capacity = std::min(maxBytes, std::max<size_t>(kChunk, length < SIZE_MAX / 4 ? length * 4 : length));
    // Each retry decodes from the start into a new buffer. 10000 compressed bytes holding a
    // 100000-byte document are tried with 40000, 80000 and then 160000 bytes, provided maxBytes
    // allows that much.
    for (;;) {
        out = std::make_unique<LargeBuffer>(capacity);
        // Asking for the actual size makes output shorter than the buffer a success; without it
        // libdeflate demands an exact fill.
        const libdeflate_result r = libdeflate_zlib_decompress(d.get(), data, length, out->data(), capacity, &size);
        if (r == LIBDEFLATE_SUCCESS)
            return true;
        size = 0;
        // Lack of space is final only once the buffer has reached maxBytes. Other errors mean bad
        // data, so tooLarge stays false and the caller prints no size message.
        if (r != LIBDEFLATE_INSUFFICIENT_SPACE || capacity == maxBytes) {
            tooLarge = r == LIBDEFLATE_INSUFFICIENT_SPACE;
            out.reset();
            return false;
        }
        // Stops at the limit instead of passing it: with maxBytes 100000, the guess goes from
        // 40000 to 80000 to 100000. A document of exactly maxBytes therefore still fits.
        capacity = capacity <= maxBytes / 2 ? capacity * 2 : maxBytes;
    }
}

// With a 2048-bit RSA key k is 256, so the IV starts at byte 260 and the ciphertext at 276. 100
// compressed bytes pad to 112, which makes an envelope of 388 bytes.
bool seal(const std::vector<unsigned char>& plain, std::vector<unsigned char>& envelope)
{
    PkeyPtr pub = loadPublicKey();
    if (!pub)
        return false;
    const int k = EVP_PKEY_get_size(pub.get());
    if (k <= 0)
        return false;

    unsigned char aesKey[kAesKeyBytes];
    unsigned char iv[kIvBytes];
    // Key and IV are drawn anew on each call, so sealing the same document twice gives different
    // files. The IV is stored in the clear; the key is not.
    if (RAND_priv_bytes(aesKey, sizeof(aesKey)) != 1 || RAND_bytes(iv, sizeof(iv)) != 1)
        return false;

    envelope.assign(4 + k + kIvBytes, 0);
    const uint32_t kle = static_cast<uint32_t>(k);
    // Lowest byte first, whatever the machine's byte order: 256 is stored as 0, 1, 0, 0.
    for (int i = 0; i < 4; i++)
        envelope[i] = static_cast<unsigned char>(kle >> (8 * i));

    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> pctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pub.get(), nullptr));
    // Goes in as the room available and comes back as the bytes written. It must equal k, since
    // open() finds the IV by skipping exactly k bytes.
    size_t sealedLen = static_cast<size_t>(k);
    if (!pctx || EVP_PKEY_encrypt_init(pctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_encrypt(pctx.get(), envelope.data() + 4, &sealedLen, aesKey, sizeof(aesKey)) != 1 ||
        sealedLen != static_cast<size_t>(k)) {
        OPENSSL_cleanse(aesKey, sizeof(aesKey));
        return false;
    }
    memcpy(envelope.data() + 4 + k, iv, kIvBytes);

    std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr));
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    // The cipher call takes its length as an int, and the margin leaves space for the padding in
    // the sum as well.
    bool ok = cipher && ctx && plain.size() <= INT_MAX - kChunk &&
              EVP_EncryptInit_ex2(ctx.get(), cipher.get(), aesKey, iv, nullptr) == 1;
    // The context has taken in the key by now, so the raw copy is wiped before encryption starts.
    // A plain memset of an array about to die could be optimised away.
    OPENSSL_cleanse(aesKey, sizeof(aesKey));
    if (!ok)
        return false;
    size_t head = envelope.size();
    // CBC padding adds 1 to 16 bytes, a full block when the input already is a multiple of 16. The
    // final resize trims what was not needed.
    envelope.resize(head + plain.size() + kIvBytes);
    int n1 = 0;
    int n2 = 0;
    if (EVP_EncryptUpdate(ctx.get(), envelope.data() + head, &n1, plain.data(),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), envelope.data() + head + n1, &n2) != 1)
        return false;
    envelope.resize(head + n1 + n2);
    return true;
}

// Decrypts the envelope's ciphertext in place: plain then points into it.
// The private key is waited for once the envelope's lengths are checked.
bool open(unsigned char* envelope, size_t size, std::future<PrivateKey>& privateKey, const unsigned char*& plain,
          size_t& plainLength)
{
    const int64_t total = static_cast<int64_t>(size);
    if (total < 4)
        return false;
    int32_t k = 0;
    for (int i = 0; i < 4; i++)
        k |= static_cast<int32_t>(static_cast<uint32_t>(envelope[i]) << (8 * i));
    // A negative length would point before the envelope.
    if (k < 0)
        return false;
    // Worked out in 64 bits so that a huge k gives a negative number and not a wrapped one. A
    // total of 388 with k 256 leaves 112 bytes of ciphertext.
    const int64_t cipherLen = total - 4 - kIvBytes - k;
    if (cipherLen < 0 || cipherLen > INT_MAX - static_cast<int64_t>(kChunk))
        return false;

    // get() can be called only once on a future; it waits for the loader, or runs it here if it
    // was deferred.
    PrivateKey loaded = privateKey.get();
    if (!loaded.key) {
        fputs(loaded.error.c_str(), stderr);
        return false;
    }
    const PkeyPtr priv = std::move(loaded.key);
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> pctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priv.get(), nullptr));
    const int modulus = EVP_PKEY_get_size(priv.get());
    if (modulus < kAesKeyBytes)
        return false;
    // Given the full size of the modulus because the RSA call may ask for that much room, though
    // only 16 bytes are expected back.
    std::vector<unsigned char> aesKey(modulus);
    size_t keyLen = aesKey.size();
    if (!pctx || EVP_PKEY_decrypt_init(pctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(pctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_decrypt(pctx.get(), aesKey.data(), &keyLen, envelope + 4,
                         static_cast<size_t>(k)) != 1 ||
        keyLen != kAesKeyBytes) {
        OPENSSL_cleanse(aesKey.data(), aesKey.size());
        return false;
    }

    std::unique_ptr<EVP_CIPHER, CipherFree> cipher(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr));
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    const unsigned char* iv = envelope + 4 + k;
    bool ok = cipher && ctx && EVP_DecryptInit_ex2(ctx.get(), cipher.get(), aesKey.data(), iv, nullptr) == 1;
    OPENSSL_cleanse(aesKey.data(), aesKey.size());
    if (!ok)
        return false;
    // CBC decryption writes no further than it has read, so the output may
    // overlay the input exactly.
    unsigned char* text = envelope + 4 + kIvBytes + k;
    int n1 = 0;
    int n2 = 0;
    // The last block is held back until the final call, which checks and strips the padding: 112
    // bytes come out as 96 and then 4. A ciphertext that is not whole blocks fails there.
    if (EVP_DecryptUpdate(ctx.get(), text, &n1, text, static_cast<int>(cipherLen)) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), text + n1, &n2) != 1)
        return false;
    // The result lies inside the envelope, so the caller has to keep that buffer until it has
    // finished inflating.
    plain = text;
    plainLength = static_cast<size_t>(n1 + n2);
    return true;
}

} // namespace

std::string modelCertificatePath()
{
    return keyPath(EnvKnob::ModelCert, "model_cert.der");
}

std::string modelPrivateKeyPath()
{
    return keyPath(EnvKnob::ModelKey, "model_key.der");
}

bool readModelFile(const std::string& path, std::string& header, std::string& document)
{
    return readModelFile(path, header, document, kMaxModelDocumentBytes);
}

bool readModelFile(const std::string& path, std::string& header, std::string& document,
                   size_t maxDocumentBytes)
{
    document.clear();
    ModelText text;
    if (!readModelFile(path, header, text, maxDocumentBytes))
        return false;
    document.assign(text.view());
    return true;
}

bool readModelFile(const std::string& path, std::string& header, ModelText& document, size_t maxDocumentBytes)
{
    HandlePtr in(openIOHandle(path.c_str(), "r"));
    if (!in) {
        ERRMSG_PRINT(stderr, "Failed to open model file %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    document = ModelText();
    // The key is parsed (and the library set up) while the file is read.
    std::future<PrivateKey> privateKey = std::async(std::launch::async | std::launch::deferred, loadPrivateKey);
    std::unique_ptr<LargeBuffer> file;
    size_t size = 0;
    // The document limit only guides the first buffer size here; a larger file is still read
    // whole, and the limit is enforced on inflating.
    if (!readWhole(*in, maxDocumentBytes, file, size)) {
        ERRMSG_PRINT(stderr, "Failed to read model file %s: %s\n", path.c_str(), in->strerror());
        return false;
    }
    in.reset();
    // The '#' lines before any other line are the header.
    const char* text = reinterpret_cast<const char*>(file->data());
    size_t body = 0;
    // For "##a\n#b\n" followed by the body, body ends up at 7. '#' is not a Base64 character, so
    // encoded data cannot be taken for a header line. A last header line without a newline uses up
    // the whole file.
    while (body < size && text[body] == '#') {
        const char* nl = static_cast<const char*>(std::memchr(text + body, '\n', size - body));
        body = nl ? static_cast<size_t>(nl - text) + 1 : size;
    }
    // Appended before anything is decrypted, so header has changed even when the call later fails.
    header.append(text, body);

    // Base64 turns 4 characters into 3 bytes, so the length of the text is room enough, and
    // exactly what the copy below needs.
    LargeBuffer envelope(size - body);
    const int decoded = base64Decode(text + body, size - body, envelope.data());
    // When the Base64 decoder yields nothing, the body is taken as the bytes of the envelope
    // itself.
    const size_t sealed = decoded > 0 ? static_cast<size_t>(decoded) : size - body;
    if (decoded <= 0)
        std::memcpy(envelope.data(), text + body, sealed);
    file.reset();

    const unsigned char* plain = nullptr;
    size_t plainLength = 0;
    bool tooLarge = false;
    std::unique_ptr<LargeBuffer> inflated;
    // Inflating runs only after a successful open(), reads from envelope, and stores the size
    // straight into document.
    if (!open(envelope.data(), sealed, privateKey, plain, plainLength) ||
        !inflateDocument(plain, plainLength, inflated, document.size_, maxDocumentBytes, tooLarge)) {
        if (tooLarge)
            ERRMSG_PRINT(stderr, "Model document in %s inflates to more than %zu bytes\n",
                    path.c_str(), maxDocumentBytes);
        fputs(ERRMSG_LOOKUP("Failed to decode model data\n"), stderr);
        return false;
    }
    document.buffer_ = std::move(inflated);
    return true;
}

// Defaulted here and not in the header, where LargeBuffer is only declared: unique_ptr needs the
// complete type to delete it.
ModelText::ModelText() = default;
ModelText::~ModelText() = default;
ModelText::ModelText(ModelText&&) noexcept = default;
ModelText& ModelText::operator=(ModelText&&) noexcept = default;

std::string_view ModelText::view() const
{
    return buffer_ ? std::string_view(reinterpret_cast<const char*>(buffer_->data()), size_) : std::string_view();
}

namespace {

// The Base64 text of the sealed, compressed document.
bool encodeDocument(const std::string& document, std::string& body)
{
    std::vector<unsigned char> compressed;
    std::vector<unsigned char> envelope;
    // Compression has to come first, since encrypted bytes do not shrink.
    if (!deflateDocument(document, compressed) || !seal(compressed, envelope)) {
        fputs(ERRMSG_LOOKUP("Failed to encode model data\n"), stderr);
        return false;
    }
    body = base64Encode(envelope.data(), envelope.size(), false);
    return true;
}

bool writeEncoded(IOHandle& out, const std::string& path, const std::string& header, const std::string& body)
{
    // A short write counts as a failure, and empty pieces are not written at all.
    auto put = [&](const char* bytes, size_t n) {
        if (n == 0 || out.write(bytes, n) == static_cast<int64_t>(n))
            return true;
        ERRMSG_PRINT(stderr, "Failed to write to model file %s: %s\n", path.c_str(),
                out.strerror());
        return false;
    };
    if (!put(header.data(), header.size()))
        return false;
    // Without this newline the body would continue the last header line, and the reader would skip
    // it as header.
    if (!header.empty() && header.back() != '\n' && !put("\n", 1))
        return false;
    if (!put(body.data(), body.size()))
        return false;
    // Buffered bytes may fail to reach the disk only at this point, so the result of closing
    // decides success too.
    if (out.close() != 0) {
        ERRMSG_PRINT(stderr, "Failed to write to model file %s: %s\n", path.c_str(),
                out.strerror());
        return false;
    }
    return true;
}

} // namespace

bool writeModelFile(const std::string& path, const std::string& header, const std::string& document)
{
    std::string body;
    // Encoding comes before opening, so a failure here leaves an existing file at path untouched.
    if (!encodeDocument(document, body))
        return false;
    HandlePtr out(openIOHandle(path.c_str(), "w"));
    if (!out) {
        ERRMSG_PRINT(stderr, "Failed to create model file %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    return writeEncoded(*out, path, header, body);
}

bool writeModelFile(IOHandle& out, const std::string& path, const std::string& header,
                    const std::string& document)
{
    std::string body;
    return encodeDocument(document, body) && writeEncoded(out, path, header, body);
}
