#include "base/files.hpp"
#include "base/offload.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

namespace base::files {
namespace {

namespace fs = std::filesystem;

class Dir : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = ::testing::TempDir() + "files-test-" + std::to_string(::getpid());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string read(const std::string& p) {
        std::ifstream f(p);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    mode_t modeOf(const std::string& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 07777;
    }
    std::string dir_;
};

TEST_F(Dir, AtomicWriteSetsModeWhateverTheUmaskAndLeavesNoTemporary) {
    auto old = ::umask(0077);
    std::string p = dir_ + "/state.json";
    ASSERT_TRUE(writeFileAtomic(p, "one", {.mode = 0644}));
    ASSERT_TRUE(writeFileAtomic(p, "two", {.mode = 0644, .syncDir = false}));
    ::umask(old);
    EXPECT_EQ(read(p), "two");
    EXPECT_EQ(modeOf(p), 0644u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 1);
    EXPECT_FALSE(writeFileAtomic(dir_ + "/missing/x", "z"));
}

TEST_F(Dir, MakeDirsCreatesParentsWithTheMode) {
    auto old = ::umask(0022);
    ASSERT_TRUE(makeDirs(dir_ + "/a/b/c", 0700));
    ::umask(old);
    EXPECT_EQ(modeOf(dir_ + "/a"), 0700u);
    EXPECT_EQ(modeOf(dir_ + "/a/b/c"), 0700u);
    EXPECT_TRUE(makeDirs(dir_ + "/a/b/c", 0700));  // already there
    std::ofstream(dir_ + "/file") << "x";
    EXPECT_FALSE(makeDirs(dir_ + "/file/sub", 0700));
}

TEST_F(Dir, LinkUnderFreeNameNeverReplaces) {
    for (const char* taken : {"report.pdf", "report (1).pdf"}) {
        std::ofstream(dir_ + "/" + taken) << "old";
    }
    auto tmp = createTemp(dir_, ".partial-", "", 0600);
    ASSERT_TRUE(tmp);
    ASSERT_TRUE(writeAll(tmp->fd(), "new", 3));
    auto name = linkUnderFreeName(tmp->path(), dir_, "report.pdf", 999);
    ASSERT_TRUE(name);
    EXPECT_EQ(name->value_or(""), "report (2).pdf");
    EXPECT_EQ(read(dir_ + "/report.pdf"), "old");
    EXPECT_EQ(read(dir_ + "/report (2).pdf"), "new");
    auto none = linkUnderFreeName(tmp->path(), dir_, "report.pdf", 1);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(numberedName("archive.tar.gz", 3), "archive.tar (3).gz");
    EXPECT_EQ(numberedName("README", 1), "README (1)");
    std::string tmpPath = tmp->path();
    *tmp = TempFile();  // a TempFile that goes away removes its file
    EXPECT_FALSE(fs::exists(tmpPath));
}

TEST_F(Dir, CopyFdCopiesEverything) {
    std::string src = dir_ + "/src";
    std::ofstream(src) << std::string(3 << 20, 'q') << "end";
    int in = ::open(src.c_str(), O_RDONLY);
    auto out = createTemp(dir_, ".copy-", "", 0600);
    ASSERT_TRUE(out);
    auto n = copyFd(in, out->fd());
    ::close(in);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, (3u << 20) + 3);
    EXPECT_EQ(read(out->path()), read(src));
}

// descriptorsOn lists this process's descriptors open on the file at path
// (also once it is removed), leaving out whatever else the process has open.
std::vector<int> descriptorsOn(const std::string& path) {
    std::vector<int> fds;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec).string().starts_with(path)) {
            fds.push_back(std::stoi(e.path().filename().string()));
        }
    }
    return fds;
}

TEST_F(Dir, FlushBehindRunsOneFlushAtATimeOnItsOwnOpenFile) {
    boost::asio::thread_pool pool(1);
    std::promise<void> go;
    boost::asio::post(pool, [f = go.get_future().share()] { f.wait(); });  // hold the pool

    std::string p = fs::canonical(dir_).string() + "/big.part";
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    base::FlushBehind flushing(pool.get_executor(), 4096);
    flushing.written(fd, 4095);     // less than a step
    flushing.written(-1, 1 << 20);  // no file yet
    EXPECT_EQ(descriptorsOn(p), std::vector<int>{fd});
    flushing.written(fd, 4096);
    auto both = descriptorsOn(p);
    ASSERT_EQ(both.size(), 2u);  // the writer's and the flush's own
    // ...on an open file of its own, not the writer's: with a shared one, a
    // write-back error met by the flush would be reported to it alone and the
    // writer's fsync would succeed. A shared open file shares its offset.
    const int flushFd = both[0] == fd ? both[1] : both[0];
    ASSERT_EQ(::lseek(flushFd, 100, SEEK_SET), 100);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
    flushing.written(fd, 1 << 20);  // one is still waiting to run
    EXPECT_EQ(descriptorsOn(p).size(), 2u);

    // The writer may close and remove the file before the flush has run.
    ::close(fd);
    ::unlink(p.c_str());
    go.set_value();
    pool.join();
    EXPECT_TRUE(descriptorsOn(p).empty());
}

