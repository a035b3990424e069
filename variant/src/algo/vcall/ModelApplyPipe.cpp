#include "algo/vcall/ModelApplyPipe.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "algo/vmodel/model_file.h"
#include "base/Exception.h"
#include "base/Assert.h"
#include "base/coop.h"

namespace {

constexpr size_t kPumpBytes = 65536;
constexpr int kPollMillis = 10;

void closeOnce(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Writes all of [data, data + n) to fd; false with errno set on failure.
bool writeAll(int fd, const char* data, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

} // namespace

ModelApplyPipe::ModelApplyPipe(const std::string& outputPath, const std::string& applyPath,
                               const std::string& modelPath, const std::string& algoName,
                               std::shared_ptr<const ModelText> modelDocument)
    : outputPath_(outputPath), applyPath_(applyPath), modelPath_(modelPath), algoName_(algoName)
{
    if (modelDocument)
        model_ = std::async(std::launch::async, [document = std::move(modelDocument), modelPath, algoName]() mutable {
            // The text goes as soon as it is parsed.
            const std::shared_ptr<const ModelText> text = std::move(document);
            return DNAModelApply::LoadedModel::fromText(text->view(), modelPath, algoName);
        });
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throwSystem(": Failed to create socket pair: ", errno);
    pumpFd_ = fds[0];
    applierFd_ = fds[1];
    applier_ = [this](const std::string& input, thread_coop& pool, const std::function<bool()>& pumpCompleted) {
        // The document was read once already, for the caller's own options.
        std::shared_ptr<const DNAModelApply::LoadedModel> model =
            model_.valid() ? model_.get() : DNAModelApply::LoadedModel::read(modelPath_, algoName_);
        DNAModelApply::Streamer streamer(input, applyPath_, *model, algoName_, "");
        model.reset(); // the streamer keeps the boosters, not the texts
        const size_t workers = pool.numThreads();
        streamer.run(pool, static_cast<int>(16 * (workers > 0 ? workers : 1)));
        if (!pumpCompleted())
            streamer.discard();
    };
}

ModelApplyPipe::~ModelApplyPipe()
{
    if (thread_.joinable()) {
        // Never stopped: the output may be incomplete, so nothing of it is
        // kept. Shutting the socket down ends the pump and the applier's input.
        aborted_ = true;
        ::shutdown(applierFd_, SHUT_RDWR);
        thread_.join();
    }
    closeOnce(pumpFd_);
    closeOnce(applierFd_);
}

void ModelApplyPipe::throwSystem(const std::string& what, int error) const
{
    throw RuntimeError(algoName_ + what + std::strerror(error));
}

void ModelApplyPipe::fail(std::exception_ptr error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!error_)
        error_ = error;
}

bool ModelApplyPipe::failed()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return error_ != nullptr;
}

void ModelApplyPipe::start(thread_coop& pool, const std::string& followPath)
{
    VASSERT(!thread_.joinable() && pumpFd_ >= 0);
    followPath_ = followPath;
    thread_ = std::thread(&ModelApplyPipe::streamerMain, this, &pool);
}

void ModelApplyPipe::stop()
{
    if (!thread_.joinable())
        return;
    // The pump may have gone already (an applier that failed shut the
    // socket down): the byte is then not needed, and must not raise SIGPIPE.
    const char end = 1;
    while (::send(applierFd_, &end, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    thread_.join();
    closeOnce(applierFd_);
    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        error = error_;
    }
    if (!error)
        return;
    try {
        std::rethrow_exception(error);
    } catch (const RuntimeError&) {
        throw;
    } catch (const std::exception& e) {
        throw RuntimeError(e.what());
    } catch (...) {
        throw RuntimeError(algoName_ + ": model application failed");
    }
}

void ModelApplyPipe::streamerMain(thread_coop* pool)
{
    bool pumpJoined = false;
    auto pumpCompleted = [&] {
        if (!pumpJoined) {
            // An applier that stopped before the end of its input leaves the
            // pump writing or waiting: shutting the socket down ends it with
            // an error. After a complete input the pump has already ended.
            ::shutdown(applierFd_, SHUT_RDWR);
            pumpThread_.join();
            pumpJoined = true;
        }
        return !failed() && !aborted_;
    };
    int input = -1;
    try {
        pumpThread_ = std::thread(&ModelApplyPipe::pumpMain, this);
        input = ::fcntl(applierFd_, F_DUPFD_CLOEXEC, 0);
        if (input < 0)
            throwSystem(": Failed to create socket pair: ", errno);
        std::string name = "&" + std::to_string(input);
        if (outputPath_.size() >= 3 && outputPath_.compare(outputPath_.size() - 3, 3, ".gz") == 0)
            name += ".gz";
        input = -1; // the applier's from here on
        applier_(name, *pool, pumpCompleted);
    } catch (...) {
        fail(std::current_exception());
    }
    closeOnce(input);
    if (failed())
        ::shutdown(applierFd_, SHUT_RDWR); // a pump still writing or waiting must end
    if (pumpThread_.joinable())
        pumpThread_.join();
}

void ModelApplyPipe::pumpMain()
{
    // A write into a socket whose reader has gone must fail, not kill the
    // process.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

    int sock = pumpFd_;
    pumpFd_ = -1; // the pump's from here on
    try {
        pump(sock);
    } catch (...) {
        // Recorded before the stream closes, so that the applier, which sees
        // only the end of its input, learns it was cut short.
        fail(std::current_exception());
    }
    closeOnce(sock);
}

void ModelApplyPipe::pump(int sock)
{
    const int file = ::open(followPath_.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        throwSystem(": Failed to open " + followPath_ + ": ", errno);
    struct FileCloser {
        int fd;
        ~FileCloser() { ::close(fd); }
    } closer{file};

    std::vector<char> buffer(kPumpBytes);
    bool ending = false;
    for (;;) {
        if (aborted_)
            throw RuntimeError(algoName_ + ": model application was cancelled");
        const ssize_t n = ::read(file, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throwSystem(": Failed to read " + followPath_ + ": ", errno);
        }
        if (n > 0) {
            if (!writeAll(sock, buffer.data(), static_cast<size_t>(n))) {
                if (errno == EPIPE || errno == ECONNRESET)
                    throw RuntimeError(algoName_ + ": the model applier stopped reading its input");
                throwSystem(": Failed to poll socket: ", errno);
            }
            continue;
        }
        if (ending)
            return; // every byte written before the end signal is forwarded
        pollfd p{sock, POLLIN, 0};
        const int ready = ::poll(&p, 1, kPollMillis);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            throwSystem(": Failed to poll socket: ", errno);
        }
        if (ready == 0)
            continue;
        char byte;
        const ssize_t got = ::read(sock, &byte, 1);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throwSystem(": Failed to poll socket: ", errno);
        }
        if (got == 0)
            throw RuntimeError(algoName_ + ": the model applier stopped reading its input");
        ending = true;
    }
}
