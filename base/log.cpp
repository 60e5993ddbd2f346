#include "base/log.hpp"

#include "base/json.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace base::log {

namespace {

void appendRfc3339Millis(std::string& out) {
    auto now = std::chrono::system_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    // The date, time and zone change once a second: keep them between records.
    static thread_local std::time_t cachedAt = -1;
    static thread_local std::string date, zone;
    if (secs != cachedAt) {
        cachedAt = secs;
        std::tm tm{};
        localtime_r(&secs, &tm);
        char buf[64];
        date.assign(buf, std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm));
        long off = tm.tm_gmtoff;
        if (off == 0) {
            zone = "Z";
        } else {
            char z[48];
            char sign = off < 0 ? '-' : '+';
            off = std::labs(off);
            std::snprintf(z, sizeof z, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
            zone = z;
        }
    }
    int milli = static_cast<int>(ms % 1000);
    out += date;
    out += '.';
    out += static_cast<char>('0' + milli / 100);
    out += static_cast<char>('0' + milli / 10 % 10);
    out += static_cast<char>('0' + milli % 10);
    out += zone;
}

// formatTo appends a record to line; time is null for the current time, which
// is written without the escaping that it never needs.
void formatTo(std::string& line, const std::string_view* time, std::string_view level,
              std::string_view msg, std::initializer_list<Field> fields) {
    line += "{\"time\":";
    if (time) {
        json::appendString(line, *time);
    } else {
        line += '"';
        appendRfc3339Millis(line);
        line += '"';
    }
    line += ",\"level\":";
    json::appendString(line, level);
    line += ",\"msg\":";
    json::appendString(line, msg);
    for (const auto& [key, value] : fields) {
        line += ',';
        json::appendString(line, key);
        line += ':';
        value.appendTo(line);
    }
    line += '}';
}

}  // namespace

std::string rfc3339Millis() {
    std::string out;
    appendRfc3339Millis(out);
    return out;
}

std::string JsonLogger::format(std::string_view time, std::string_view level, std::string_view msg,
                               std::initializer_list<Field> fields) {
    std::string line;
    formatTo(line, &time, level, msg, fields);
    return line;
}

namespace {

// How many bytes of records may wait for the writer before loggers wait too:
// enough for a second or more of a busy access log, as a write to a log file
// can stall that long while the kernel writes back dirty pages.
constexpr std::size_t kMaxWaiting = 16 << 20;
// A batch buffer grown past this is given back once written.
constexpr std::size_t kKeptBuffer = 256 << 10;
// How long the writer lets records collect before it writes them.
constexpr std::chrono::milliseconds kCollect(5);
// The writer thread's niceness (see writeLoop).
constexpr int kWriterNice = 10;

void writeFully(std::FILE* out, std::string_view rest) {
    while (!rest.empty()) {
        ssize_t n = ::write(fileno(out), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // nowhere to log to: keep serving
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

JsonLogger::~JsonLogger() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    wake_.notify_one();
    if (writer_.joinable()) {
        writer_.join();
    }
}

void JsonLogger::write(std::string_view level, std::string_view msg,
                       std::initializer_list<Field> fields) {
    // One buffer per thread, kept between records: a record costs no allocation.
    static thread_local std::string line;
    line.clear();
    formatTo(line, nullptr, level, msg, fields);
    line += '\n';
    {
        std::unique_lock lock(mu_);
        if (waiting_.size() >= kMaxWaiting) {
            waitWritten(lock, queued_);
        }
        // Whole records only, so lines from different requests never interleave.
        waiting_ += line;
        std::uint64_t mine = ++queued_;
        if (!writer_.joinable()) {
            writer_ = std::thread([this] { writeLoop(); });
        } else if (writerIdle_) {
            wake_.notify_one();
        }
        if (level == "ERROR") {
            waitWritten(lock, mine);
        }
    }
    if (line.capacity() > 64 * 1024) {
        std::string().swap(line);  // a rare huge record does not stay resident
    }
}

void JsonLogger::flush() {
    std::unique_lock lock(mu_);
    waitWritten(lock, queued_);
}

void JsonLogger::waitWritten(std::unique_lock<std::mutex>& lock, std::uint64_t upTo) {
    ++hurry_;
    wake_.notify_one();
    written_.wait(lock, [&] { return done_ >= upTo; });
    --hurry_;
}

void JsonLogger::writeLoop() {
    // Serving comes first: a writer waking up must not take the core from
    // the thread that answers requests (the records can wait a moment).
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kWriterNice);
    std::string batch;
    std::unique_lock lock(mu_);
    for (;;) {
        writerIdle_ = true;
        wake_.wait(lock, [&] { return !waiting_.empty() || stop_; });
        writerIdle_ = false;
        // Let records collect for a moment: under load one write then carries
        // hundreds, and the loggers signal the writer once per batch.
        wake_.wait_for(lock, kCollect, [&] { return stop_ || hurry_ > 0; });
        if (waiting_.empty()) {
            return;  // stopping, and everything is written
        }
        batch.swap(waiting_);
        std::uint64_t upTo = queued_;
        lock.unlock();
        // What stdio may hold for this stream goes first.
        std::fflush(out_);
        writeFully(out_, batch);
        batch.clear();
        if (batch.capacity() > kKeptBuffer) {
            std::string().swap(batch);
        }
        lock.lock();
        done_ = upTo;
        if (hurry_ > 0) {
            written_.notify_all();
        }
    }
}

void Value::appendTo(std::string& out) const {
    switch (kind_) {
        case Kind::text:
            json::appendString(out, text_);
            break;
        case Kind::number:
            out += std::to_string(number_);
            break;
        case Kind::boolean:
            out += number_ ? "true" : "false";
            break;
    }
}

void JsonLogger::info(std::string_view msg, std::initializer_list<Field> fields) {
    write("INFO", msg, fields);
}

void JsonLogger::error(std::string_view msg, std::initializer_list<Field> fields) {
    write("ERROR", msg, fields);
}

void TextLogger::print(std::string_view text) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line(buf, n);
    line += text;
    if (line.empty() || line.back() != '\n') {
        line += '\n';
    }
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
}

void TextLogger::fatal(std::string_view line) {
    print(line);
    std::exit(1);
}

}  // namespace base::log
