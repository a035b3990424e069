#ifndef VARIANT_ALGO_VMODEL_MODEL_FILE_H
#define VARIANT_ALGO_VMODEL_MODEL_FILE_H

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

class IOHandle;
class LargeBuffer;

// The largest model document readModelFile inflates.
constexpr size_t kMaxModelDocumentBytes = size_t(1) << 30;

// A model document's text, read-only, in memory of its own.
class ModelText {
public:
    ModelText();
    ~ModelText();
    ModelText(ModelText&&) noexcept;
    ModelText& operator=(ModelText&&) noexcept;

    std::string_view view() const;
    size_t size() const { return size_; }

private:
    friend bool readModelFile(const std::string& path, std::string& header, ModelText& document,
                              size_t maxDocumentBytes);
    std::unique_ptr<LargeBuffer> buffer_;
    size_t size_ = 0;
};

// Model files: '#' header lines, then the Base64 text of a sealed envelope
// (an RSA-sealed AES-128-CBC key, the IV and the ciphertext) around a zlib
// stream of the model document. Both functions print their failure to
// standard error and return false; neither throws.
//
// The key pair is read at run time: the certificate (X.509, DER) from
// $QUORVANE_MODEL_CERT and the private key (PKCS#1 RSAPrivateKey, DER) from
// $QUORVANE_MODEL_KEY; unset, each comes from the installation's
// share/variant/model_keys next to the program's bin directory.

// Appends the header lines (newlines kept) to header and replaces document
// with the model document.
bool readModelFile(const std::string& path, std::string& header, std::string& document);
// The same with a limit on the inflated document's size in bytes.
bool readModelFile(const std::string& path, std::string& header, std::string& document,
                   size_t maxDocumentBytes);
// The same into a ModelText, which saves a copy of the document.
bool readModelFile(const std::string& path, std::string& header, ModelText& document,
                   size_t maxDocumentBytes = kMaxModelDocumentBytes);
// Writes header (a newline added when it lacks its last one) and the sealed
// document.
bool writeModelFile(const std::string& path, const std::string& header, const std::string& document);
// The same into a stream the caller opened; closes it (the caller deletes
// it). Messages name path.
bool writeModelFile(IOHandle& out, const std::string& path, const std::string& header,
                    const std::string& document);

// Where the key files are looked for; empty settings fall back to the
// installation's files.
std::string modelCertificatePath();
std::string modelPrivateKeyPath();

#endif
