// Resolving names against bases, the object's life, and the component rules,
// with a substitute transfer component (no network).
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <efi/efi.h>
#include <vrnrun/transfer.h>

#include "efi_test.h"
#include "loopback_server.h"
#include "redirect/url_parts.h"
#include "redirect/user_info.h"

namespace fs = std::filesystem;
using redirect_test::ScratchDir;

namespace {

/// Exposes the protected flag test.
struct Redirector : CHTTPRedirector {
    using CHTTPRedirector::CHTTPRedirector;
    using CHTTPRedirector::IsFlagSet;
};

/// What the substitute component does and what it was asked.
struct FakeState {
    Vrn::Transfer::HResult create = Vrn::Transfer::kOk;
    Vrn::Transfer::HResult run = Vrn::Transfer::kOk;
    Vrn::Transfer::HResult query = Vrn::Transfer::kOk;
    Vrn::Transfer::HResult transfer = Vrn::Transfer::kOk;
    std::string content = "remote content";
    std::vector<std::string> calls;
    std::string uploaded;
    int objects = 0;
};
FakeState g_fake;

class FakeTransfer final : public Vrn::Transfer::ITransfer {
public:
    Vrn::Transfer::HResult OpenURL(const char* url, std::int32_t, std::int32_t*) override {
        g_fake.calls.push_back(std::string("open ") + url);
        return Vrn::Transfer::kOk;
    }
    Vrn::Transfer::HResult UploadFromFile(const char* path) override {
        g_fake.calls.push_back("upload");
        if (Vrn::Transfer::Failed(g_fake.transfer)) return g_fake.transfer;
        g_fake.uploaded = redirect_test::ReadFile(path);
        return Vrn::Transfer::kOk;
    }
    Vrn::Transfer::HResult DownloadToFile(const char* path) override {
        g_fake.calls.push_back("download");
        if (Vrn::Transfer::Failed(g_fake.transfer)) return g_fake.transfer;
        redirect_test::WriteFile(path, g_fake.content);
        return Vrn::Transfer::kOk;
    }
    const char* GetErrorText() const noexcept override { return "fake failure"; }
};

class FakeComponent final : public Vrn::Transfer::IComponent {
public:
    Vrn::Transfer::HResult Run() override { return g_fake.run; }
    Vrn::Transfer::HResult QueryInterface(const char*, std::unique_ptr<Vrn::Transfer::ITransfer>& out) override {
        if (Vrn::Transfer::Failed(g_fake.query)) return g_fake.query;
        out = std::make_unique<FakeTransfer>();
        return Vrn::Transfer::kOk;
    }
};

Vrn::Transfer::HResult FakeFactory(const char*, std::unique_ptr<Vrn::Transfer::IComponent>& out) {
    ++g_fake.objects;
    if (Vrn::Transfer::Failed(g_fake.create)) return g_fake.create;
    out = std::make_unique<FakeComponent>();
    return Vrn::Transfer::kOk;
}

/// Every test runs with a private $TMPDIR and the substitute component, and
/// checks that no temporary file outlives the objects.
class Redirect : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("TMPDIR");
        m_oldTmp = old != nullptr ? old : "";
        m_hadTmp = old != nullptr;
        ::setenv("TMPDIR", m_tmp.path().c_str(), 1);
        g_fake = FakeState{};
        m_previous = Vrn::Transfer::SetFactory(&FakeFactory);
    }
    void TearDown() override {
        EXPECT_EQ(TempFiles(), 0) << "a temporary file was left behind";
        Vrn::Transfer::SetFactory(m_previous);
        if (m_hadTmp) ::setenv("TMPDIR", m_oldTmp.c_str(), 1);
        else ::unsetenv("TMPDIR");
    }
    int TempFiles() const {
        int n = 0;
        for (const auto& e : fs::directory_iterator(m_tmp.path())) n += e.path().filename().string().starts_with("QL");
        return n;
    }
    const fs::path& TmpDir() const { return m_tmp.path(); }

private:
    ScratchDir m_tmp;
    std::string m_oldTmp;
    bool m_hadTmp = false;
    Vrn::Transfer::Factory m_previous = nullptr;
};

struct LocalCase {
    const char* name;
    const char* base;
    const char* expected;
};

