/*
 * Runs the storage code against a real directory tree under the test temp folder and checks what
 * ends up on disk as well as what is returned. The fixture supplies an empty root with a docs
 * folder, and store() builds a Store over it with docs as the documents root and app as the
 * fallback root. From there the tests follow a received file's path: name check, choice of
 * documents or fallback folder, refusal of linked levels, reuse of the write probe, listing, and
 * the sweep of unfinished files.
 */
#include "parcelbay/internal/storage/storage.hpp"

#include "parcelbay/internal/storage/commit.hpp"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace parcelbay::storage {
namespace {

namespace fs = std::filesystem;

class StorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test binaries that run at the same time apart. Tests within one
        // process share the path, so it is wiped before each one as well as after.
        root_ = ::testing::TempDir() + "storage-" + std::to_string(::getpid());
        fs::remove_all(root_);
        fs::create_directories(root_ + "/docs");
    }
    void TearDown() override { fs::remove_all(root_); }
    Store store() { return Store::New(root_ + "/app", root_ + "/docs").value(); }
    // A larger ageSeconds gives an older file. The stream is a temporary that closes at the end of
    // its statement, so its write lands before last_write_time; a stream still open could flush
    // later and reset the time.
    void touch(const std::string& path, int ageSeconds) {
        std::ofstream(path) << "x";
        auto t = fs::file_time_type::clock::now() - std::chrono::seconds(ageSeconds);
        fs::last_write_time(path, t);
    }
    std::string root_;
};

TEST(ValidateFilename, Rules) {
    // The limit is tested at its border: 255 bytes pass, 256 fail. The name with a zero byte needs
    // its explicit length 3, or it would shrink to the valid name "a". Tab and 0x7f are refused,
    // yet U+0085, written as two bytes, is accepted. The last two refused names are not valid
    // UTF-8; 0xc0 0xaf is an overlong form of a slash.
    const std::pair<std::string, bool> cases[] = {
        {"report.pdf", true},
        {".hidden", true},
        {std::string(255, 'a'), true},
        {std::string(256, 'a'), false},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"a\\b", false},
        {std::string("a\0b", 3), false},
        {"a\tb", false},
        {"a\x7f", false},
        {"a\xc2\x85", true},
        {"\xff\xfe", false},
        {"\xc0\xaf", false},
        {"r\xc3\xa9sum\xc3\xa9 (1).txt", true},
    };
    for (const auto& [name, ok] : cases) {
        EXPECT_EQ(static_cast<bool>(ValidateFilename(name)), ok) << name;
    }
}

TEST_F(StorageTest, RootsMustBeAbsolute) {
    EXPECT_FALSE(Store::New("app", "/docs"));
    auto bad = Store::New("/app", "docs");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "Taildrop storage roots must be absolute");
}

TEST_F(StorageTest, DocumentsFolderOrFallbackInbox) {
    auto s = store();
    auto docs = s.ReceiveDir("alice");
    ASSERT_TRUE(docs) << docs.error().message();
    EXPECT_EQ(docs->first.path, root_ + "/docs/alice/Taildrop");
    EXPECT_EQ(docs->second, "documents");
    EXPECT_EQ(std::distance(fs::directory_iterator(docs->first.path), {}), 0);  // the probe is gone
    // The mask drops the file type bits, so the comparison is on permissions alone: the owner has
    // full access, group and others none.
    struct stat st {};
    ::stat(docs->first.path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // None of these can serve as a single folder name under docs, so the documents folder is out
    // of reach. The fallback still has a place for each, the empty uid included.
    for (const char* uid : {"a\\b", "..", "a/b", ""}) {
        SCOPED_TRACE(uid);
        auto fb = s.ReceiveDir(uid);
        ASSERT_TRUE(fb) << fb.error().message();
        EXPECT_EQ(fb->second, "fallback");
        EXPECT_EQ(fb->first.path, s.FallbackDir(uid));
        EXPECT_TRUE(fs::is_directory(fb->first.path + "/.incoming"));
        auto r = s.ResolveFile(uid, "documents", "x.txt");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "application documents are unavailable");
    }
    // The full path is pinned because files already waiting in an inbox are found again only while
    // a uid keeps mapping to the same folder.
    EXPECT_EQ(
        s.FallbackDir(""),
        root_ + "/app/e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855/inbox");
    EXPECT_EQ(s.ResolveFile("alice", "Documents", "../x").error().message(), "invalid file path");
    EXPECT_EQ(s.ResolveFile("alice", "fallback", "../x").error().message(), "invalid filename");
    // No file "x" was made: resolving yields a path and does not require the file to exist.
    EXPECT_EQ(s.ResolveFile("alice", "fallback", "x").value().path(),
              s.FallbackDir("alice") + "/x");
}

