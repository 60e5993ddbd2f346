/*
 * Runs FileStore against real files in a scratch directory and checks the exact bytes, file modes,
 * accepted input forms and error messages. The fixture wipes the directory around each test; its
 * helpers write and read raw files without going through the store, so a loader is tested on
 * hand-made content and a writer on what really reached the disk. Each test builds its own store
 * on the same path, which leaves the disk as the only state carried from one call to the next.
 * Missing files count as a normal, empty result, while malformed ones must give an error.
 */
#include "parcelbay/internal/binding/store.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace parcelbay::binding {
namespace {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel test processes apart. Tests within one process share the
        // path, so whatever an aborted run left there must go first.
        root_ = ::testing::TempDir() + "binding-store-" + std::to_string(::getpid());
        fs::remove_all(root_);
        // Only the path is set here. The directory is not created, so a test that saves first also
        // proves that the store makes it.
        dir_ = root_ + "/identity";
    }
    void TearDown() override { fs::remove_all(root_); }
    void put(const std::string& name, const std::string& data) {
        fs::create_directories(dir_);
        std::ofstream(dir_ + "/" + name, std::ios::binary) << data;
    }
    // A missing file reads as an empty string, so compare with the expected content rather than
    // testing for emptiness.
    std::string get(const std::string& name) {
        std::ifstream f(dir_ + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    mode_t modeOf(const std::string& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        // The mask drops the file type bits but keeps setuid, setgid and sticky, so a stray
        // special bit would fail the comparison. If stat fails, the zeroed struct gives mode 0.
        return st.st_mode & 07777;
    }
    std::string root_, dir_;
};

// Values are picked to show what the encoder changes: characters that get escaped, a fraction
// ending in zero, a time with an offset, and a version other than the one that is written.
Record sample() {
    Record r;
    r.Version = 7;
    r.OwnerUID = "u<1>&";
    r.ProfileID = "p1";
    r.TailscaleUserID = 42;
    r.ControlURL = "https://controlplane.tailscale.com";
    r.LoginName = "a@b";
    r.DisplayName = "A \xe2\x80\xa8 B";
    r.TailnetName = "t";
    r.CreatedAt = *base::timefmt::parseRFC3339("2026-12-15T10:00:00.120Z");
    r.UpdatedAt = *base::timefmt::parseRFC3339("2026-12-15T11:00:00+01:00");
    return r;
}

TEST_F(StoreTest, BindingRoundTripInTheExactFormat) {
    FileStore s(dir_);
    // With no umask the modes checked below are those the store asks for. Under a mask of 077, a
    // file created with 0666 would also show 0600 and the check would prove nothing.
    auto old = ::umask(0);
    ASSERT_TRUE(s.SaveBinding(sample()));
    ::umask(old);
    // Version 7 is saved as 1, the fraction .120 shrinks to .12, and 11:00 at +01:00 becomes 10:00
    // in UTC.
    EXPECT_EQ(
        get("binding.json"),
        "{\"version\":1,\"ownerUID\":\"u\\u003c1\\u003e\\u0026\",\"profileID\":\"p1\","
        "\"tailscaleUserID\":42,\"controlURL\":\"https://controlplane.tailscale.com\","
        "\"loginName\":\"a@b\",\"displayName\":\"A \\u2028 B\",\"tailnetName\":\"t\","
        "\"createdAt\":\"2026-12-15T10:00:00.12Z\",\"updatedAt\":\"2026-12-15T10:00:00Z\"}\n");
    EXPECT_EQ(modeOf(dir_), 0700u);
    EXPECT_EQ(modeOf(s.bindingPath()), 0600u);
    auto r = s.LoadBinding();
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->OwnerUID, "u<1>&");
    EXPECT_EQ((*r)->CreatedAt, sample().CreatedAt);
    tailscale::Identity id;
    id.ProfileID = "p1";
    id.UserID = 42;
    id.ControlURL = "https://controlplane.tailscale.com";
    EXPECT_TRUE((*r)->Matches(id));
    // One differing field is enough to break the match, even with the profile and control server
    // unchanged.
    id.UserID = 43;
    EXPECT_FALSE((*r)->Matches(id));
    // Nothing but the file itself is left in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 1);
}