TEST_F(Redirect, LocalNamesResolveWithoutTouchingTheDisk) {
    const LocalCase cases[] = {
        // Absolute names are used as they are, whatever the base.
        {"C:\\data\\a.dat", "", "C:\\data\\a.dat"},
        {"C:\\data\\a.dat", "http://example.invalid/dir/", "C:\\data\\a.dat"},
        {"/home/u/a.dat", "", "/home/u/a.dat"},
        // A drive letter is not a scheme: the base is a local directory.
        {"a.dat", "C:\\work", "C:\\work/a.dat"},
        {"a.dat", "C:\\work\\", "C:\\work\\a.dat"},
        {"a.dat", "/srv/work/", "/srv/work/a.dat"},
        {"a.dat", "/srv/work", "/srv/work/a.dat"},
        {"sub/a.dat", "relative", "relative/sub/a.dat"},
        // Share paths are never parsed.
        {"\\\\server\\share\\a.dat", "C:\\work", "\\\\server\\share\\a.dat"},
        {"\\\\server\\share\\a.dat", "http://example.invalid/", "\\\\server\\share\\a.dat"},
        {"\\\\server\\share\\a.dat", "", "\\\\server\\share\\a.dat"},
        // A base share directory is a directory like any other.
        {"a.dat", "\\\\server\\share", "\\\\server\\share/a.dat"},
        // file: URLs name local files.
        {"file://C:/data/a.dat", "", "C:/data/a.dat"},
        {"file:///srv/a.dat", "", "/srv/a.dat"},
        {"FILE:///srv/a.dat", "/ignored", "/srv/a.dat"},
        {"file:/srv/a.dat", "", "/srv/a.dat"},
        {"file://localhost/etc/x", "", "/etc/x"},
        {"file://LocalHost/etc/x", "", "/etc/x"},
        {"file:///tmp/a%20b.dat", "", "/tmp/a b.dat"},
        {"file:///tmp/caf%c3%A9%zz%", "", "/tmp/caf\xC3\xA9%zz%"},
        {"file:///tmp/a.dat?query#fragment", "", "/tmp/a.dat"},
        // Unknown schemes are not remote.
        {"foo://host/a.dat", "", "foo://host/a.dat"},
        {"x:y", "", "x:y"},
        // Odd inputs.
        {"", "", ""},
        {":", "", ":"},
        // Before its first colon a relative name has no scheme: it is a
        // name in the base directory, not a file in the working directory.
        {":", "/srv", "/srv/:"},
        {"10:30 notes.txt", "/srv", "/srv/10:30 notes.txt"},
        {"10:30 notes.txt", "", "10:30 notes.txt"},
        {"", "/srv/", "/srv/"},
        {"a.dat", "/", "/a.dat"},
        {"a%20b.dat", "/srv", "/srv/a%20b.dat"},
        {"caf\xC3\xA9.dat", "/srv", "/srv/caf\xC3\xA9.dat"},
        {"////", "", "////"},
    };
    for (const LocalCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " | " + c.base);
        Redirector r(c.name, c.base, CHTTPRedirector::eRead | CHTTPRedirector::eWrite);
        EXPECT_STREQ(r.GetFullFileName(), c.expected);
        EXPECT_STREQ(r.GetURL(), "");
        EXPECT_FALSE(r.IsRemote());
        EXPECT_EQ(TempFiles(), 0);
    }
    EXPECT_TRUE(g_fake.calls.empty()) << "a local resource reached the transfer component";
}

TEST_F(Redirect, FileUrlsOfOtherHostsAreRefused) {
    const char* names[] = {"file://server/share/a.dat", "file://alice:s3cret@server/a.dat",
                           "file://alice:s3/cret@server/a.dat", "file:///tmp/a%00b"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        try {
            CHTTPRedirector r(name, "", CHTTPRedirector::eRead);
            ADD_FAILURE() << "resolved to " << r.GetFullFileName();
        } catch (const _com_error& e) {
            EXPECT_EQ(e.Error(), _com_error::kFail);
            const std::string text = e.ErrorMessage();
            EXPECT_EQ(text.find("alice"), std::string::npos) << text;
            EXPECT_EQ(text.find("cret"), std::string::npos) << text;
        }
    }
    EXPECT_TRUE(g_fake.calls.empty());
}

TEST_F(Redirect, RelativeTemporaryDirectoryOutlivesAChangeOfDirectory) {
    const fs::path cwd = fs::current_path();
    fs::create_directory(TmpDir() / "work");
    fs::create_directory(TmpDir() / "work" / "rel");
    fs::current_path(TmpDir() / "work");
    ::setenv("TMPDIR", "rel", 1);
    std::string temp;
    {
        CHTTPRedirector r("http://example.invalid/a.dat", "", CHTTPRedirector::eRead | CHTTPRedirector::eWrite);
        temp = r.GetFullFileName();
        fs::current_path(TmpDir());
    }
    fs::current_path(cwd);
    EXPECT_EQ(fs::path(temp).parent_path(), TmpDir() / "work" / "rel");
    EXPECT_TRUE(fs::is_empty(TmpDir() / "work" / "rel"));
    EXPECT_EQ(g_fake.uploaded, "remote content");
}

