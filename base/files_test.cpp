#include "base/files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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

}  // namespace
}  // namespace base::files
