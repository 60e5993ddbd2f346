#include "base/log.hpp"

#include "base/json.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <ctime>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace base::log {

namespace {

// The longest a formatted time can be: 2006-01-02T15:04:05.000-07:00, with
// room for a year past 9999.
constexpr std::size_t kMaxTime = 40;

// writeRfc3339Millis writes the current time at out (kMaxTime bytes of room)
// and returns the end of it.
char* writeRfc3339Millis(char* out) {
    auto now = std::chrono::system_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    // The date, time and zone change once a second: keep them between records.
    struct Second {
        std::time_t at = -1;
        char date[24];
        std::size_t dateSize = 0;
        char zone[8];
        std::size_t zoneSize = 0;
    };
    static thread_local Second cached;
    if (secs != cached.at) {
        cached.at = secs;
        std::tm tm{};
        localtime_r(&secs, &tm);
        cached.dateSize = std::strftime(cached.date, sizeof cached.date, "%Y-%m-%dT%H:%M:%S", &tm);
        long off = tm.tm_gmtoff;
        if (off == 0) {
            cached.zone[0] = 'Z';
            cached.zoneSize = 1;
        } else {
            char z[48];
            char sign = off < 0 ? '-' : '+';
            off = std::labs(off);
            int n = std::snprintf(z, sizeof z, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
            cached.zoneSize = std::min(static_cast<std::size_t>(n), sizeof cached.zone);
            std::memcpy(cached.zone, z, cached.zoneSize);
        }
    }
    int milli = static_cast<int>(ms % 1000);
    std::memcpy(out, cached.date, cached.dateSize);
    out += cached.dateSize;
    out[0] = '.';
    out[1] = static_cast<char>('0' + milli / 100);
    out[2] = static_cast<char>('0' + milli / 10 % 10);
    out[3] = static_cast<char>('0' + milli % 10);
    out += 4;
    std::memcpy(out, cached.zone, cached.zoneSize);
    return out + cached.zoneSize;
}

constexpr std::string_view kTimeKey = "{\"time\":";
constexpr std::string_view kLevelKey = ",\"level\":";
constexpr std::string_view kMsgKey = ",\"msg\":";

char* put(char* d, std::string_view s) {
    std::memcpy(d, s.data(), s.size());
    return d + s.size();
}

// recordBound is the most a record of these fields can take (without its
// newline), given time's size or kMaxTime for the current time.
std::size_t recordBound(std::size_t time, Name level, Name msg,
                        std::initializer_list<Field> fields) {
    std::size_t n = kTimeKey.size() + json::maxStringSize(time) + kLevelKey.size() +
                    level.text().size() + 2 + kMsgKey.size() + msg.text().size() + 2 + 1;
    for (const auto& f : fields) {
        n += 4 + f.key.text().size() + f.value.maxSize();
    }
    return n;
}

// writeRecord writes a record at out, which has the room recordBound gives;
// time is null for the current time, which is written without the escaping
// that it never needs. It returns the end of the record.
char* writeRecord(char* d, const std::string_view* time, Name level, Name msg,
                  std::initializer_list<Field> fields) {
    d = put(d, kTimeKey);
    if (time) {
        d = json::writeString(d, *time);
    } else {
        *d++ = '"';
        d = writeRfc3339Millis(d);
        *d++ = '"';
    }
    d = put(d, kLevelKey);
    d = json::writePlainString(d, level.text());
    d = put(d, kMsgKey);
    d = json::writePlainString(d, msg.text());
    for (const auto& f : fields) {
        *d++ = ',';
        d = json::writePlainString(d, f.key.text());
        *d++ = ':';
        d = f.value.writeTo(d);
    }
    *d++ = '}';
    return d;
}

}  // namespace

std::string rfc3339Millis() {
    char buf[kMaxTime];
    return std::string(buf, writeRfc3339Millis(buf));
}

std::string JsonLogger::format(std::string_view time, Name level, Name msg,
                               std::initializer_list<Field> fields) {
    std::string line(recordBound(time.size(), level, msg, fields), '\0');
    line.resize(static_cast<std::size_t>(writeRecord(line.data(), &time, level, msg, fields) -
                                         line.data()));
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

void JsonLogger::write(Name level, Name msg, std::initializer_list<Field> fields) {
    // One buffer per thread, kept between records at the largest size any
    // took: a record costs no allocation, and its room is not cleared first.
    static thread_local std::string line;
    std::size_t bound = recordBound(kMaxTime, level, msg, fields) + 1;
    if (line.size() < bound) {
        line.resize(bound);
    }
    char* end = writeRecord(line.data(), nullptr, level, msg, fields);
    *end++ = '\n';
    std::string_view record(line.data(), static_cast<std::size_t>(end - line.data()));
    {
        std::unique_lock lock(mu_);
        if (waiting_.size() >= kMaxWaiting) {
            waitWritten(lock, queued_);
        }
        // Whole records only, so lines from different requests never interleave.
        waiting_ += record;
        std::uint64_t mine = ++queued_;
        if (!writer_.joinable()) {
            writer_ = std::thread([this] { writeLoop(); });
        } else if (writerIdle_) {
            wake_.notify_one();
        }
        if (level.text() == "ERROR") {
            waitWritten(lock, mine);
        }
    }
    if (line.size() > 64 * 1024) {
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

std::size_t Value::maxSize() const {
    switch (kind_) {
        case Kind::text:
            return json::maxStringSize(text_.size());
        case Kind::number:
            return 20;  // -9223372036854775808
        case Kind::boolean:
            return 5;
    }
    return 0;
}

char* Value::writeTo(char* out) const {
    switch (kind_) {
        case Kind::text:
            return json::writeString(out, text_);
        case Kind::number:
            return std::to_chars(out, out + 20, number_).ptr;
        case Kind::boolean:
            return put(out, number_ ? std::string_view("true") : std::string_view("false"));
    }
    return out;
}

void JsonLogger::info(Name msg, std::initializer_list<Field> fields) {
    write("INFO", msg, fields);
}

void JsonLogger::error(Name msg, std::initializer_list<Field> fields) {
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