TEST_F(Redirect, NullTextsReadAsEmpty) {
    CHTTPRedirector both(nullptr, nullptr, 3);
    EXPECT_STREQ(both.GetFullFileName(), "");
    CHTTPRedirector nameOnly("a.dat", nullptr, 3);
    EXPECT_STREQ(nameOnly.GetFullFileName(), "a.dat");
    CHTTPRedirector baseOnly(nullptr, "/srv", 3);
    EXPECT_STREQ(baseOnly.GetFullFileName(), "/srv/");
}

struct RemoteCase {
    const char* name;
    const char* base;
    std::string url;
};

TEST_F(Redirect, RemoteNamesGetATemporaryFile) {
    const RemoteCase cases[] = {
        {"http://example.invalid/a.dat", "", "http://example.invalid/a.dat"},
        {"http://example.invalid/a.dat", "C:\\work", "http://example.invalid/a.dat"},
        {"https://example.invalid/x?y#z", "", "https://example.invalid/x?y#z"},
        {"ftp://example.invalid/pub/a.dat", "", "ftp://example.invalid/pub/a.dat"},
        {"a.dat", "http://example.invalid/dir/", "http://example.invalid/dir/a.dat"},
        {"a.dat", "http://example.invalid/dir", "http://example.invalid/a.dat"},
        {"../up/a.dat", "http://example.invalid/dir/sub/", "http://example.invalid/dir/up/a.dat"},
        {"a b.dat", "http://example.invalid/dir/", "http://example.invalid/dir/a%20b.dat"},
        // Absolute URLs are encoded as combinations are.
        {"http://example.invalid/a b.dat", "", "http://example.invalid/a%20b.dat"},
        {"http://example.invalid/caf\xC3\xA9 %41", "C:\\work", "http://example.invalid/caf%C3%A9%20%41"},
        {"caf\xC3\xA9.dat", "http://example.invalid/", "http://example.invalid/caf%C3%A9.dat"},
        {"a%2Fb.dat", "http://example.invalid/", "http://example.invalid/a%2Fb.dat"},
        {"", "http://example.invalid/dir/x?q", "http://example.invalid/dir/x?q"},
        // A file: base combines into a URL like any other.
        {"a.dat", "file:///srv/dir/", "file:///srv/dir/a.dat"},
        // A relative name is one path: '#' and a bare '%' are part of it,
        // a colon after a non-scheme is too; '?' starts a query.
        {"report#1.csv", "http://example.invalid/dir/", "http://example.invalid/dir/report%231.csv"},
        {"100%.txt", "http://example.invalid/dir/", "http://example.invalid/dir/100%25.txt"},
        {"50%4.txt", "http://example.invalid/dir/", "http://example.invalid/dir/50%254.txt"},
        {"50%zz.txt", "http://example.invalid/dir/", "http://example.invalid/dir/50%25zz.txt"},
        {"a%4a%4Fb%9z.txt", "http://example.invalid/dir/", "http://example.invalid/dir/a%4a%4Fb%259z.txt"},
        {"a%g1%G1%@1%`1.txt", "http://example.invalid/dir/", "http://example.invalid/dir/a%25g1%25G1%25@1%25`1.txt"},
        {"10:30 notes.txt", "http://example.invalid/dir/", "http://example.invalid/dir/10:30%20notes.txt"},
        {"a?x=1#y", "http://example.invalid/dir/", "http://example.invalid/dir/a?x=1%23y"},
        {"sub/1:2", "http://example.invalid/dir/", "http://example.invalid/dir/sub/1:2"},
        // The secure transfers the transport offers.
        {"ftps://example.invalid/a.dat", "", "ftps://example.invalid/a.dat"},
        {"sftp://example.invalid/a.dat", "", "sftp://example.invalid/a.dat"},
        {"scp://example.invalid/a.dat", "/srv", "scp://example.invalid/a.dat"},
    };
    for (const RemoteCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " | " + c.base);
        std::string temp;
        {
            CHTTPRedirector r(c.name, c.base, 0);
            EXPECT_EQ(r.GetURL(), c.url);
            EXPECT_TRUE(r.IsRemote());
            temp = r.GetFullFileName();
            EXPECT_EQ(fs::path(temp).parent_path(), TmpDir());
            EXPECT_TRUE(fs::path(temp).filename().string().starts_with("QL"));
            EXPECT_EQ(fs::path(temp).extension(), fs::path(c.url.substr(0, c.url.find_first_of("?#"))).extension());
            EXPECT_TRUE(fs::exists(temp));
            EXPECT_EQ(fs::file_size(temp), 0u) << "without eRead nothing is fetched";
        }
        EXPECT_FALSE(fs::exists(temp));
    }
    EXPECT_TRUE(g_fake.calls.empty());
}

