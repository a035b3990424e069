/*
 * Lets a test drive client code over real sockets on this machine while it controls the other end.
 * ChildProcess starts a program and reads its stdout by lines; PyServer builds on it, learns its
 * port from the first line printed, and afterwards hands over routes and collects the request log
 * through files in its directory. ScriptedPeer needs no process: a thread of its own plays
 * prepared steps while the test reads back what arrived. TestCertificate makes key pairs with the
 * openssl command, and ScopedEnv changes the process environment for a scope.
 */
#ifndef VARIANT_TEST_LOOPBACK_H
#define VARIANT_TEST_LOOPBACK_H

// Servers and peers on 127.0.0.1 for the remote-input tests: the scriptable
// Python server (loopback_server.py), helper processes such as proxies, a
// C++ peer that plays scripted bytes, and a test CA. Everything started here
// is stopped by its destructor, and every wait is bounded.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

extern char** environ;

namespace loopback {

// Debian's interpreter starts fastest; any python3 on the path will do.
inline std::string python()
{
    // The bare name is enough because ChildProcess starts programs with posix_spawnp, which
    // searches PATH.
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

inline std::string serverScript()
{
    return testutil::sourceDir() + "/variant/test/loopback_server.py";
}

// A port that was free a moment ago.
inline int freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 from the initialisation, so the kernel picks an unused port and
    // getsockname tells which.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("bind failed");
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

// Probes with a full connection that is dropped at once, so the listener sees one extra, empty
// connection per successful probe. A ScriptedPeer would spend one of its scripts on it.
inline bool portAccepts(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// A child process with its stdout on a pipe and stderr in a file; killed
// and reaped on destruction.
class ChildProcess {
public:
    // Returns once the program is spawned, not once it is ready: callers wait for a line of output
    // or for its port. argv needs at least the program name. stderrPath is appended to, so several
    // runs can share one file.
    ChildProcess(const std::vector<std::string>& argv, const std::string& stderrPath,
                 const std::string& cwd = "")
    {
        int fds[2];
        if (pipe(fds) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        // File actions run in the order they were added: stderr is opened before the directory
        // changes, so a relative stderrPath counts from the parent's directory, not from cwd.
        if (!cwd.empty())
            posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // environ is read at this moment, so a ScopedEnv in force now reaches the child.
        int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // While the parent kept this write end open, reading the pipe would block instead of
        // reporting end of file after the child exits.
        close(fds[1]);
        out_ = fds[0];
        // posix_spawnp returns the error number instead of setting errno. The destructor does not
        // run for a constructor that throws, so the read end is closed here.
        if (rc != 0) {
            close(out_);
            throw std::runtime_error("cannot start " + argv[0]);
        }
    }
    // SIGTERM comes first, with 200 polls 10 ms apart, about 2 seconds, for an orderly exit. After
    // that SIGKILL, which cannot be caught, lets the blocking waitpid return. Reaping matters as
    // much as killing: an unreaped child stays a zombie until the test process ends.
    ~ChildProcess()
    {
        kill(pid_, SIGTERM);
        for (int i = 0; i < 200; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                close(out_);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        close(out_);
    }
    // A copy would signal and reap the same pid and close the same descriptor a second time.
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // One line of the child's stdout, waiting at most timeoutMs.
    std::string readLine(int timeoutMs = 20000)
    {
        std::string line;
        // One deadline covers the whole line: the time left is worked out again for each byte, so
        // a child that trickles output cannot stretch the wait.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            until - std::chrono::steady_clock::now())
                                            .count());
            pollfd p{out_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0)
                throw std::runtime_error("no output from child in time");
            char c;
            // Reading single bytes leaves everything after the newline in the pipe for the next
            // call. End of file throws even if part of a line has arrived.
            if (read(out_, &c, 1) != 1)
                throw std::runtime_error("child closed its output");
            if (c == '\n')
                return line;
            line += c;
        }
    }

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// Waits (bounded) until something listens on port.
inline void waitForPort(int port)
{
    // 500 probes with 10 ms pauses give a server about 5 seconds to come up.
    for (int i = 0; i < 500; ++i) {
        if (portAccepts(port))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("nothing listens on port " + std::to_string(port));
}

// loopback_server.py serving root, with a routes file and a request log.
class PyServer {
public:
    // An empty string leaves its feature off. key is passed on only when cert is set.
    struct Options {
        std::string cert, key;  // TLS when set
        std::string aws;        // KEY:SECRET:REGION:SUFFIX
        std::string oss;        // KEY:SECRET:SUFFIX
    };

    explicit PyServer(const std::string& dir) : PyServer(dir, Options()) {}
    PyServer(const std::string& dir, const Options& o) : dir_(dir)
    {
        // This also creates dir_ itself, which must exist before ChildProcess opens server.err in
        // it.
        std::filesystem::create_directories(root());
        // -S -E: the standard library alone, started quickly.
        std::vector<std::string> argv = {python(), "-S", "-E", serverScript(), "serve"};
        argv.insert(argv.end(), {"--root", root(), "--log", logPath()});
        argv.insert(argv.end(), {"--routes", dir_ + "/routes.json"});
        if (!o.cert.empty())
            argv.insert(argv.end(), {"--cert", o.cert, "--key", o.key});
        if (!o.aws.empty())
            argv.insert(argv.end(), {"--aws", o.aws});
        if (!o.oss.empty())
            argv.insert(argv.end(), {"--oss", o.oss});
        child_ = std::make_unique<ChildProcess>(argv, dir_ + "/server.err");
        std::string line = child_->readLine();
        // rfind at position 0 is a prefix test. "PORT 41234" passes, and substr(5) leaves "41234"
        // for port_. If this throws, child_ is already a complete member, so its destructor stops
        // the server.
        if (line.rfind("PORT ", 0) != 0)
            throw std::runtime_error("unexpected server output: " + line);
        port_ = std::stoi(line.substr(5));
    }

    int port() const { return port_; }
    std::string root() const { return dir_ + "/root"; }
    std::string logPath() const { return dir_ + "/requests.log"; }
    std::string url(const std::string& path, const char* scheme = "http") const
    {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + path;
    }

    // Replaces the routes: a JSON object from key to list of responses.
    void setRoutes(const nlohmann::json& routes)
    {
        std::string tmp = dir_ + "/routes.tmp";
        std::ofstream(tmp) << routes.dump();
        // The rename replaces the file in one step, so a reader finds the old routes or the new
        // ones, never half of either. The temporary stream above is flushed and closed at the end
        // of its own statement, before this.
        std::filesystem::rename(tmp, dir_ + "/routes.json");
    }

    void addFile(const std::string& name, const std::string& bytes)
    {
        // An existing file is overwritten. Subdirectories in name must already exist, since
        // ofstream creates none.
        std::ofstream(root() + "/" + name, std::ios::binary) << bytes;
    }

    // The logged requests (records with "method"), in arrival order.
    std::vector<nlohmann::json> requests() const { return records(true); }
    // Ids of connections the server has closed.
    std::vector<int> closedConnections() const
    {
        std::vector<int> ids;
        for (const auto& r : records(false))
            if (r.contains("closed"))
                ids.push_back(r["closed"].get<int>());
        return ids;
    }
    // Waits (bounded) until the server has closed connection id.
    bool waitClosed(int id) const
    {
        // The server logs a close in its own time, so the log is read again each round, for about
        // 5 seconds. Running out of time returns false instead of throwing.
        for (int i = 0; i < 500; ++i) {
            for (int c : closedConnections())
                if (c == id)
                    return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    std::vector<nlohmann::json> records(bool requestsOnly) const
    {
        std::vector<nlohmann::json> out;
        std::ifstream in(logPath());
        std::string line;
        while (std::getline(in, line)) {
            // The server may be appending while this reads. With false as the third argument a
            // half-written line becomes a discarded value instead of an exception, and a later
            // call picks it up whole.
            auto r = nlohmann::json::parse(line, nullptr, false);
            if (!r.is_discarded() && (!requestsOnly || r.contains("method")))
                out.push_back(r);
        }
        return out;
    }

    std::string dir_;
    std::unique_ptr<ChildProcess> child_;
    int port_ = 0;
};

// A self-signed certificate for 127.0.0.1, localhost and the test store
// endpoints, made once per process.
struct TestCertificate {
    // Paths of PEM files, not their contents.
    std::string cert, key;

    static const TestCertificate& get()
    {
        static const TestCertificate c = make(
            "tls", "DNS:localhost,IP:127.0.0.1,DNS:*.s3.us-test-1.vtest,DNS:*.s3.eu-test-2.vtest,"
                   "DNS:*.oss-r1.vtest");
        return c;
    }
    // Another, trusted by nobody, named only other.test.
    static const TestCertificate& stranger()
    {
        static const TestCertificate c = make("stranger", "DNS:other.test,IP:127.0.0.1");
        return c;
    }
    static const TestCertificate& wrongName()
    {
        // Without an IP entry, even a client that trusts this certificate fails the name check on
        // 127.0.0.1.
        static const TestCertificate c = make("wrongname", "DNS:other.test");
        return c;
    }

private:
    static TestCertificate make(const std::string& tag, const std::string& names)
    {
        std::string dir = testutil::scratchDir("cert_" + tag);
        TestCertificate c{dir + "/cert.pem", dir + "/key.pem"};
        // -nodes writes the key without a passphrase, as nobody is there to type one.
        std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                          "-days 2 -subj /CN=loopback -addext subjectAltName=" +
                          names + " -keyout " + testutil::quoted(c.key) + " -out " +
                          testutil::quoted(c.cert) + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0)
            throw std::runtime_error("openssl req failed");
        return c;
    }
};

// A peer on 127.0.0.1 that plays one script per accepted connection, in
// order: each step reads (a byte count, or up to a blank line) or writes.
// What each connection sent is kept.
class ScriptedPeer {
public:
    // kind decides which field counts: count for READ_BYTES, bytes for WRITE, neither for
    // READ_HEAD.
    struct Step {
        enum Kind { READ_BYTES, READ_HEAD, WRITE } kind;
        size_t count = 0;
        std::string bytes;
    };
    static Step readBytes(size_t n) { return Step{Step::READ_BYTES, n, {}}; }
    static Step readHead() { return Step{Step::READ_HEAD, 0, {}}; }
    static Step write(std::string b) { return Step{Step::WRITE, 0, std::move(b)}; }
    using Script = std::vector<Step>;

    explicit ScriptedPeer(std::vector<Script> scripts) : scripts_(std::move(scripts))
    {
        // Close-on-exec keeps the socket out of child processes, which would otherwise hold it
        // open after this side closes it.
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_, 8) != 0)
            throw std::runtime_error("peer cannot listen");
        socklen_t n = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        received_.resize(scripts_.size());
        // Started last, because run() uses listen_, scripts_ and received_ at once. The socket
        // already listens, so clients may connect as soon as the constructor returns.
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedPeer()
    {
        // The flag must be set before the join, or the thread would sit out its waits. listen_ is
        // closed only afterwards, since the thread polls it.
        stop_ = true;
        thread_.join();
        close(listen_);
    }

    int port() const { return port_; }
    // Bytes that connection i sent while its script ran.
    std::string received(size_t i)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return i < received_.size() ? received_[i] : std::string();
    }
    size_t accepted() const { return accepted_; }

private:
    bool waitReadable(int fd)
    {
        // Slices of 10 ms let the thread notice stop_ quickly; 1000 of them bound the wait at
        // about 10 seconds.
        for (int i = 0; i < 1000 && !stop_; ++i) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10) > 0)
                return true;
        }
        return false;
    }

    void run()
    {
        // Connection i plays scripts_[i], and the next is accepted only after this one is closed.
        // If no client comes in time, the remaining scripts are not played.
        for (size_t i = 0; i < scripts_.size(); ++i) {
            if (!waitReadable(listen_))
                return;
            int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            ++accepted_;
            for (const Step& s : scripts_[i]) {
                if (s.kind == Step::WRITE) {
                    // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE
                    // would by default end the test process.
                    if (send(fd, s.bytes.data(), s.bytes.size(), MSG_NOSIGNAL) < 0)
                        break;
                    continue;
                }
                std::string got;
                bool ok = true;
                while (ok) {
                    if (s.kind == Step::READ_BYTES && got.size() >= s.count)
                        break;
                    if (s.kind == Step::READ_HEAD && got.size() >= 4 &&
                        got.compare(got.size() - 4, 4, "\r\n\r\n") == 0)
                        break;
                    char c;
                    // Single bytes keep a read step from taking what belongs to the next. For "GET
                    // / HTTP/1.1", a blank line and "abc", readHead takes 18 bytes and
                    // readBytes(3) then gets "abc".
                    ok = waitReadable(fd) && ::read(fd, &c, 1) == 1;
                    if (ok)
                        got += c;
                }
                std::lock_guard<std::mutex> lock(mutex_);
                // Added once per step, also when the step was cut short, so received() does not
                // show a step still in progress.
                received_[i] += got;
                if (!ok)
                    break;
            }
            close(fd);
        }
    }

    std::vector<Script> scripts_;
    std::vector<std::string> received_;
    // Guards received_, which the thread writes and the test reads. scripts_ needs no lock, as it
    // does not change once the thread runs.
    std::mutex mutex_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> accepted_{0};
    std::thread thread_;
};

// Sets an environment variable for a scope, restoring the old value.
class ScopedEnv {
public:
    // A null value unsets the variable. had_ tells a variable that was unset from one that was
    // empty, and the old value is copied because setenv may invalidate the pointer from getenv.
    // Scopes for the same name must end in reverse order.
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        const char* old = getenv(name);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // An empty string sets the variable to empty; it does not unset it.
    ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
    ~ScopedEnv()
    {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_, old_;
    bool had_ = false;
};

}  // namespace loopback

#endif