// A level of the documents folder (or of the fallback inbox) that is a link
// is not followed: the documents folder is unusable, and nothing is made or
// listed where the link leads.
TEST_F(StorageTest, ALinkedLevelIsNeverFollowed) {
    auto s = store();
    const std::string other = root_ + "/docs/bob";
    // The targets are complete folders of another user, so a followed link would look perfectly
    // usable. Only a refusal to follow can make the checks below pass.
    const struct {
        const char* level;
        std::string link, target;
    } cases[] = {
        {"Taildrop folder", root_ + "/docs/alice/Taildrop", other + "/Taildrop"},
        {"user folder", root_ + "/docs/alice", other},
        {".incoming", root_ + "/docs/alice/Taildrop/.incoming", other + "/Taildrop/.incoming"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        // Each round starts from an empty docs. What the first round leaves, a real alice folder,
        // would make the second round's link creation throw.
        fs::remove_all(root_ + "/docs");
        fs::create_directories(other + "/Taildrop/.incoming");
        touch(other + "/Taildrop/secret.txt", 0);
        fs::create_directories(fs::path(c.link).parent_path());
        fs::create_directory_symlink(c.target, c.link);
        EXPECT_FALSE(s.DocumentsAvailable("alice"));
        auto r = s.ReceiveDir("alice");
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->second, "fallback");
        EXPECT_FALSE(s.ResolveFile("alice", "documents", "secret.txt"));
        std::size_t entries = 0;
        for (auto it = fs::recursive_directory_iterator(other); it != fs::end(it); ++it) {
            ++entries;
        }
        EXPECT_EQ(entries, 3u);  // Taildrop, its .incoming and secret.txt: nothing added
    }
    // The fallback inbox's own levels are held to the same rule.
    fs::create_directories(root_ + "/elsewhere");
    // The rounds above made this inbox as a real folder, which must go before a link can take its
    // name.
    fs::remove_all(s.FallbackDir("alice"));
    fs::create_directory_symlink(root_ + "/elsewhere", s.FallbackDir("alice"));
    EXPECT_FALSE(s.OpenFallback("alice"));
    // The last round's linked .incoming is still there, so documents stay unusable, and with the
    // fallback linked too no folder is left to receive into.
    EXPECT_FALSE(s.ReceiveDir("alice"));
    EXPECT_TRUE(fs::is_empty(root_ + "/elsewhere"));
}

// probeCounter counts the probe files made in a folder from now on.
class probeCounter {
public:
    // Non-blocking mode is what ends the loop in take(): once the queue is empty, read returns -1
    // instead of waiting for another event.
    explicit probeCounter(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE);
    }
    ~probeCounter() { ::close(fd_); }
    int take() {
        alignas(inotify_event) char buf[4096];
        ssize_t n;
        while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
            for (char* p = buf; p < buf + n;) {
                auto* e = reinterpret_cast<inotify_event*>(p);
                // The name is padded with zero bytes up to len, so the view is built from the C
                // string and not from len. The prefix keeps other new entries in the folder out of
                // the count.
                if (e->len > 0 && std::string_view(e->name).starts_with(".taildrop-permission-")) {
                    ++count_;
                }
                p += sizeof(inotify_event) + e->len;
            }
        }
        // The count is reset on return, so each call reports only the probes since the previous
        // one.
        return std::exchange(count_, 0);
    }

private:
    int fd_;
    int count_ = 0;
};