TEST_F(Redirect, ShareMarkInAUrlBaseGivesAFilePath) {
    // The combination is a path, not a URL, and is not encoded.
    CHTTPRedirector r("a b.dat", "http://host/x\\\\share\\dir/", 3);
    EXPECT_FALSE(r.IsRemote());
    EXPECT_STREQ(r.GetFullFileName(), "http://host/x\\\\share\\dir/a b.dat");
    CHTTPRedirector f("a.dat", "file:///\\\\server\\share/", 3);
    EXPECT_STREQ(f.GetFullFileName(), "/\\\\server\\share/a.dat");
    EXPECT_TRUE(g_fake.calls.empty());
}

TEST_F(Redirect, MalformedUrlsRaiseWithoutTheirCredentials) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://127.0.0.1:8o80/dav/doc.txt", ""},
        {"https://127.0.0.1:99999/x.txt", "/srv"},
        {"http://exa mple.com/x.txt", ""},
        {"http://alice:pa#ss@example.invalid/x.txt", ""},
        {"ftp://alice:pa/ss@exa mple.com/x.txt", ""},
        {"a.txt", "http://alice:pa#ss@127.0.0.1:8o80/dav/"},
    };
    for (const auto& [name, base] : cases) {
        SCOPED_TRACE(std::string(name) + " | " + base);
        try {
            CHTTPRedirector r(name, base, CHTTPRedirector::eRead);
            ADD_FAILURE() << "resolved to " << r.GetFullFileName();
        } catch (const _com_error& e) {
            const std::string text = e.ErrorMessage();
            EXPECT_EQ(e.Error(), _com_error::kFail);
            EXPECT_TRUE(text.starts_with("invalid URL: ")) << text;
            EXPECT_EQ(text.find("alice"), std::string::npos) << text;
            EXPECT_EQ(text.find("pa#ss"), std::string::npos) << text;
        }
        EXPECT_EQ(TempFiles(), 0);
    }
    EXPECT_TRUE(g_fake.calls.empty());
}

TEST_F(Redirect, TemporaryFileKeepsOnlyAPlainExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://example.invalid/r.csv", ".csv"},
        {"http://example.invalid/a.tar.gz?x=1", ".gz"},
        {"http://example.invalid/d.d/file", ""},
        {"http://example.invalid/.profile", ""},
        {"http://example.invalid/a.", ""},
        {"http://example.invalid/a.c%73v", ""},
        {"http://example.invalid.csv", ""},
        {"http://example.invalid/a.0123456789abcdefg", ""},
        // Letters of both cases, digits, '_' and '-'; the characters just outside each range are not.
        {"http://example.invalid/a.Tx_7-Z", ".Tx_7-Z"},
        {"http://example.invalid/a.x`", ""},
        {"http://example.invalid/a.x{", ""},
        {"http://example.invalid/a.x@", ""},
        {"http://example.invalid/a.x[", ""},
        {"http://example.invalid/a.x:", ""},
        {"http://example.invalid/a.x~", ""},
    };
    for (const auto& [url, extension] : cases) {
        SCOPED_TRACE(url);
        CHTTPRedirector r(url, "", 0);
        const std::string name = fs::path(r.GetFullFileName()).filename().string();
        EXPECT_EQ(name.size(), 8 + std::strlen(extension)) << name;
        EXPECT_TRUE(name.starts_with("QL") && name.ends_with(extension)) << name;
    }
}

