/*
 * Writes a last report to standard error when the process dies of a fatal signal or an uncaught
 * exception. installCrashHandlers sets up both routes. The exception route prints the type and
 * text and then calls abort, whose SIGABRT enters the signal route, so registers and a backtrace
 * follow. The signal route restores the default action before it returns, so that the process
 * still ends by the signal.
 */
#include "base/crash_handler.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>
#include <typeinfo>

namespace {

// The signal handler may run in any state of the process (the fault may be
// inside malloc or stdio), so it formats into its own stack buffer and
// writes with write(2) only.
struct SafeLine {
    // Not null-terminated; len alone marks the end. Text beyond 128 bytes is dropped, so callers
    // flush after each short line.
    char buf[128];
    size_t len = 0;

    void put(const char* s)
    {
        while (*s && len < sizeof buf)
            buf[len++] = *s++;
    }
    // Pads but never cuts to width: "r8" with width 6 gets four spaces, a longer name is written
    // whole.
    void putPadded(const char* s, size_t width)
    {
        size_t n = 0;
        while (s[n] && len < sizeof buf)
            buf[len++] = s[n++];
        for (; n < width && len < sizeof buf; ++n)
            buf[len++] = ' ';
    }
    void putInt(long v)
    {
        char tmp[24];
        size_t n = 0;
        // Negated as unsigned because the smallest long has no positive counterpart.
        unsigned long u = v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
        // Digits come out lowest first and are copied back in reverse; do-while makes 0 print as
        // "0".
        do {
            tmp[n++] = char('0' + u % 10);
            u /= 10;
        } while (u);
        if (v < 0 && len < sizeof buf)
            buf[len++] = '-';
        while (n && len < sizeof buf)
            buf[len++] = tmp[--n];
    }
    // Lower-case hex, at least minDigits digits.
    void putHex(unsigned long v, int minDigits)
    {
        static const char digits[] = "0123456789abcdef";
        // Sixteen digits hold any 64-bit value, so minDigits must not exceed 16.
        char tmp[16];
        int n = 0;
        do {
            tmp[n++] = digits[v & 15];
            v >>= 4;
        } while (v);
        while (n < minDigits)
            tmp[n++] = '0';
        while (n && len < sizeof buf)
            buf[len++] = tmp[--n];
    }
    // As printf's %p: "0x..." or "(nil)".
    void putPointer(const void* p)
    {
        if (!p) {
            put("(nil)");
            return;
        }
        put("0x");
        putHex(reinterpret_cast<unsigned long>(p), 1);
    }
    void flush()
    {
        // write may take only part of the line, so the rest is offered again. An error or a zero
        // result drops the remainder instead of looping forever.
        size_t off = 0;
        while (off < len) {
            ssize_t n = write(STDERR_FILENO, buf + off, len - off);
            if (n <= 0)
                break;
            off += size_t(n);
        }
        len = 0;
    }
};

const int fatalSignals[] = {SIGABRT, SIGBUS, SIGILL, SIGFPE, SIGSEGV};

void fatalSignalHandler(int sig, siginfo_t* info, void* context)
{
    SafeLine line;
    if (info) {
        line.put("Signal ");
        line.putInt(sig);
        line.put(":\n");
        // Flushing line by line gets the earlier lines out even if a later step, such as the
        // backtrace, faults.
        line.flush();
        line.put(" code   ");
        line.putInt(info->si_code);
        line.put("\n");
        line.flush();
        line.put(" addr   ");
        line.putPointer(info->si_addr);
        line.put("\n");
        line.flush();
    }
#if defined(__x86_64__)
    if (context) {
        const auto* uc = static_cast<const ucontext_t*>(context);
        static const struct {
            const char* name;
            int reg;
        } regs[] = {
            {"rax", REG_RAX}, {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rbx", REG_RBX}, {"rsp", REG_RSP},
            {"rbp", REG_RBP}, {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"r8", REG_R8},   {"r9", REG_R9},
            {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14},
            {"r15", REG_R15}, {"rip", REG_RIP}, {"rflags", REG_EFL},
        };
        line.put("Registers:\n");
        line.flush();
        for (const auto& r : regs) {
            line.put(" ");
            line.putPadded(r.name, 6);
            line.put(" ");
            line.putHex(static_cast<unsigned long>(uc->uc_mcontext.gregs[r.reg]), 16);
            line.put("\n");
            line.flush();
        }
    }
#else
    (void)context;
#endif
    void* frames[256];
    int n = backtrace(frames, 256);
    if (n > 0) {
        line.put("Backtrace:\n");
        line.flush();
        // Writes straight to the descriptor; backtrace_symbols would call malloc, which may be
        // what crashed.
        backtrace_symbols_fd(frames, n, STDERR_FILENO);
    }

    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    // A fault or abort repeats on return and now ends the process. A signal
    // sent by another process would not, so send it again; it stays blocked
    // until this handler returns.
    if (info && info->si_code <= 0)
        raise(sig);
}

// The handler that terminateHandler replaced, called only when the report itself throws.
std::terminate_handler previousTerminate = nullptr;

// Rethrows the exception to reach its text. system_error must be caught before exception, its base
// class. Types outside std::exception leave the text empty but still get their type printed.
// Without a current exception, as when terminate is called directly, nothing is printed.
void reportUncaught()
{
    std::exception_ptr current = std::current_exception();
    if (!current)
        return;
    std::string text;
    try {
        std::rethrow_exception(current);
    } catch (const std::system_error& e) {
        text = e.what();
        if (text.empty())
            text = e.code().message();
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
    }
    const std::type_info* type = abi::__cxa_current_exception_type();
    const char* raw = type ? type->name() : "";
    int status = 0;
    // The result is malloc'ed, hence the free below. When demangling fails, the raw type name is
    // printed instead.
    char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    fprintf(stderr, "Uncaught exception \"%s\": %s\n", status == 0 && demangled ? demangled : raw, text.c_str());
    fflush(stderr);
    free(demangled);
}

// Building the report allocates and so can throw. That is caught here and the previous handler
// gets its turn; if there is none or it returns, abort ends the process.
[[noreturn]] void terminateHandler()
{
    try {
        reportUncaught();
    } catch (...) {
        if (previousTerminate)
            previousTerminate();
    }
    abort();
}

} // namespace

void installCrashHandlers()
{
    // The first backtrace loads libgcc_s (dlopen, malloc); doing it here keeps
    // that out of the signal handler.
    void* first[1];
    (void)backtrace(first, 1);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = fatalSignalHandler;
    // SA_SIGINFO selects the three-argument handler. SA_RESETHAND puts back the default action on
    // entry, so the same signal does not start a second report.
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : fatalSignals)
        sigaction(sig, &sa, nullptr);

    // On a repeated install, prev is terminateHandler itself; storing it would make a failing
    // report call itself without end.
    std::terminate_handler prev = std::set_terminate(terminateHandler);
    if (prev != terminateHandler)
        previousTerminate = prev;
}
