/*
 * Runs Store against real files in a temporary directory. The fixture's put and get reach the
 * files directly, so each test can plant exact bytes, call Store, and then compare the bytes left
 * on disk with the state returned. The tests cover defaults and fallback reasons, the generation
 * counter, and the life of an owner reservation; within a test the steps build on files left by
 * earlier ones.
 */
#include "meshwarden/internal/runtime/store.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace meshwarden::runtime {
namespace {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process ID keeps parallel test processes apart, and the removal below clears
        // leftovers of an aborted run under the same ID.
        root_ = fs::temp_directory_path() / ("store-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        // Neither directory is created here, so tests begin with absent paths and Store has to
        // make them.
        store_ = std::make_unique<Store>((root_ / "run").string(), (root_ / "id").string());
    }
    void TearDown() override { fs::remove_all(root_); }
    void put(const std::string& rel, const std::string& text) {
        fs::create_directories((root_ / rel).parent_path());
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the next Store call.
        std::ofstream(root_ / rel) << text;
    }
    std::string get(const std::string& rel) {
        std::ifstream f(root_ / rel);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    fs::path root_;
    std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, ReadingTheRuntimeDirectory) {
    auto s = store_->Read();
    EXPECT_EQ(s.NetworkMode, node::Networking::userspace);
    EXPECT_EQ(s.ActiveNetworkMode, node::Networking::unknown);
    // Userspace requested against an unknown active mode already counts as switching.
    EXPECT_TRUE(s.NetworkModeSwitching);
    EXPECT_EQ(s.NetworkModeFallbackVersion, 0);

    put("run/mode", "kernel  \nignored");
    put("run/active-mode", "userspace\n");
    put("run/mode-fallback-reason", "missing-tun\n");
    s = store_->Read();
    EXPECT_EQ(s.NetworkMode, node::Networking::kernel);
    // Kernel requested, userspace active and a known reason: a settled fallback.
    EXPECT_FALSE(s.NetworkModeSwitching);
    EXPECT_EQ(s.NetworkModeFallback, "missing-tun");

    // The reason must match exactly; this longer one is dropped, so the same pair of modes counts
    // as switching again.
    put("run/mode-fallback-reason", "missing-tun-device\n");
    EXPECT_TRUE(store_->Read().NetworkModeSwitching);
    // Mode names are case-sensitive, so this one falls back to the default.
    put("run/mode", "Kernel\n");
    EXPECT_EQ(store_->Read().NetworkMode, node::Networking::userspace);
}

TEST_F(StoreTest, RequestModeBumpsFallbackGeneration) {
    ::umask(0077 ^ 0777);  // even a permissive umask gives 0600 files
    put("run/mode", "kernel\n");
    put("run/active-mode", "userspace\n");
    put("run/mode-fallback-reason", "missing-tun\n");
    put("run/mode-fallback-generation", "4\n");
    auto [s, st] = store_->RequestMode(node::Networking::userspace);
    ::umask(022);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(get("run/mode"), "userspace\n");
    EXPECT_EQ(get("run/mode-fallback-generation"), "5\n");
    EXPECT_FALSE(fs::exists(root_ / "run/mode-fallback-reason"));
    EXPECT_EQ(s.NetworkModeFallbackVersion, 5);
    EXPECT_EQ(s.NetworkModeFallback, "");
    EXPECT_EQ(fs::status(root_ / "run/mode").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    for (auto& e : fs::directory_iterator(root_ / "run")) {
        // rfind with position 0 yields 0 only when the name starts with the prefix.
        EXPECT_NE(e.path().filename().string().rfind(".tmp-", 0), 0u)
            << "temporary file left behind";
    }
}

TEST_F(StoreTest, GenerationWrapsAndIgnoresGarbage) {
    // 2147483646 plus one reaches the bound and restarts at 1; "abc" parses to 0 and is bumped to
    // 1.
    for (auto [stored, next] : {std::pair{"2147483646", "1\n"}, std::pair{"abc", "1\n"}}) {
        // Planted anew in each round, because a successful RequestMode removes the reason and the
        // counter moves only when one is present.
        put("run/mode-fallback-reason", "missing-net-admin\n");
        put("run/mode-fallback-generation", stored);
        ASSERT_TRUE(store_->RequestMode(node::Networking::kernel).second);
        EXPECT_EQ(get("run/mode-fallback-generation"), next);
    }
    fs::remove(root_ / "run/mode-fallback-generation");
    ASSERT_TRUE(store_->RequestMode(node::Networking::userspace).second);
    EXPECT_FALSE(fs::exists(root_ / "run/mode-fallback-generation"));  // no reason: only mode
    EXPECT_FALSE(store_->RequestMode(node::Networking::unknown).second);
}

TEST_F(StoreTest, OwnerReservation) {
    for (const std::string& bad : {std::string(), std::string(513, 'a'), std::string("a\nb")}) {
        auto st = store_->ReserveOwner(bad);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), "invalid owner uid");
    }
    EXPECT_FALSE(fs::exists(root_ / "id"));  // nothing touched
    // 512 characters is the longest accepted ID; 513 was refused above.
    ASSERT_TRUE(store_->ReserveOwner(std::string(512, 'u')));
    fs::remove(root_ / "id/pending-owner");

    ASSERT_TRUE(store_->ReserveOwner("alice"));
    EXPECT_EQ(get("id/pending-owner"), "alice\n");
    auto other = store_->ReserveOwner("bob");
    ASSERT_FALSE(other);
    EXPECT_TRUE(other.error().is(manager::ownerConflict()));

    // Ownership is decided by the first line alone.
    put("id/pending-owner", "alice\nprofile-7\n");
    ASSERT_TRUE(store_->ReserveOwner("alice"));
    EXPECT_EQ(get("id/pending-owner"), "alice\nprofile-7\n");  // untouched

    ASSERT_TRUE(store_->ClearOwnerReservation("bob"));
    EXPECT_TRUE(fs::exists(root_ / "id/pending-owner"));
    // Only the existence of the binding matters; its content is not read.
    put("id/binding.json", "{}");
    ASSERT_TRUE(store_->ClearOwnerReservation("alice"));
    EXPECT_TRUE(fs::exists(root_ / "id/pending-owner"));  // a binding exists: nothing removed
    fs::remove(root_ / "id/binding.json");
    ASSERT_TRUE(store_->ClearOwnerReservation("alice"));
    EXPECT_FALSE(fs::exists(root_ / "id/pending-owner"));
    EXPECT_EQ(fs::status(root_ / "id").permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
}  // namespace meshwarden::runtime