TEST_F(Redirect, ReadFetchesOnConstructionAndWriteSendsOnDestruction) {
    std::string temp;
    {
        Redirector r("http://example.invalid/a.dat", "", CHTTPRedirector::eRead | CHTTPRedirector::eWrite);
        EXPECT_TRUE(r.IsFlagSet(CHTTPRedirector::eRead));
        EXPECT_TRUE(r.IsFlagSet(CHTTPRedirector::eWrite));
        temp = r.GetFullFileName();
        EXPECT_EQ(redirect_test::ReadFile(temp), "remote content");
        redirect_test::WriteFile(temp, "edited");
        EXPECT_EQ(g_fake.calls, (std::vector<std::string>{"open http://example.invalid/a.dat", "download"}));
    }
    EXPECT_EQ(g_fake.uploaded, "edited");
    EXPECT_EQ(g_fake.calls.size(), 4u);
    EXPECT_EQ(g_fake.objects, 2) << "each transfer uses a fresh component object";
    EXPECT_FALSE(fs::exists(temp));
}

TEST_F(Redirect, AbortDropsTheUploadButStillDeletesTheFile) {
    std::string temp;
    {
        Redirector r("http://example.invalid/a.dat", "", 3);
        temp = r.GetFullFileName();
        r.Abort();
        EXPECT_FALSE(r.IsFlagSet(CHTTPRedirector::eRead));
        EXPECT_FALSE(r.IsFlagSet(CHTTPRedirector::eWrite));
        EXPECT_STREQ(r.GetFullFileName(), "");
        EXPECT_TRUE(r.IsRemote());
        EXPECT_TRUE(fs::exists(temp));
    }
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(g_fake.calls.size(), 2u) << "open and download only";
}

TEST_F(Redirect, FailedDownloadRaisesAndLeavesNoFile) {
    g_fake.transfer = static_cast<Vrn::Transfer::HResult>(0x80190194u);
    try {
        CHTTPRedirector r("http://example.invalid/a.dat", "", CHTTPRedirector::eRead);
        FAIL() << "construction succeeded";
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), static_cast<std::int32_t>(0x80190194u));
        EXPECT_STREQ(e.ErrorMessage(), "fake failure");
    }
}

TEST_F(Redirect, FailedUploadKeepsTheCopyAndNamesIt) {
    std::string temp;
    bool raised = false;
    try {
        CHTTPRedirector r("http://example.invalid/a.dat", "", CHTTPRedirector::eWrite);
        temp = r.GetFullFileName();
        redirect_test::WriteFile(temp, "the edit");
        g_fake.transfer = Vrn::Transfer::kFail;
    } catch (const _com_error& e) {
        raised = true;
        EXPECT_EQ(e.Error(), _com_error::kFail);
        EXPECT_STREQ(e.ErrorMessage(), ("fake failure; the local copy is kept at " + temp).c_str());
    }
    EXPECT_TRUE(raised);
    EXPECT_EQ(redirect_test::ReadFile(temp), "the edit");
    EXPECT_EQ(g_fake.calls.back(), "upload");
    fs::remove(temp);
}

TEST_F(Redirect, LiveTemporaryFilesCanBeDeletedAtOnce) {
    CHTTPRedirector a("http://example.invalid/a.dat", "", 0);
    CHTTPRedirector b("http://example.invalid/b.csv", "", 0);
    CHTTPRedirector::DeleteTemporaryFiles();
    EXPECT_EQ(TempFiles(), 0);
}

TEST_F(Redirect, UnwindingSkipsTheUpload) {
    struct WriterFailed {};
    EXPECT_THROW(
        {
            CHTTPRedirector r("http://example.invalid/a.dat", "", CHTTPRedirector::eWrite);
            redirect_test::WriteFile(r.GetFullFileName(), "half written");
            throw WriterFailed{};
        },
        WriterFailed);
    EXPECT_TRUE(g_fake.calls.empty());
    EXPECT_EQ(g_fake.uploaded, "");
}

TEST_F(Redirect, AnObjectMadeDuringUnwindingStillUploads) {
    // Only exceptions that began after the object was made count.
    struct Guard {
        ~Guard() {
            CHTTPRedirector r("http://example.invalid/a.dat", "", CHTTPRedirector::eWrite);
            redirect_test::WriteFile(r.GetFullFileName(), "from a destructor");
        }
    };
    struct Failure {};
    EXPECT_THROW(
        {
            Guard g;
            throw Failure{};
        },
        Failure);
    EXPECT_EQ(g_fake.uploaded, "from a destructor");
}