// The probe is a write, and a write wakes a sleeping disk: a burst of uses of
// the documents folder (downloads, deletes, receives) probes it only once.
// Another owner's use, or a write there that failed, makes the next use probe
// again.
TEST_F(StorageTest, ABurstOfUsesProbesTheDocumentsFolderOnce) {
    auto s = store();
    // This first use probes and creates the folder; the watch starts after it, so the 60 uses in
    // the loop are expected to add 0.
    ASSERT_TRUE(s.DocumentsAvailable("alice"));
    probeCounter probes(root_ + "/docs/alice/Taildrop");
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(s.ResolveFile("alice", "documents", "x.txt"));
        EXPECT_EQ(s.ReceiveDir("alice").value().second, "documents");
        EXPECT_TRUE(s.DocumentsAvailable("alice"));
    }
    EXPECT_EQ(probes.take(), 0);
    EXPECT_TRUE(s.DocumentsAvailable("bob"));
    EXPECT_TRUE(s.DocumentsAvailable("alice"));
    EXPECT_TRUE(s.DocumentsAvailable("alice"));
    // Bob's use displaces what was remembered for alice, so her next use probes and the one after
    // does not. Bob's own probe lands in a folder that is not watched, which leaves 1.
    EXPECT_EQ(probes.take(), 1);
    s.DocumentsWriteFailed("alice");
    EXPECT_TRUE(s.DocumentsAvailable("alice"));
    EXPECT_EQ(probes.take(), 1);
    // A folder that was replaced is a new folder.
    fs::rename(root_ + "/docs/alice/Taildrop", root_ + "/docs/alice/Old");
    fs::create_directory(root_ + "/docs/alice/Taildrop");
    // An inotify watch stays with the folder it was set on, now named Old, so the new folder needs
    // a counter of its own.
    probeCounter replaced(root_ + "/docs/alice/Taildrop");
    EXPECT_TRUE(s.DocumentsAvailable("alice"));
    EXPECT_EQ(replaced.take(), 1);
}

TEST_F(StorageTest, ListingOrderFilterAndLimit) {
    std::string dir = root_ + "/list";
    fs::create_directories(dir + "/.incoming");
    fs::create_directories(dir + "/sub");
    for (int i = 0; i < 1001; ++i) {
        touch(dir + "/f" + std::to_string(i), 2000 - i);  // f1000 is the newest
    }
    touch(dir + "/same-b", 5000);
    touch(dir + "/same-a", 5000);
    // Two touch calls read the clock separately; copying the time makes an exact tie.
    fs::last_write_time(dir + "/same-b", fs::last_write_time(dir + "/same-a"));
    touch(dir + "/.partial", 0);
    fs::create_symlink(dir + "/f1", dir + "/link");
    auto l = ListFiles(dir, "fallback");
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_TRUE(l->truncated);
    ASSERT_EQ(l->files.size(), 1000u);
    EXPECT_EQ(l->files.front().Name, "f1000");
    EXPECT_EQ(l->files.front().Source, "fallback");
    // There are 1003 ordinary files. The newest 1000 run from f1000 (1000 seconds old) to f1
    // (1999), which cuts f0 and both 5000-second files. The age-0 .partial would be in front if it
    // were listed.
    EXPECT_EQ(l->files.back().Name, "f1");

    fs::remove_all(dir);
    fs::create_directories(dir);
    touch(dir + "/same-b", 10);
    touch(dir + "/same-a", 10);
    fs::last_write_time(dir + "/same-b", fs::last_write_time(dir + "/same-a"));
    auto two = ListFiles(dir, "documents");
    ASSERT_TRUE(two && two->files.size() == 2u);
    EXPECT_EQ(two->files[0].Name, "same-a");
    EXPECT_FALSE(two->truncated);

    auto missing = ListFiles(root_ + "/nothing", "documents");
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->files.empty());
    // A folder that does not exist counts as empty, but a path that is a regular file is an error.
    EXPECT_FALSE(ListFiles(dir + "/same-a", "documents"));
    auto s = store();
    EXPECT_EQ(s.FallbackStats("nobody"), (std::pair<std::size_t, bool>{0, false}));
}

TEST_F(StorageTest, SweepRemovesOnlyPartialFiles) {
    std::string dir = root_ + "/inbox";
    fs::create_directories(dir);
    Dir opened = openedDir(dir, base::files::openDirNoFollow(dir, "").value());
    // The test never makes .incoming itself, so the two files below can be written only once this
    // call has prepared it.
    ASSERT_TRUE(PrepareInbox(opened));
    std::ofstream(dir + "/.incoming/.taildrop-123.part") << "half";
    std::ofstream(dir + "/.incoming/other") << "kept";
    SweepStaging(opened);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir + "/.incoming")) {
        left.push_back(e.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"other"});
}

}  // namespace
}  // namespace parcelbay::storage