// Each level beneath the root is opened without following a link; the root
// itself is configuration and may be one.
TEST_F(Dir, OpenDirNoFollowRefusesALinkAtAnyLevel) {
    fs::create_directories(dir_ + "/real/a/b");
    fs::create_directories(dir_ + "/elsewhere/b");
    fs::create_directory_symlink(dir_ + "/real", dir_ + "/root-link");
    fs::create_directory_symlink(dir_ + "/elsewhere", dir_ + "/real/link-a");
    fs::create_directory_symlink(dir_ + "/elsewhere/b", dir_ + "/real/a/link-b");
    fs::create_symlink(dir_ + "/nowhere", dir_ + "/real/a/dangling");
    std::ofstream(dir_ + "/real/a/file") << "x";
    const struct {
        std::string root, rel;
        int err;  // 0: opened
    } cases[] = {
        {dir_ + "/real", "a/b", 0},
        {dir_ + "/root-link", "a//b/", 0},
        {dir_ + "/real", "", 0},
        {dir_ + "/real", "link-a/b", ELOOP},
        {dir_ + "/real", "a/link-b", ELOOP},
        {dir_ + "/real", "a/dangling", ELOOP},
        {dir_ + "/real", "a/file", ENOTDIR},
        {dir_ + "/real", "a/../a", EINVAL},
        {dir_ + "/real", "missing", ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root + " " + c.rel);
        auto r = openDirNoFollow(c.root, c.rel);
        ASSERT_EQ(static_cast<bool>(r), c.err == 0);
        if (!r) {
            EXPECT_EQ(r.error().code(), std::error_code(c.err, std::generic_category()));
        }
    }
    // Made with the mode whatever the umask; a link in the way is not made over.
    auto old = ::umask(0077);
    auto made = openDirNoFollow(dir_ + "/real", "new/deeper", 0750);
    ::umask(old);
    ASSERT_TRUE(made);
    EXPECT_EQ(modeOf(dir_ + "/real/new/deeper"), 0750u);
    EXPECT_FALSE(openDirNoFollow(dir_ + "/real", "link-a/c", 0700));
    EXPECT_FALSE(fs::exists(dir_ + "/elsewhere/c"));
    auto beneath = openDirNoFollow(made->get(), "");
    ASSERT_TRUE(beneath);
    EXPECT_NE(beneath->get(), made->get());
}

// Direct writes carry a file's content whole whatever the mix of aligned
// runs, unaligned rests and unaligned memory; the file goes back to the page
// cache at the first piece that cannot go straight to the disk, for good.
TEST_F(Dir, DirectWritesKeepTheContentWholeAndFallBackToTheCache) {
    constexpr std::size_t A = kDirectAlign;
    AlignedBuffer buf(4 * A);
    for (std::size_t i = 0; i < buf.size(); ++i) {
        buf.data()[i] = static_cast<char>('a' + i * 7 % 26);
    }
    struct Piece {
        std::size_t at, n;  // a run of buf
    };
    const struct {
        const char* what;
        std::vector<Piece> pieces;
        bool direct;  // still direct after the pieces
    } cases[] = {
        {"aligned runs", {{0, 2 * A}, {A, A}}, true},
        {"an unaligned rest", {{0, 2 * A}, {0, A + 100}, {0, A}}, false},
        {"unaligned memory", {{1, A}, {0, 2 * A}}, false},
        {"less than a block", {{0, 100}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto tmp = createTemp(dir_, ".direct-", "", 0600);
        ASSERT_TRUE(tmp);
        if (!startDirectWrites(tmp->fd())) {
            GTEST_SKIP() << "this file system takes no direct writes";
        }
        bool direct = true;
        std::string want;
        for (const auto& p : c.pieces) {
            ASSERT_TRUE(writeAllDirect(tmp->fd(), buf.data() + p.at, p.n, direct));
            want.append(buf.data() + p.at, p.n);
        }
        EXPECT_EQ(direct, c.direct);
        EXPECT_EQ((::fcntl(tmp->fd(), F_GETFL) & O_DIRECT) != 0, c.direct);
        EXPECT_EQ(read(tmp->path()), want);
    }
    // Where direct writes are refused, nothing changes.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const int flags = ::fcntl(pair[0], F_GETFL);
    EXPECT_FALSE(startDirectWrites(pair[0]));
    EXPECT_EQ(::fcntl(pair[0], F_GETFL), flags);
    ::close(pair[0]);
    ::close(pair[1]);
}

// A temporary file made in an opened directory stays in that directory even
// when its path comes to lead elsewhere, and is committed from there.
TEST_F(Dir, TempFileAtAndLinkUnderFreeNameAtWorkInOpenedDirectories) {
    fs::create_directories(dir_ + "/in");
    fs::create_directories(dir_ + "/elsewhere");
    auto in = openDirNoFollow(dir_ + "/in", "");
    ASSERT_TRUE(in);
    fs::rename(dir_ + "/in", dir_ + "/moved");
    fs::create_directory_symlink(dir_ + "/elsewhere", dir_ + "/in");
    std::ofstream(dir_ + "/moved/report.pdf") << "old";
    auto tmp = createTempAt(in->get(), ".partial-", ".part", 0600);
    ASSERT_TRUE(tmp);
    EXPECT_EQ(modeOf(dir_ + "/moved/" + tmp->name()), 0600u);
    ASSERT_TRUE(writeAll(tmp->fd(), "new", 3));
    ASSERT_TRUE(tmp->close());
    auto name = linkUnderFreeNameAt(tmp->dirFd(), tmp->name(), in->get(), "report.pdf", 9);
    ASSERT_TRUE(name);
    EXPECT_EQ(name->value_or(""), "report (1).pdf");
    EXPECT_EQ(read(dir_ + "/moved/report (1).pdf"), "new");
    auto none = linkUnderFreeNameAt(tmp->dirFd(), tmp->name(), in->get(), "report.pdf", 1);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    std::string tmpName = tmp->name();
    *tmp = TempFileAt();  // it removes its file as it goes
    EXPECT_FALSE(fs::exists(dir_ + "/moved/" + tmpName));
    EXPECT_TRUE(fs::is_empty(dir_ + "/elsewhere"));
}

}  // namespace
}  // namespace base::files