TEST_F(Redirect, MovingHandsOverTheFileOnce) {
    std::string temp;
    {
        CHTTPRedirector a("http://example.invalid/a.dat", "", CHTTPRedirector::eWrite);
        temp = a.GetFullFileName();
        CHTTPRedirector b(std::move(a));
        EXPECT_FALSE(a.IsRemote());
        EXPECT_STREQ(a.GetFullFileName(), "");
        EXPECT_STREQ(b.GetFullFileName(), temp.c_str());
        EXPECT_STREQ(b.GetURL(), "http://example.invalid/a.dat");

        CHTTPRedirector c("http://example.invalid/c.dat", "", CHTTPRedirector::eWrite);
        std::string other = c.GetFullFileName();
        redirect_test::WriteFile(other, "c content");
        c = std::move(b);  // finishes c's own resource first
        EXPECT_FALSE(fs::exists(other));
        EXPECT_EQ(g_fake.uploaded, "c content");
        EXPECT_EQ(g_fake.calls.back(), "upload");
        EXPECT_TRUE(fs::exists(temp));
        redirect_test::WriteFile(temp, "a content");
    }
    EXPECT_EQ(g_fake.uploaded, "a content");
    EXPECT_EQ(g_fake.calls.size(), 4u) << "one upload per resource";
    EXPECT_FALSE(fs::exists(temp));
}

TEST_F(Redirect, ComponentThatCannotBeMadeRaisesItsCode) {
    const Vrn::Transfer::HResult failures[] = {static_cast<Vrn::Transfer::HResult>(0x80040154u), Vrn::Transfer::kFail};
    for (Vrn::Transfer::HResult hr : failures) {
        for (int step = 0; step < 3; ++step) {
            g_fake = FakeState{};
            (step == 0 ? g_fake.create : step == 1 ? g_fake.run : g_fake.query) = hr;
            try {
                CHTTPRedirector r("http://example.invalid/a.dat", "", CHTTPRedirector::eRead);
                ADD_FAILURE() << "no error at step " << step;
            } catch (const _com_error& e) {
                EXPECT_EQ(e.Error(), hr);
                EXPECT_TRUE(g_fake.calls.empty());
            }
        }
    }
}

TEST_F(Redirect, ObjectWithoutTheInterfaceCountsAsAbsent) {
    g_fake.query = Vrn::Transfer::kNoInterface;
    try {
        CHTTPRedirector r("http://example.invalid/a.dat", "", CHTTPRedirector::eRead);
        FAIL();
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), _com_error::kPointer);
        EXPECT_STRNE(e.ErrorMessage(), "");
    }
}

TEST_F(Redirect, OverlongCombinationRaisesInsteadOfTruncating) {
    const std::string base = "http://example.invalid/";
    // 2083 characters fit (with the terminating NUL, 2084); one more does not.
    std::string fits(2083 - base.size(), 'a');
    CHTTPRedirector ok(fits.c_str(), base.c_str(), 0);
    EXPECT_EQ(std::string(ok.GetURL()).size(), 2083u);
    std::string tooLong = fits + "a";
    try {
        CHTTPRedirector r(tooLong.c_str(), base.c_str(), CHTTPRedirector::eRead);
        FAIL();
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), _com_error::kFail);
    }
    // Encoding counts: three characters for each space.
    std::string spaces(700, ' ');
    EXPECT_THROW(CHTTPRedirector(spaces.c_str(), base.c_str(), 0), _com_error);
    EXPECT_TRUE(g_fake.calls.empty());
}

TEST_F(Redirect, LongAndOddInputsResolveOrRaise) {
    const std::string longText(100000, 'x');
    const std::string longUrl = "http://example.invalid/" + longText;
    const std::string escapes = "%%%00%zz%";
    const std::string binary = std::string("a\x01\x7F\xFF\xFE", 5);
    const std::vector<std::pair<std::string, std::string>> inputs = {
        {longText, ""},      {longText, longText},
        {"", longText},      {longUrl, ""},
        {longText, longUrl}, {escapes, "http://h/"},
        {escapes, ""},       {binary, "http://h/"},
        {binary, binary},    {"\\", "\\"},
        {":", ":"},          {"//", "//"},
        {"a", ":"},          {"a", "http:"},
        {"a", "http://"},    {"?#", "http://h"},
        {"..", "http://h"},  {"../../..", "http://h/a"},
    };
    for (const auto& [name, base] : inputs) {
        SCOPED_TRACE(name.substr(0, 40) + " | " + base.substr(0, 40));
        try {
            CHTTPRedirector r(name.c_str(), base.c_str(), 0);
            EXPECT_TRUE(r.IsRemote() || !std::string(r.GetFullFileName()).empty() || (name.empty() && base.empty()));
        } catch (const _com_error& e) {
            EXPECT_EQ(e.Error(), _com_error::kFail);
        }
    }
}

