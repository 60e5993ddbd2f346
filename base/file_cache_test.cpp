#include "base/file_cache.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace base::files {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

class SmallFileCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::path(::testing::TempDir()) /
              ("file-cache-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string write(const std::string& name, const std::string& content) {
        std::string p = (dir / name).string();
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
        return p;
    }
    // keepFile opens and keeps path as a server would after checking it;
    // later clocks make a just-written file count as settled.
    std::shared_ptr<const std::string> keepFile(SmallFileCache& c, const std::string& p,
                                                Clock::duration later = std::chrono::seconds(5)) {
        int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        struct stat st {};
        ::fstat(fd, &st);
        auto kept = c.keep(p, fd, st, Clock::now() + later);
        ::close(fd);
        return kept;
    }

    fs::path dir;
};

TEST_F(SmallFileCacheTest, ServesTheSameFileUntilItChanges) {
    SmallFileCache c;
    auto p = write("app.js", "first");
    ASSERT_TRUE(keepFile(c, p));
    auto hit = c.find(p);
    ASSERT_TRUE(hit);
    EXPECT_EQ(*hit->bytes, "first");

    // Rewritten in place with the same length: the change time moves on.
    struct stat before {};
    ::stat(p.c_str(), &before);
    do {
        write("app.js", "other");
        struct stat after {};
        ::stat(p.c_str(), &after);
        if (after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
            after.st_ctim.tv_nsec != before.st_ctim.tv_nsec) {
            break;
        }
        ::usleep(2000);  // the file system's clock has not ticked yet
    } while (true);
    EXPECT_FALSE(c.find(p));
    EXPECT_EQ(c.size(), 0u);

    // Replaced by a new file, and by a link to a kept file.
    ASSERT_TRUE(keepFile(c, p));
    auto q = write("other.js", "x");
    fs::rename(q, p);
    EXPECT_FALSE(c.find(p));
    auto target = write("target.js", "t");
    ASSERT_TRUE(keepFile(c, target));
    auto link = (dir / "link.js").string();
    fs::create_symlink(target, link);
    EXPECT_FALSE(c.find(link));
    fs::remove(target);
    EXPECT_FALSE(c.find(target));
}

TEST_F(SmallFileCacheTest, KeepsOnlySmallSettledRegularFiles) {
    SmallFileCache c(8, 20);
    EXPECT_FALSE(keepFile(c, write("fresh", "abc"), std::chrono::seconds(0)));  // just written
    EXPECT_FALSE(keepFile(c, write("big", "123456789")));
    EXPECT_TRUE(keepFile(c, write("empty", "")));
    EXPECT_FALSE(c.find(write("never-kept", "abc")));

    // Over the budget the cache starts over rather than grow.
    auto a = write("a", "12345678"), b = write("b", "12345678"), d = write("d", "12345678");
    ASSERT_TRUE(keepFile(c, a));
    ASSERT_TRUE(keepFile(c, b));
    ASSERT_TRUE(keepFile(c, d));
    EXPECT_FALSE(c.find(a));
    EXPECT_TRUE(c.find(d));
}

}  // namespace
}  // namespace base::files
