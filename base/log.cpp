#include "base/log.hpp"

#include "base/json.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace base::log {

std::string rfc3339Millis() {
    auto now = std::chrono::system_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out(buf, n);
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms % 1000));
    out += frac;
    long off = tm.tm_gmtoff;
    if (off == 0) {
        out += 'Z';
    } else {
        char zone[48];
        char sign = off < 0 ? '-' : '+';
        off = std::labs(off);
        std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
        out += zone;
    }
    return out;
}

std::string JsonLogger::format(std::string_view time, std::string_view level, std::string_view msg,
                               std::initializer_list<Field> fields) {
    std::string line;
    line.reserve(128);
    line += "{\"time\":";
    json::appendString(line, time);
    line += ",\"level\":";
    json::appendString(line, level);
    line += ",\"msg\":";
    json::appendString(line, msg);
    for (const auto& [key, value] : fields) {
        line += ',';
        json::appendString(line, key);
        line += ':';
        json::append(line, value);
    }
    line += '}';
    return line;
}

void JsonLogger::write(std::string_view level, std::string_view msg,
                       std::initializer_list<Field> fields) {
    std::string line = format(rfc3339Millis(), level, msg, fields);
    line += '\n';
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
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

}  // namespace base::log