TEST_F(Redirect, UnusableTemporaryDirectoryRaisesBeforeAnyTransfer) {
    const std::string tooLong = TmpDir().string() + "/" + std::string(300, 'd');
    const std::string absent = (TmpDir() / "absent").string();
    for (const std::string& dir : {tooLong, absent}) {
        SCOPED_TRACE(dir.substr(0, 60));
        ::setenv("TMPDIR", dir.c_str(), 1);
        EXPECT_THROW(CHTTPRedirector("http://example.invalid/a.dat", "", CHTTPRedirector::eRead), std::system_error);
        // Local resources need no temporary file.
        EXPECT_NO_THROW(CHTTPRedirector("/srv/a.dat", "", CHTTPRedirector::eRead));
    }
    EXPECT_TRUE(g_fake.calls.empty());
    // An empty TMPDIR means the system's directory.
    ::setenv("TMPDIR", "", 1);
    CHTTPRedirector r("http://example.invalid/a.dat", "", 0);
    EXPECT_EQ(fs::path(r.GetFullFileName()).parent_path(), fs::path("/tmp"));
}

TEST(ComError, KeepsCodeAndText) {
    _com_error withText(static_cast<std::int32_t>(0x80190194u), "server answered 404");
    EXPECT_EQ(withText.Error(), static_cast<std::int32_t>(0x80190194u));
    EXPECT_STREQ(withText.ErrorMessage(), "server answered 404");
    EXPECT_STREQ(withText.what(), "server answered 404");
    _com_error bare(static_cast<std::int32_t>(0x80190194u), "");
    EXPECT_STREQ(bare.ErrorMessage(), "error 0x80190194");
    EXPECT_STREQ(_com_error(_com_error::kPointer, "").ErrorMessage(), "invalid pointer");
}

// RFC 3986 section 5.4.1, base http://a/b/c/d;p?q. "g:h" is left out: a
// name with a colon is absolute and never combined.
TEST(CombineUrl, NormalExamplesOfRfc3986) {
    struct Example {
        const char* reference;
        const char* expected;
    };
    const Example examples[] = {
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
    };
    for (const Example& e : examples) {
        SCOPED_TRACE(e.reference);
        EXPECT_EQ(Efi::detail::CombineUrl("http://a/b/c/d;p?q", e.reference, false), e.expected);
        // A resource's name has no fragment: its '#' is part of the path.
        if (std::strchr(e.reference, '#') != nullptr) continue;
        CHTTPRedirector r(e.reference, "http://a/b/c/d;p?q", 0);
        EXPECT_STREQ(r.GetURL(), e.expected);
    }
}

TEST(CombineUrl, AbnormalExamplesOfRfc3986) {
    EXPECT_EQ(Efi::detail::CombineUrl("http://a/b/c/d;p?q", "../../../g", false), "http://a/g");
    EXPECT_EQ(Efi::detail::CombineUrl("http://a/b/c/d;p?q", "/./g", false), "http://a/g");
    EXPECT_EQ(Efi::detail::CombineUrl("http://a/b/c/d;p?q", "g.", false), "http://a/b/c/g.");
    EXPECT_EQ(Efi::detail::CombineUrl("http://a/b/c/d;p?q", "./g/.", false), "http://a/b/c/g/");
    EXPECT_EQ(Efi::detail::CombineUrl("http://a/b/c/d;p?q", "g/../h", false), "http://a/b/c/h");
    EXPECT_EQ(Efi::detail::CombineUrl("http://a", "g", false), "http://a/g");
}

