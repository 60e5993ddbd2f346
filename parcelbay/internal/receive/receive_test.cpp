/*
 * Runs ReceiveOne against a real temporary directory and an in-memory inbox, then checks the
 * stored bytes, names, modes and leftovers. Each test sets the content and faults of the fake
 * inbox, calls the fixture's receive helper, and looks at the result, the directory and the
 * inbox's counters. The helper drives the coroutine on one io_context, which also serves as the
 * blocking executor. Between them the tests cover numbered names, refusals before and during the
 * copy, a failed delete after the commit, writes past the page cache and the timing of the
 * alongside work.
 */
#include "parcelbay/internal/receive/receive.hpp"

#include "base/co_testing.hpp"
#include "base/http_testing.hpp"
#include "parcelbay/internal/storage/storage.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

namespace parcelbay::receive {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;

// A daemon inbox of one file whose stream may end early.
class FakeInbox final : public tailscale::TailnetClient {
public:
    std::string content;
    // Setting this above the content's length imitates a stream that breaks off: "hello" with 12
    // here gives 5 of 12 bytes.
    std::int64_t openedSize = -1;  // the size the daemon reports; -1: the content's
    bool deleteFails = false;
    int deletes = 0;
    std::size_t served = 0;  // bytes the last opened stream has handed out

