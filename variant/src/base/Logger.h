/*
 * Filters messages by level and hands those that pass to an engine, which does the writing.
 */
#ifndef VARIANT_BASE_LOGGER_H
#define VARIANT_BASE_LOGGER_H

// Tagged, levelled log lines on standard error:
// "<date>/<time>.<usec> <tag> <LEVEL>:<message>"
class Logger {
public:
    enum Level : unsigned { ERROR = 0, WARN = 1, INFO = 2, DEBUG = 3, TRACE = 4 };

    class Engine {
    public:
        virtual ~Engine() = default;
        virtual void write(unsigned level, const char* msg, const char* tag) = 0;
    };

    explicit Logger(const char* tag);

    void log(unsigned level, const char* msg) const
    {
        // Lower numbers are more severe: with a threshold of 2, INFO passes and DEBUG (3) is
        // dropped.
        if (engine_ && static_cast<int>(level) <= threshold_)
            engine_->write(level, msg, tag_);
    }

    int threshold() const { return threshold_; }

private:
    int threshold_ = 2;
    Engine* engine_ = nullptr;
    // Only the pointer is kept, so the text must outlive the logger.
    const char* tag_;
};

#endif