TEST(UrlParts, StatusAndSchemeNumbers) {
    using namespace Efi::detail;
    CUrlParts fresh;
    EXPECT_EQ(fresh.status, static_cast<std::int32_t>(0x80004005u));
    CUrlParts missing;
    missing.Crack(nullptr);
    EXPECT_EQ(missing.status, static_cast<std::int32_t>(0x80004003u));
    struct Case {
        const char* text;
        bool parsed;
        InternetScheme scheme;
    };
    const Case cases[] = {
        {"http://h/p", true, INTERNET_SCHEME_HTTP},   {"HTTPS://h/p", true, INTERNET_SCHEME_HTTPS},
        {"ftp://h/p", true, INTERNET_SCHEME_FTP},     {"file:///p", true, INTERNET_SCHEME_FILE},
        {"file://C:/p", true, INTERNET_SCHEME_FILE},  {"foo://h/p", true, INTERNET_SCHEME_UNKNOWN},
        {"C:/data", true, INTERNET_SCHEME_UNKNOWN},   {"C:\\data", false, INTERNET_SCHEME_UNKNOWN},
        {"a.dat", false, INTERNET_SCHEME_UNKNOWN},    {"", false, INTERNET_SCHEME_UNKNOWN},
        {"http://h/a b", true, INTERNET_SCHEME_HTTP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CUrlParts p;
        p.Crack(c.text);
        EXPECT_EQ(p.Parsed(), c.parsed);
        EXPECT_EQ(p.Scheme(), c.scheme);
    }
    CUrlParts full;
    full.Crack("http://u:pw@host:8080/dir/a.dat?x=1#frag");
    EXPECT_STREQ(full.host, "host");
    EXPECT_STREQ(full.user, "u");
    EXPECT_STREQ(full.password, "pw");
    EXPECT_STREQ(full.path, "/dir/a.dat");
    EXPECT_STREQ(full.extra, "?x=1#frag");
    EXPECT_EQ(full.components.nPort, 8080);
    std::string longPath = "http://h/" + std::string(5000, 'p');
    CUrlParts cut;
    cut.Crack(longPath.c_str());
    EXPECT_TRUE(cut.Parsed());
    EXPECT_EQ(std::strlen(cut.path), 2047u);
}

TEST(UrlParts, UserInfoIsCutFromAbsoluteUrlsAndNothingElse) {
    const std::pair<const char*, const char*> cases[] = {
        // '@' and ':' in a password, any scheme's case, no path added.
        {"HTTP://alice:p@ss:w@rd@example.com", "HTTP://example.com"},
        {"svn+ssh://alice;auth=x@example.com/repo", "svn+ssh://example.com/repo"},
        {"http://alice:s3cret@[2001:db8::1]:8080/a?b#c", "http://[2001:db8::1]:8080/a?b#c"},
        {"file://alice:s3cret@server/a.dat", "file://server/a.dat"},
        // A password typed with '/', '?' or '#' leaves no host and port before it.
        {"ftp://alice:pa/ss@exa mple.com/x@y.txt", "ftp://exa mple.com/x@y.txt"},
        {"https://alice:pa?ss@example.com:99999", "https://example.com:99999"},
        // An '@' after a host belongs to the path, query or fragment.
        {"http://example.com/?to=alice@example.org", "http://example.com/?to=alice@example.org"},
        {"http://[::1]:8080/users/@me#x@y", "http://[::1]:8080/users/@me#x@y"},
        // No URL: no authority to cut from.
        {"alice:s3cret@example.com:/a.dat", "alice:s3cret@example.com:/a.dat"},
        {"mailto:alice@example.com", "mailto:alice@example.com"},
        {"2http://alice@example.com/", "2http://alice@example.com/"},
        {"ht_tp://alice@example.com/", "ht_tp://alice@example.com/"},
        {"://alice@example.com/", "://alice@example.com/"},
        // Every character a scheme may hold.
        {"x9.a-b+c://alice@example.com/", "x9.a-b+c://example.com/"},
        {"Zz://alice@example.com/", "Zz://example.com/"},
        // The characters just outside each range a scheme's characters come from, first and later.
        {"`x://alice@example.com/", "`x://alice@example.com/"},
        {"{x://alice@example.com/", "{x://alice@example.com/"},
        {"@x://alice@example.com/", "@x://alice@example.com/"},
        {"[x://alice@example.com/", "[x://alice@example.com/"},
        {"x`://alice@example.com/", "x`://alice@example.com/"},
        {"x{://alice@example.com/", "x{://alice@example.com/"},
        {"x@://alice@example.com/", "x@://alice@example.com/"},
        {"x[://alice@example.com/", "x[://alice@example.com/"},
        {"x*://alice@example.com/", "x*://alice@example.com/"},
        {"x,://alice@example.com/", "x,://alice@example.com/"},
        {"x/y://alice@example.com/", "x/y://alice@example.com/"},
        // A password with '/' whose first part reads as no host: an unclosed bracket, a port not of digits.
        {"http://[::1/pa@ss@example.com/x", "http://example.com/x"},
        {"http://alice:80a/b@example.com/", "http://example.com/"},
        {"http://alice:/b@example.com/", "http://example.com/"},
        {"http://[::1]x/b@example.com/", "http://example.com/"},
        // Hosts in brackets, with and without a port, before an '@' of the path.
        {"http://[::1]/a@b", "http://[::1]/a@b"},
        {"http://[::1]:80/a@b", "http://[::1]:80/a@b"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(Efi::detail::WithoutUserInfo(text), shown) << text;
}

}  // namespace