    // ReceiveOne calls only OpenWaitingFile and DeleteWaitingFile; the other overrides just
    // satisfy the interface.
    net::awaitable<base::Result<tailscale::Identity>> CurrentIdentity(base::ContextPtr) override {
        co_return base::Error::msg("unused");
    }
    net::awaitable<base::Status> DeleteWaitingFile(base::ContextPtr, std::string) override {
        // Counted before the outcome is chosen, so a failed attempt counts too and a count of 0
        // proves that no delete was tried.
        ++deletes;
        if (deleteFails) {
            co_return base::Error("daemon said no",
                                  std::make_error_code(std::errc::connection_refused));
        }
        co_return base::Status{};
    }
    net::awaitable<base::Result<tailscale::OpenedFile>> OpenWaitingFile(base::ContextPtr,
                                                                        std::string) override {
        tailscale::OpenedFile f;
        // Reset on each open, so the count covers one stream. The body gets a pointer to this
        // member, so the inbox has to outlive the stream.
        served = 0;
        f.body = std::make_unique<base::http::testing::StringBody>(content, &served);
        f.size = openedSize >= 0 ? openedSize : static_cast<std::int64_t>(content.size());
        co_return f;
    }
    net::awaitable<base::Status> PushFile(base::ContextPtr, std::string, std::string, std::int64_t,
                                          base::http::BodyReader*) override {
        co_return base::Status{};
    }
    net::awaitable<base::Result<std::vector<tailscale::FileTarget>>> Targets(
        base::ContextPtr) override {
        co_return std::vector<tailscale::FileTarget>{};
    }
    net::awaitable<base::Result<std::vector<tailscale::WaitingFile>>> WaitingFiles(
        base::ContextPtr, std::chrono::milliseconds) override {
        co_return std::vector<tailscale::WaitingFile>{};
    }
};

class ReceiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep tests that run at the same time out of each other's
        // directories.
        dir = (fs::temp_directory_path() / ("receive-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                  .string();
        // Process ids are reused, so a killed run may have left a directory of this very name.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // A negative listed size makes ReceiveOne skip its comparison with the opened size, which
    // suits tests that are not about sizes.
    ReceiveResult receive(const std::string& name, std::int64_t listed,
                          std::function<net::awaitable<void>()> alongside = {}) {
        auto ctx = base::Context::background(ioc.get_executor());
        return base::testing::runCo(ioc, ReceiveOne(ctx, inbox, ioc.get_executor(), opened(),
                                                    {name, listed}, std::move(alongside)));
    }
    // A file that cannot be opened reads as an empty string, so compare with non-empty content to
    // prove that it exists.
    std::string read(const std::string& name) {
        std::ifstream f(dir + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    std::vector<std::string> entries(const std::string& sub = "") {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(dir + sub)) {
            out.push_back(e.path().filename().string());
        }
        // Directory iteration has no fixed order; sorting makes the lists comparable.
        std::sort(out.begin(), out.end());
        return out;
    }
    // The content "old" differs from what the inboxes deliver, so an overwritten file would show.
    void touch(const std::string& name) { std::ofstream(dir + "/" + name) << "old"; }
    storage::Dir opened() {
        return storage::openedDir(dir, base::files::openDirNoFollow(dir, "").value());
    }

    net::io_context ioc;
    FakeInbox inbox;
    std::string dir;
};

TEST_F(ReceiveTest, StoresDurablyUnderFreeNumberedNames) {
    inbox.content = "new bytes";
    touch("report.pdf");
    auto r = receive("report.pdf", 9);
    ASSERT_TRUE(r.error) << r.error.error().message();
    EXPECT_TRUE(r.stored);
    EXPECT_EQ(r.committedName, "report (1).pdf");
    EXPECT_EQ(read("report.pdf"), "old");
    EXPECT_EQ(read("report (1).pdf"), "new bytes");
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/report (1).pdf").c_str(), &st), 0);
    // The mask drops the file type and keeps the permission and special bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(entries("/.incoming").empty());
    EXPECT_EQ(inbox.deletes, 1);

    // Names without a dot, and dot-names without another dot.
    touch("notes");
    touch(".profile");
    // The inbox still serves "new bytes" for these names; the listed size of -1 saves stating its
    // length again.
    EXPECT_EQ(receive("notes", -1).committedName, "notes (1)");
    // The number goes before the last dot. Here that dot is the first character, so the part
    // before it is empty and the name starts with a space.
    EXPECT_EQ(receive(".profile", -1).committedName, " (1).profile");
    touch("archive.tar.gz");
    EXPECT_EQ(receive("archive.tar.gz", -1).committedName, "archive.tar (1).gz");
}

TEST_F(ReceiveTest, FailuresLeaveNothingAndKeepTheDaemonsCopy) {
    struct Case {
        const char* what;
        std::string content;
        std::int64_t opened, listed;
        std::string name;
        std::string error;
    };
    // The order matters: the first case gets as far as making .incoming, which the bad names,
    // refused before any directory work, rely on in the check of entries() below.
    std::vector<Case> cases = {
        {"size changed", "twelve bytes", 12, 10, "a.txt", "inbox size changed from 10 to 12"},
        {"short stream", "hello", 12, 12, "a.txt", "received 5 of 12 bytes"},
        {"bad name", "x", -1, 1, "a/b", "invalid filename"},
        {"dot dot", "x", -1, 1, "..", "invalid filename"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        inbox.content = c.content;
        inbox.openedSize = c.opened;
        inbox.deletes = 0;
        auto r = receive(c.name, c.listed);
        EXPECT_FALSE(r.stored);
        // A status is true on success. This has to stop the test, because the next line reads the
        // error.
        ASSERT_FALSE(r.error);
        EXPECT_EQ(r.error.error().message(), c.error);
        EXPECT_EQ(inbox.deletes, 0);
        EXPECT_EQ(entries(), std::vector<std::string>{".incoming"});
        EXPECT_TRUE(entries("/.incoming").empty());
    }
}

TEST_F(ReceiveTest, NoFreeNameOrTooLongANumberedName) {
    inbox.content = "x";
    touch("x");
    // Takes each number up to kMaxNameNumber, so together with the plain "x" no candidate is free.
    for (int n = 1; n <= 999; ++n) {
        touch("x (" + std::to_string(n) + ")");
    }
    auto r = receive("x", 1);
    EXPECT_FALSE(r.stored);
    EXPECT_EQ(r.error.error().message(), "unable to choose a non-conflicting Taildrop filename");
    EXPECT_TRUE(entries("/.incoming").empty());

    std::string longName(249, 'n');
    longName += ".txt";  // 253 bytes: " (1)" makes it too long for the file system
    touch(longName);
    // The plain name is taken, so the next candidate has 253 + 4 = 257 bytes, over the usual limit
    // of 255. The link call itself fails, which is a different error from running out of numbers.
    r = receive(longName, 1);
    EXPECT_FALSE(r.stored);
    EXPECT_NE(r.error.error().message().find("link "), std::string::npos) << r.error.error().message();
    EXPECT_TRUE(entries("/.incoming").empty());
}

TEST_F(ReceiveTest, StoredButTheDaemonKeepsItsCopy) {
    inbox.content = "abc";
    inbox.deleteFails = true;
    touch("f.bin");
    auto r = receive("f.bin", 3);
    // Stored and failed at once: the commit stands although the delete did not work.
    EXPECT_TRUE(r.stored);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.error.error().message(),
              "stored as f (1).bin but could not clear the Tailscale inbox: daemon said no");
    // The daemon's failure stays recognisable inside the message.
    EXPECT_TRUE(r.error.error().is(std::make_error_code(std::errc::connection_refused)));
    EXPECT_EQ(read("f (1).bin"), "abc");
}

// cachedPages counts the pages of a file held in the page cache.
std::size_t cachedPages(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size == 0) {
        return 0;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    // Mapping the file does not read it, and mincore reports residency without loading pages, so
    // the measurement leaves the cache as it was. The mapping also survives closing the
    // descriptor.
    void* m = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (m == MAP_FAILED) {
        return 0;
    }
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 4096-byte pages, 3 MiB + 5 bytes needs 769 entries.
    std::vector<unsigned char> resident((size + page - 1) / page);
    ::mincore(m, size, resident.data());
    ::munmap(m, size);
    // Only the lowest bit of each mincore byte is defined.
    return static_cast<std::size_t>(std::count_if(resident.begin(), resident.end(),
                                                  [](unsigned char r) { return (r & 1) != 0; }));
}

// A big file goes to the disk past the page cache, whose fresh pages cost
// more to fill than the rest of the receive; only its unaligned last bytes
// pass through the cache. It arrives whole all the same.
TEST_F(ReceiveTest, ABigFileIsWrittenPastThePageCache) {
    struct statfs fsInfo {};
    ASSERT_EQ(::statfs(dir.c_str(), &fsInfo), 0);
    if (fsInfo.f_type == TMPFS_MAGIC) {
        GTEST_SKIP() << "a file in memory is all page cache";
    }
    std::string content(3 * 1024 * 1024 + 5, '\0');  // several copy buffers and a rest
    for (std::size_t i = 0; i < content.size(); ++i) {
        // The pattern repeats every 251 bytes, which does not line up with pages or blocks, so a
        // shifted or swapped piece changes the content.
        content[i] = static_cast<char>(i * 31 % 251);
    }
    inbox.content = content;
    auto r = receive("big.bin", -1);
    ASSERT_TRUE(r.error) << r.error.error().message();
    // Must come before read(), which would itself fill the cache. 3 MiB ends on a page boundary,
    // so the last 5 bytes touch one page at most.
    EXPECT_LE(cachedPages(dir + "/big.bin"), 1u);
    EXPECT_EQ(read("big.bin"), content);
}

// The receive loop checks the next file's owner beside the final commit: that
// check must never be older than the whole stream (a big file takes hours),
// and nothing runs beside a file that is refused before its first byte.
TEST_F(ReceiveTest, AlongsideWorkStartsOnlyOnceTheWholeStreamHasArrived) {
    std::vector<std::size_t> servedThen;
    auto alongside = [&]() -> net::awaitable<void> {
        servedThen.push_back(inbox.served);
        co_return;
    };
    inbox.content = std::string(3 * 1024 * 1024 + 5, 'x');  // several copy buffers
    EXPECT_TRUE(receive("a.txt", -1, alongside).stored);
    // One entry equal to the full length shows both that the work ran once and that the last byte
    // had been handed out by then.
    EXPECT_EQ(servedThen, std::vector<std::size_t>{inbox.content.size()});

    servedThen.clear();
    // 7 differs from the opened size, so the refusal comes after the open but before the first
    // read; the name below is refused before the open.
    EXPECT_FALSE(receive("b.txt", 7, alongside).stored);  // the listed size differs
    EXPECT_FALSE(receive("../c.txt", -1, alongside).stored);
    EXPECT_TRUE(servedThen.empty());
}

}  // namespace
}  // namespace parcelbay::receive
