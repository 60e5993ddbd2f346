// The two log formats: JSON lines on standard output (node manager) and plain
// lines on standard error prefixed with the local date and time (the others).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace base::log {

// Value is a field's value: a text, a whole number or a boolean. It only refers
// to the text, so building a record allocates nothing.
class Value {
public:
    Value(std::string_view s) : kind_(Kind::text), text_(s) {}
    Value(const std::string& s) : kind_(Kind::text), text_(s) {}
    Value(const char* s) : kind_(Kind::text), text_(s) {}
    Value(bool b) : kind_(Kind::boolean), number_(b) {}
    template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value(T n)
        : kind_(Kind::number), number_(static_cast<std::int64_t>(n)) {}

    // maxSize is the most that writeTo writes; writeTo writes the value's
    // JSON at out and returns the end of it.
    std::size_t maxSize() const;
    char* writeTo(char* out) const;

private:
    enum class Kind { text, number, boolean };
    Kind kind_;
    std::string_view text_;
    std::int64_t number_ = 0;
};

// Name is a record's message or a field's name: a literal, which the
// compiler checks needs no JSON escape, so that a record copies it as it is
// instead of looking at each character of it again every time.
class Name {
public:
    template <std::size_t N>
    consteval Name(const char (&s)[N]) : text_(s, N - 1) {
        for (char c : text_) {
            auto u = static_cast<unsigned char>(c);
            if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' ||
                c == '&') {
                throw "a log name is written unescaped";  // stops the compilation
            }
        }
    }
    std::string_view text() const { return text_; }

private:
    std::string_view text_;
};

struct Field {
    Name key;
    Value value;
};

// JsonLogger writes {"time":...,"level":...,"msg":...,fields...} one object per line.
//
// Records are written by a thread of the logger's own, which writes whatever
// has collected in one system call: a write that stalls (the kernel throttling
// a writer of dirty pages, a slow disk or a full pipe) delays the log, not the
// request that logged. Nothing is dropped: when 16 MiB wait, loggers wait too.
// An error record returns only once it is written, as do flush and the
// destructor for everything before them; other records wait a few
// milliseconds while the output keeps up.
class JsonLogger {
public:
    explicit JsonLogger(std::FILE* out = stdout) : out_(out) {}
    ~JsonLogger();
    JsonLogger(const JsonLogger&) = delete;
    JsonLogger& operator=(const JsonLogger&) = delete;

    void info(Name msg, std::initializer_list<Field> fields = {});
    void error(Name msg, std::initializer_list<Field> fields = {});
    // flush returns once every record logged before it is written.
    void flush();

    // Exposed for tests: the record line that would be written, without its newline.
    static std::string format(std::string_view time, Name level, Name msg,
                              std::initializer_list<Field> fields);

private:
    void write(Name level, Name msg, std::initializer_list<Field> fields);
    void waitWritten(std::unique_lock<std::mutex>& lock, std::uint64_t upTo);
    void writeLoop();

    std::FILE* out_;
    std::mutex mu_;
    std::condition_variable wake_;     // the writer: records are waiting, hurry, or stop
    std::condition_variable written_;  // loggers waiting for their records to be written
    std::string waiting_;              // records not yet taken by the writer
    std::uint64_t queued_ = 0;         // records queued so far
    std::uint64_t done_ = 0;           // records written so far
    int hurry_ = 0;                    // loggers waiting for the writer
    bool writerIdle_ = false;
    bool stop_ = false;
    std::thread writer_;  // started with the first record
};

// TextLogger writes "2006/01/02 15:04:05 message" lines.
class TextLogger {
public:
    explicit TextLogger(std::FILE* out = stderr) : out_(out) {}
    void print(std::string_view line);
    // fatal prints the line and ends the program with exit status 1.
    [[noreturn]] void fatal(std::string_view line);

private:
    std::FILE* out_;
    std::mutex mu_;
};

// rfc3339Millis formats the current local time as 2006-01-02T15:04:05.000-07:00 ("Z" for UTC).
std::string rfc3339Millis();

}  // namespace base::log