TEST_F(StoreTest, BindingDecodeAndValidity) {
    // The closing brace is left off so that a case can append further members before ending the
    // object.
    const std::string valid =
        R"({"version":1,"ownerUID":"u","profileID":"p","tailscaleUserID":5,"controlURL":"c")";
    struct Case {
        std::string content;
        const char* error;  // nullptr: accepted
    };
    // Unknown members, a null time and keys in another letter case are accepted. Well-formed JSON
    // with version 2, user 0 or an empty control URL fails the validity check, while a wrong type,
    // a bad time, trailing text or a non-object already fails decoding.
    const Case cases[] = {
        {valid + "}", nullptr},
        {valid + R"(,"other":[1],"createdAt":null})", nullptr},
        {R"({"VERSION":1,"OwnerUid":"u","profileID":"p","tailscaleUserID":5,"controlURL":"c"})",
         nullptr},
        {R"({"version":2,"ownerUID":"u","profileID":"p","tailscaleUserID":5,"controlURL":"c"})",
         "gateway binding is invalid"},
        {R"({"version":1,"ownerUID":"u","profileID":"p","tailscaleUserID":0,"controlURL":"c"})",
         "gateway binding is invalid"},
        {R"({"version":1,"ownerUID":"u","profileID":"p","tailscaleUserID":5,"controlURL":""})",
         "gateway binding is invalid"},
        {R"({"version":"1","ownerUID":"u","profileID":"p","tailscaleUserID":5,"controlURL":"c"})",
         "decode gateway binding: "},
        {valid + R"(,"createdAt":"yesterday"})", "decode gateway binding: "},
        {valid + "} x", "decode gateway binding: "},
        {"[]", "decode gateway binding: "},
    };
    FileStore s(dir_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        put("binding.json", c.content);
        auto r = s.LoadBinding();
        if (c.error == nullptr) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_TRUE(r->has_value());
        } else {
            ASSERT_FALSE(r);
            // Searching backwards from position 0 can only match at the start, so this is a prefix
            // test. Decode errors carry further detail after the prefix.
            EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
        }
    }
    // Without "createdAt" the record keeps the zero time, written with year 1.
    put("binding.json", valid + "}");
    auto r = s.LoadBinding();
    ASSERT_TRUE(r && r->has_value());
    ASSERT_TRUE(s.SaveBinding(**r));
    EXPECT_NE(get("binding.json").find("\"createdAt\":\"0001-01-01T00:00:00Z\""),
              std::string::npos);
    // With the file gone, loading succeeds and holds no record; callers must tell that apart from
    // an error.
    fs::remove(s.bindingPath());
    auto none = s.LoadBinding();
    EXPECT_TRUE(none && !none->has_value());
}

TEST_F(StoreTest, PendingOwnerForms) {
    struct Case {
        std::string content;
        const char* uid;  // nullptr: an error
        const char* profile;
        const char* error;
    };
    // The first line is the UID and is kept as it stands, including spaces and a carriage return,
    // whereas the profile on the second line is trimmed. A third line or blank content is invalid,
    // and the size limit lies between 4096 and 4097 bytes.
    const Case cases[] = {
        {"u1", "u1", "", nullptr},
        {"u1\n", "u1", "", nullptr},
        {"u1\n\n", "u1", "", nullptr},
        {"u1\n p1 \n", "u1", "p1", nullptr},
        {"u1\r\n", "u1\r", "", nullptr},
        {" u1 \n", " u1 ", "", nullptr},
        {"a\nb\nc\n", nullptr, nullptr, "pending owner record is invalid"},
        {" \t\n", nullptr, nullptr, "pending owner record is invalid"},
        {"", nullptr, nullptr, "pending owner record is invalid"},
        {std::string(4096, 'u'), std::string(4096, 'u').c_str(), "", nullptr},
        {std::string(4097, 'u'), nullptr, nullptr, "pending owner record is too large"},
    };
    FileStore s(dir_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.substr(0, 20));
        put("pending-owner", c.content);
        auto p = s.LoadPending();
        if (c.error != nullptr) {
            ASSERT_FALSE(p);
            EXPECT_EQ(p.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(p) << p.error().message();
        ASSERT_TRUE(p->has_value());
        if (c.content.size() < 100) {
            EXPECT_EQ((*p)->UID, c.uid);
        }
        EXPECT_EQ((*p)->ProfileID, c.profile);
    }
}

TEST_F(StoreTest, PendingOwnerWritesAndClears) {
    FileStore s(dir_);
    EXPECT_TRUE(s.ClearPending());  // nothing there yet
    ASSERT_TRUE(s.SavePending({"u1", ""}));
    EXPECT_EQ(get("pending-owner"), "u1\n");
    EXPECT_EQ(modeOf(s.pendingPath()), 0600u);
    ASSERT_TRUE(s.SavePending({"u1", "p1"}));
    EXPECT_EQ(get("pending-owner"), "u1\np1\n");
    // The format is split by lines, so a line break inside a field would move the boundary between
    // UID and profile. Saving is stricter than loading here: a carriage return is refused on
    // write, yet accepted in a UID that is read.
    for (PendingOwner bad :
         {PendingOwner{"", "p"}, PendingOwner{"u\n", ""}, PendingOwner{"u", "p\r"}}) {
        auto st = s.SavePending(bad);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), "pending owner record is invalid");
    }
    EXPECT_EQ(get("pending-owner"), "u1\np1\n");  // a refused write changes nothing
    ASSERT_TRUE(s.ClearPending());
    EXPECT_FALSE(fs::exists(s.pendingPath()));
    auto none = s.LoadPending();
    EXPECT_TRUE(none && !none->has_value());
}

}  // namespace
}  // namespace parcelbay::binding
