#ifndef VARIANT_ALGO_VCALL_MODELAPPLYPIPE_H
#define VARIANT_ALGO_VCALL_MODELAPPLYPIPE_H

#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "algo/vmodel/DNAModelApply.h"

class ModelText;
class thread_coop;

// Applies a trained model to a caller's output while the caller writes it.
// A pump thread follows the output file as it grows and copies its bytes
// through a socket pair to the applier, which runs on a second thread and
// scores on the run's pool. The caller sends one byte back through the pair
// once its output is closed; the pump then forwards what is left and closes
// the stream, which ends the applier.
//
// Descriptors: the pipe owns applierFd for its whole life; the applier gets
// a duplicate of it and owns that one; the pump owns pumpFd once it runs.
class ModelApplyPipe {
public:
    // The applier: reads the VCF stream from the descriptor that input names
    // ("&N", with ".gz" when it is BGZF) and owns that descriptor. Before
    // it keeps its output it calls pumpCompleted, which waits for the pump
    // and tells whether the whole output arrived: when it did not, the
    // applier must leave no output.
    using Applier =
        std::function<void(const std::string& input, thread_coop& pool, const std::function<bool()>& pumpCompleted)>;

    // Throws RuntimeError when the socket pair cannot be made. The default
    // applier takes the model from modelDocument, the document the file at
    // modelPath holds, which is parsed on a thread of its own from here on,
    // or reads that file on the applier's thread when it is null; either
    // way the caller goes on.
    ModelApplyPipe(const std::string& outputPath, const std::string& applyPath, const std::string& modelPath,
                   const std::string& algoName, std::shared_ptr<const ModelText> modelDocument = nullptr);
    // Without stop, ends both threads and leaves no applied output.
    ~ModelApplyPipe();
    ModelApplyPipe(const ModelApplyPipe&) = delete;
    ModelApplyPipe& operator=(const ModelApplyPipe&) = delete;

    // Replaces the model applier (DNAModelApply's streamer by default).
    void setApplier(Applier applier) { applier_ = std::move(applier); }

    // Starts following followPath, the file the output writer fills (its
    // temporary under the output layer). Once only.
    void start(thread_coop& pool, const std::string& followPath);
    // After the output file is complete: signals the end and waits until the
    // applier has written its output. Throws RuntimeError with the first
    // error of either thread.
    void stop();

    const std::string& outputPath() const { return outputPath_; }
    const std::string& applyPath() const { return applyPath_; }

private:
    void streamerMain(thread_coop* pool);
    void pumpMain();
    void pump(int socket);
    void fail(std::exception_ptr error);
    bool failed();
    [[noreturn]] void throwSystem(const std::string& what, int error) const;

    std::string outputPath_;
    std::string applyPath_;
    std::string modelPath_;
    // The model read from a document handed over, on its own thread from
    // construction on, so that it is ready when the first records arrive.
    std::future<std::shared_ptr<const DNAModelApply::LoadedModel>> model_;
    std::string algoName_;
    std::string followPath_;
    std::thread thread_; // the streamer thread
    std::thread pumpThread_;
    int pumpFd_ = -1;
    int applierFd_ = -1;
    Applier applier_;
    std::atomic<bool> aborted_{false};
    std::mutex mutex_; // guards error_
    std::exception_ptr error_;
};

#endif
