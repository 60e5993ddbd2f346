#include "base/files.hpp"
#include "base/offload.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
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

}  // namespace
}  // namespace base::files
