// Remote resources against a real HTTP server on 127.0.0.1, through the
// built-in transfer component.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <efi/efi.h>
#include <vrnrun/transfer.h>

#include <csignal>
#include <optional>
#include <stdexcept>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "efi_test.h"
#include "lighttpd_server.h"
#include "loopback_server.h"
#include "nginx_server.h"

namespace fs = std::filesystem;
using redirect_test::LighttpdServer;
using redirect_test::LoopbackServer;
using redirect_test::ReadFile;
using redirect_test::ScratchDir;
using redirect_test::WriteFile;

namespace {

/// Sets (or, with null, unsets) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        if (value != nullptr) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (m_old) ::setenv(m_name.c_str(), m_old->c_str(), 1);
        else ::unsetenv(m_name.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

constexpr std::int32_t Status(int code) { return static_cast<std::int32_t>(0x80190000u | static_cast<unsigned>(code)); }

/// One server of each kind for the whole suite; each test gets a private $TMPDIR and
/// checks that no temporary file is left in it.
class Transfer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Loopback traffic must never go through a proxy from the environment.
        ::setenv("no_proxy", "127.0.0.1,localhost,::1", 1);
        ::setenv("NO_PROXY", "127.0.0.1,localhost,::1", 1);
        s_root = new ScratchDir();
        s_server = new LoopbackServer(EFI_REDIRECT_SERVER_SCRIPT, s_root->path());
        s_davRoot = new ScratchDir();
        s_dav = new LighttpdServer(s_davRoot->path());
        s_nginxRoot = new ScratchDir();
        s_nginx = new redirect_test::NginxServer(s_nginxRoot->path());
    }
    static void TearDownTestSuite() {
        delete s_nginx;
        delete s_nginxRoot;
        s_nginx = nullptr;
        s_nginxRoot = nullptr;
        delete s_dav;
        delete s_davRoot;
        s_dav = nullptr;
        s_davRoot = nullptr;
        delete s_server;
        delete s_root;
        s_server = nullptr;
        s_root = nullptr;
    }
    void SetUp() override {
        const char* old = std::getenv("TMPDIR");
        m_hadTmp = old != nullptr;
        if (m_hadTmp) m_oldTmp = old;
        ::setenv("TMPDIR", m_tmp.path().c_str(), 1);
        fs::remove(Root() / "requests.log");
    }
    void TearDown() override {
        EXPECT_EQ(TempFiles(), 0) << "a temporary file was left behind";
        if (m_hadTmp) ::setenv("TMPDIR", m_oldTmp.c_str(), 1);
        else ::unsetenv("TMPDIR");
    }

    static const fs::path& Root() { return s_root->path(); }
    static std::string Url(const std::string& path) { return s_server->Url(path); }
    /// The WebDAV server: its files and its URLs.
    static const fs::path& DavRoot() { return s_davRoot->path(); }
    static std::string DavUrl(const std::string& path) { return s_dav->Url(path); }
    static int s_davPort() { return s_dav->port(); }
    /// nginx with WebDAV: its files, its URLs over HTTP and HTTPS, its CA.
    static const fs::path& NginxRoot() { return s_nginxRoot->path(); }
    static const redirect_test::NginxServer& Nginx() { return *s_nginx; }
    /// A transfer object of the built-in component.
    static std::unique_ptr<Vrn::Transfer::ITransfer> NewTransfer() {
        std::unique_ptr<Vrn::Transfer::IComponent> object;
        std::unique_ptr<Vrn::Transfer::ITransfer> transfer;
        if (Vrn::Transfer::CreateInstance(Vrn::Transfer::kClassId, object) == Vrn::Transfer::kOk) {
            object->QueryInterface(Vrn::Transfer::kInterfaceId, transfer);
        }
        if (!transfer) throw std::runtime_error("no transfer component");
        return transfer;
    }
    const fs::path& TmpDir() const { return m_tmp.path(); }
    /// The request lines the server has seen in this test.
    static std::string Requests() { return ReadFile(Root() / "requests.log"); }
    /// Entries of the private $TMPDIR, of any name.
    int TempFiles() const {
        int n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(m_tmp.path())) ++n;
        return n;
    }

    /// Expects construction with eRead from `url` to raise _com_error with
    /// `hr` (0: any failing code) and to leave no temporary file; returns
    /// the error's text.
    std::string ExpectDownloadFails(const std::string& url, std::int32_t hr) {
        SCOPED_TRACE(url.substr(0, 80));
        std::string text;
        try {
            CHTTPRedirector r(url.c_str(), "", CHTTPRedirector::eRead);
            ADD_FAILURE() << "construction succeeded";
        } catch (const _com_error& e) {
            EXPECT_LT(e.Error(), 0);
            if (hr != 0) {
                EXPECT_EQ(e.Error(), hr);
            }
            text = e.ErrorMessage();
            EXPECT_NE(text, "");
        }
        EXPECT_EQ(TempFiles(), 0);
        return text;
    }

    /// Uploads `content` to `url` (or `name` against `base`) through a
    /// redirector with `flags`, after `edit` ran on the temporary file;
    /// returns the error the destructor raised (code 0 and "" for none). A
    /// failed upload must keep the copy, named in the text, which is then
    /// removed.
    std::pair<std::int32_t, std::string> Upload(const std::string& url, const std::string& content,
                                                const std::string& base = "",
                                                std::uint32_t flags = CHTTPRedirector::eWrite) {
        SCOPED_TRACE(url.substr(0, 80));
        std::string temp;
        try {
            CHTTPRedirector r(url.c_str(), base.c_str(), flags);
            temp = r.GetFullFileName();
            WriteFile(temp, content);
        } catch (const _com_error& e) {
            const std::string text = e.ErrorMessage();
            EXPECT_TRUE(text.ends_with("; the local copy is kept at " + temp)) << text;
            EXPECT_TRUE(ReadFile(temp) == content) << "the copy lost the edit";
            fs::remove(temp);
            EXPECT_EQ(TempFiles(), 0);
            return {e.Error(), text};
        }
        EXPECT_EQ(TempFiles(), 0);
        return {0, ""};
    }

    /// Files of the test itself.
    ScratchDir m_scratch;

private:
    static inline ScratchDir* s_root = nullptr;
    static inline LoopbackServer* s_server = nullptr;
    static inline ScratchDir* s_davRoot = nullptr;
    static inline LighttpdServer* s_dav = nullptr;
    static inline ScratchDir* s_nginxRoot = nullptr;
    static inline redirect_test::NginxServer* s_nginx = nullptr;
    ScratchDir m_tmp;
    std::string m_oldTmp;
    bool m_hadTmp = false;
};

TEST_F(Transfer, DownloadFillsTheTemporaryFileWithExactlyTheServedBytes) {
    for (std::size_t size : {std::size_t{1}, std::size_t{0}, std::size_t{10} << 20}) {
        SCOPED_TRACE(size);
        const std::string content = redirect_test::Pattern(size);
        const std::string name = "file" + std::to_string(size) + ".bin";
        WriteFile(Root() / name, content);
        std::string temp;
        {
            CHTTPRedirector r(name.c_str(), Url("/").c_str(), CHTTPRedirector::eRead);
            EXPECT_STREQ(r.GetURL(), Url("/" + name).c_str());
            temp = r.GetFullFileName();
            EXPECT_TRUE(ReadFile(temp) == content) << "content differs";
            EXPECT_EQ(fs::file_size(temp), size);
        }
        EXPECT_FALSE(fs::exists(temp));
    }
    EXPECT_EQ(Requests(), "GET /file1.bin\nGET /file0.bin\nGET /file10485760.bin\n");
}

TEST_F(Transfer, DownloadFollowsRedirects) {
    WriteFile(Root() / "target.bin", "moved here");
    CHTTPRedirector r(Url("/redirect/target.bin").c_str(), "", CHTTPRedirector::eRead);
    EXPECT_EQ(ReadFile(r.GetFullFileName()), "moved here");
}

TEST_F(Transfer, UploadWithWriteArrivesExactly) {
    const std::string content = redirect_test::Pattern(3 << 20) + std::string("\0tail", 5);
    fs::remove(Root() / "up" / "a.bin");
    {
        CHTTPRedirector r("up/a.bin", Url("/").c_str(), CHTTPRedirector::eWrite);
        EXPECT_EQ(fs::file_size(r.GetFullFileName()), 0u);
        WriteFile(r.GetFullFileName(), content);
    }
    EXPECT_TRUE(ReadFile(Root() / "up" / "a.bin") == content);
    EXPECT_EQ(Requests(), "PUT /up/a.bin\n");
}

TEST_F(Transfer, ReadModifyWriteRoundTrip) {
    WriteFile(Root() / "doc.txt", "version 1");
    fs::last_write_time(Root() / "doc.txt", fs::file_time_type::clock::now() - std::chrono::hours(1));
    {
        CHTTPRedirector r(Url("/doc.txt").c_str(), "C:\\ignored", CHTTPRedirector::eRead | CHTTPRedirector::eWrite);
        EXPECT_EQ(ReadFile(r.GetFullFileName()), "version 1");
        WriteFile(r.GetFullFileName(), "version 2");
    }
    EXPECT_EQ(ReadFile(Root() / "doc.txt"), "version 2");
    // The server ignores locks: the ETag read is checked, then required.
    EXPECT_EQ(Requests(), "GET /doc.txt\nHEAD /doc.txt\nPUT /doc.txt If-Match\n");
}

TEST_F(Transfer, AbortAndMissingWriteSendNothing) {
    WriteFile(Root() / "keep.txt", "original");
    {
        CHTTPRedirector r(Url("/keep.txt").c_str(), "", CHTTPRedirector::eRead | CHTTPRedirector::eWrite);
        WriteFile(r.GetFullFileName(), "discarded");
        r.Abort();
    }
    {
        CHTTPRedirector r(Url("/keep.txt").c_str(), "", CHTTPRedirector::eRead);
        WriteFile(r.GetFullFileName(), "discarded too");
    }
    EXPECT_EQ(ReadFile(Root() / "keep.txt"), "original");
    EXPECT_EQ(Requests(), "GET /keep.txt\nGET /keep.txt\n");
}

TEST_F(Transfer, AnswersOtherThan200RaiseWithTheirStatusAndSaveNothing) {
    ExpectDownloadFails(Url("/missing.bin"), Status(404));
    // Errors, and answers that do not carry the resource: a redirect with
    // no Location, "not modified", a partial body, no content.
    for (int code : {500, 403, 302, 304, 206, 204})
        ExpectDownloadFails(Url("/status/" + std::to_string(code)), Status(code));
}

TEST_F(Transfer, UploadIsStoredOnlyOnA2xxAndFollowsOnly307And308) {
    struct Case {
        std::string url;
        std::int32_t hr;
        const char* target;  // where the server would store it, under DavRoot()
    };
    const Case cases[] = {
        {DavUrl("/dav/plain.bin"), 0, "dav/plain.bin"},
        {DavUrl("/r307/t307.bin"), 0, "dav/t307.bin"},
        {DavUrl("/r308/t308.bin"), 0, "dav/t308.bin"},
        {DavUrl("/r301/t301.bin"), Status(301), "dav/t301.bin"},
        {DavUrl("/r302/t302.bin"), Status(302), "dav/t302.bin"},
        {DavUrl("/r303/t303.bin"), Status(303), "dav/t303.bin"},
        {DavUrl("/absent/t409.bin"), Status(409), "absent/t409.bin"},
        {Url("/status/307"), Status(307), "status/307"},  // a 307 with no Location
    };
    const std::string content = redirect_test::Pattern(1 << 20);
    for (const Case& c : cases) {
        const auto [hr, text] = Upload(c.url, content);
        EXPECT_EQ(hr, c.hr) << text;
        const fs::path stored = (c.url.find(DavUrl("/")) == 0 ? DavRoot() : Root()) / c.target;
        if (c.hr == 0) {
            EXPECT_TRUE(ReadFile(stored) == content) << c.url;
        } else {
            EXPECT_NE(text.find("server answered " + std::to_string(c.hr & 0xFFFF)), std::string::npos) << text;
            EXPECT_FALSE(fs::exists(stored)) << c.url;
        }
    }
}

TEST_F(Transfer, ErrorTextsNameTheUrlWithoutCredentialsAndShortly) {
    const std::string dav = std::to_string(s_davPort());
    const std::string closed = std::to_string(redirect_test::FreePort());
    WriteFile(m_scratch.path() / "up.bin", "payload");
    struct Case {
        std::string url;
        bool upload;
        std::string start;  // how the text begins
    };
    const Case cases[] = {
        {"http://alice:s3cret@127.0.0.1:" + dav + "/missing.bin", false,
         "GET http://127.0.0.1:" + dav + "/missing.bin: server answered 404"},
        {"http://alice:s3cret@127.0.0.1:" + dav + "/absent/x.bin", true,
         "PUT http://127.0.0.1:" + dav +
             "/absent/x.bin: the resource conflicts with what the server holds: a folder on its path is missing, or a "
             "folder has its name (server answered 409)"},
        {"ftp://alice:s3cret@127.0.0.1:" + closed + "/x.bin", false,
         "FTP download ftp://127.0.0.1:" + closed + "/x.bin: "},
        {"ftp://alice:s3cret@127.0.0.1:" + closed + "/x.bin", true,
         "FTP upload ftp://127.0.0.1:" + closed + "/x.bin: "},
        // A URL that does not parse still loses its credentials.
        {"http://alice:s3cret@127.0.0.1:99999/x.bin", false, "GET http://127.0.0.1:99999/x.bin: "},
        {"file:///absent-directory/x.bin", false, "FILE download file:///absent-directory/x.bin: "},
        {"http://127.0.0.1:" + dav + "/" + std::string(100000, 'x'), false, "GET http://127.0.0.1:" + dav + "/xxx"},
        // Schemes in any case, of every character a scheme may hold; none at all.
        {"HTTP://alice:s3cret@127.0.0.1:" + dav + "/missing.bin", false,
         "GET HTTP://127.0.0.1:" + dav + "/missing.bin: server answered 404"},
        {"Ftp://alice:s3cret@127.0.0.1:" + closed + "/x.bin", true,
         "FTP upload Ftp://127.0.0.1:" + closed + "/x.bin: "},
        {"x+y-z.9://alice:s3cret@127.0.0.1/x.bin", false, "X+Y-Z.9 download x+y-z.9://127.0.0.1/x.bin: "},
        {"alice:s3cret@127.0.0.1:" + closed + "/x.bin", false, "download 127.0.0.1:" + closed + "/x.bin: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.substr(0, 80));
        auto transfer = NewTransfer();
        ASSERT_EQ(transfer->OpenURL(c.url.c_str(), 0, nullptr), Vrn::Transfer::kOk);
        const fs::path file = m_scratch.path() / (c.upload ? "up.bin" : "down.bin");
        EXPECT_LT(c.upload ? transfer->UploadFromFile(file.c_str()) : transfer->DownloadToFile(file.c_str()), 0);
        const std::string text = transfer->GetErrorText();
        EXPECT_TRUE(text.starts_with(c.start)) << text.substr(0, 300);
        EXPECT_EQ(text.find("alice"), std::string::npos) << text;
        EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
        EXPECT_LT(text.size(), 400u);
    }
}

TEST_F(Transfer, LimitsComeFromTheEnvironmentAndABadOneIsAnError) {
    // The server sends 2 bytes a second for 16 seconds.
    struct Case {
        const char* variable;
        const char* value;
        std::int32_t hr;
        const char* text;  // part of the error text
    };
    const Case cases[] = {
        {"EFI_TRANSFER_SPEED_FLOOR", "1024/1", static_cast<std::int32_t>(0x80040200u + 28), "/trickle: "},
        {"EFI_TRANSFER_TIMEOUT", "1", static_cast<std::int32_t>(0x80040200u + 28), "/trickle: "},
        {"EFI_TRANSFER_CONNECT_TIMEOUT", "soon", _com_error::kFail,
         "EFI_TRANSFER_CONNECT_TIMEOUT must be a whole number of seconds, not \"soon\""},
        {"EFI_TRANSFER_SPEED_FLOOR", "1024", _com_error::kFail, "EFI_TRANSFER_SPEED_FLOOR must be BYTES/SECONDS"},
        {"EFI_TRANSFER_TIMEOUT", "-1", _com_error::kFail, "EFI_TRANSFER_TIMEOUT must be"},
        // Whole numbers up to 10^9, all of the text; both halves of the floor.
        {"EFI_TRANSFER_CONNECT_TIMEOUT", "1000000001", _com_error::kFail,
         "EFI_TRANSFER_CONNECT_TIMEOUT must be a whole number of seconds, not \"1000000001\""},
        {"EFI_TRANSFER_TIMEOUT", "12345678901", _com_error::kFail,
         "EFI_TRANSFER_TIMEOUT must be a whole number of seconds (0: no limit), not \"12345678901\""},
        {"EFI_TRANSFER_SPEED_FLOOR", "1024/s", _com_error::kFail,
         "EFI_TRANSFER_SPEED_FLOOR must be BYTES/SECONDS (0/0: no floor), not \"1024/s\""},
        {"EFI_TRANSFER_SPEED_FLOOR", "/1", _com_error::kFail,
         "EFI_TRANSFER_SPEED_FLOOR must be BYTES/SECONDS (0/0: no floor), not \"/1\""},
        {"EFI_TRANSFER_LOCK_TIMEOUT", "0", _com_error::kFail,
         "EFI_TRANSFER_LOCK_TIMEOUT must be a whole number of seconds from 1, not \"0\""},
        // A value too long to show whole is cut.
        {"EFI_TRANSFER_CONNECT_TIMEOUT", "0123456789012345678901234567890123456789012", _com_error::kFail,
         "must be a whole number of seconds, not \"0123456789012345678901234567890123456...\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
        ScopedEnv setting(c.variable, c.value);
        const std::string text = ExpectDownloadFails(Url("/trickle"), c.hr);
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }
}

TEST_F(Transfer, AFileThatCannotGrowIsAnErrorNamingItAndIsRemoved) {
    // A file-size limit fails the writes as a full disk does, without a file
    // system of the test's own.
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 64 * 1024;
    // One file fails while it arrives, the other only when its last block
    // is written out.
    for (std::size_t size : {std::size_t{1} << 20, std::size_t{100} << 10}) {
        WriteFile(Root() / "grow.bin", redirect_test::Pattern(size));
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        const std::string text = ExpectDownloadFails(Url("/grow.bin"), static_cast<std::int32_t>(0x80030000u | EFBIG));
        ::setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_NE(text.find("cannot write " + (TmpDir() / "QL").string()), std::string::npos) << text;
    }
    std::signal(SIGXFSZ, previous);
}

TEST_F(Transfer, ComponentNeverWritesOrReadsThroughASymbolicLink) {
    const fs::path target = m_scratch.path() / "precious.txt";
    const fs::path link = m_scratch.path() / "QLswapped";
    WriteFile(target, "precious");
    fs::create_symlink(target, link);
    WriteFile(Root() / "ok.bin", "fine");
    auto transfer = NewTransfer();
    ASSERT_EQ(transfer->OpenURL(Url("/ok.bin").c_str(), 0, nullptr), Vrn::Transfer::kOk);
    EXPECT_LT(transfer->DownloadToFile(link.c_str()), 0);
    EXPECT_EQ(ReadFile(target), "precious");
    ASSERT_EQ(transfer->OpenURL(Url("/up/linked.bin").c_str(), 0, nullptr), Vrn::Transfer::kOk);
    EXPECT_LT(transfer->UploadFromFile(link.c_str()), 0);
    EXPECT_FALSE(fs::exists(Root() / "up" / "linked.bin"));
}

TEST_F(Transfer, AbsoluteUrlWithASpaceIsFetched) {
    WriteFile(DavRoot() / "a b.dat", "spaced");
    CHTTPRedirector r(DavUrl("/a b.dat").c_str(), "", CHTTPRedirector::eRead);
    EXPECT_STREQ(r.GetURL(), DavUrl("/a%20b.dat").c_str());
    EXPECT_EQ(ReadFile(r.GetFullFileName()), "spaced");
}

TEST_F(Transfer, ShortBodyRaises) { ExpectDownloadFails(Url("/short"), 0); }

TEST_F(Transfer, ClosedPortRaises) {
    const std::string url = "http://127.0.0.1:" + std::to_string(redirect_test::FreePort()) + "/a.bin";
    ExpectDownloadFails(url, static_cast<std::int32_t>(0x80040200u + 7));  // could not connect
}

TEST_F(Transfer, FailedWriteBackKeepsTheEdit) {
    const std::string content = redirect_test::Pattern(4096);
    // Each refusal says what it means for the file written; a status that
    // says nothing more is named by its number.
    const std::tuple<const char*, int, const char*> cases[] = {
        {"/readonly/a.bin", 403, "the server does not allow this resource to be written (server answered 403)"},
        {"/static/a.bin", 405, "the server does not accept uploads to this URL (server answered 405)"},
        {"/dav/collection/", 409,
         "the resource conflicts with what the server holds: a folder on its path is missing, or a folder has its "
         "name (server answered 409)"},
        {"/small/a.bin", 413, "the file is larger than the server accepts (server answered 413)"},
        {"/dav/absent/a.bin", 500, "server answered 500"},
        {"/fail/a.bin", 500, "server answered 500"},
        {"/full/a.bin", 507, "the server has no room left to store the file (server answered 507)"},
    };
    for (const auto& [path, code, reason] : cases) {
        const auto [hr, text] = Upload(Nginx().Url(path), content);
        EXPECT_EQ(hr, Status(code)) << text;
        EXPECT_TRUE(text.starts_with("PUT " + Nginx().Url(path) + ": " + reason)) << text;
    }
    EXPECT_EQ(Upload(Nginx().Url("/dav/a.bin"), content).first, 0);
    EXPECT_TRUE(ReadFile(NginxRoot() / "dav" / "a.bin") == content);
}

TEST_F(Transfer, WriteBackOfACopyReadReplacesOnlyTheVersionRead) {
    struct Case {
        const char* name;
        std::uint32_t flags;
        bool changedMeanwhile;  // by another client, keeping the date to the second
        std::int32_t hr;
        const char* logged;  // the requests after the download
    };
    const std::uint32_t readWrite = CHTTPRedirector::eRead | CHTTPRedirector::eWrite;
    const Case cases[] = {
        // A strong ETag is checked before sending and required by the PUT.
        {"v-etag.txt", readWrite, true, Status(412), "HEAD /v-etag.txt\n"},
        {"v-same.txt", readWrite, false, 0, "HEAD /v-same.txt\nPUT /v-same.txt If-Match\n"},
        // A date cannot tell a change in the same second: the body is read
        // again and compared with the one read first.
        {"dated-v.txt", readWrite, true, Status(412), "GET /dated-v.txt\n"},
        {"dated-same.txt", readWrite, false, 0, "GET /dated-same.txt\nPUT /dated-same.txt\n"},
        // A compressed body's ETag is not the plain file's: the plain body
        // read again gives the ETag the PUT requires.
        {"gz-same.txt", readWrite, false, 0, "GET /gz-same.txt\nPUT /gz-same.txt If-Match\n"},
        {"gz-v.txt", readWrite, true, Status(412), "GET /gz-v.txt\n"},
        {"v-blind.txt", CHTTPRedirector::eWrite, true, 0, "PUT /v-blind.txt\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = Root() / c.name;
        WriteFile(file, "read");
        const auto date = fs::file_time_type::clock::now() - std::chrono::hours(1);
        fs::last_write_time(file, date);
        fs::remove(Root() / "requests.log");
        std::string text;
        std::int32_t hr = 0;
        std::string temp;
        try {
            CHTTPRedirector r(c.name, Url("/").c_str(), c.flags);
            temp = r.GetFullFileName();
            if (c.changedMeanwhile) {
                WriteFile(file, "another client's change");
                fs::last_write_time(file, date);
            }
            WriteFile(temp, "my edit");
        } catch (const _com_error& e) {
            hr = e.Error();
            text = e.ErrorMessage();
        }
        EXPECT_EQ(hr, c.hr) << text;
        const std::string requests = Requests();
        const std::size_t download = requests.find("GET /" + std::string(c.name) + "\n");
        EXPECT_EQ(download == std::string::npos ? requests : requests.substr(requests.find('\n', download) + 1),
                  c.logged);
        if (c.hr == 0) {
            EXPECT_EQ(ReadFile(file), "my edit");
            continue;
        }
        EXPECT_EQ(ReadFile(file), "another client's change");
        EXPECT_NE(text.find("the resource changed on the server since it was read"), std::string::npos) << text;
        EXPECT_NE(text.find("; the local copy is kept at " + temp), std::string::npos) << text;
        EXPECT_EQ(ReadFile(temp), "my edit");
        fs::remove(temp);
    }
}

TEST_F(Transfer, RelativeNamesAreTheFilesTheyName) {
    for (const char* name : {"report#1.csv", "100%.txt", "10:30 notes.txt"}) {
        SCOPED_TRACE(name);
        const auto [hr, text] = Upload(name, name, Nginx().Url("/dav/"));
        EXPECT_EQ(hr, 0) << text;
        EXPECT_EQ(ReadFile(NginxRoot() / "dav" / name), name);
        CHTTPRedirector r(name, Nginx().Url("/dav/").c_str(), CHTTPRedirector::eRead);
        EXPECT_EQ(ReadFile(r.GetFullFileName()), name);
    }
    EXPECT_FALSE(fs::exists("10:30 notes.txt")) << "written to the working directory";
}

TEST_F(Transfer, TrustedCertificatesComeFromTheCurlToolsVariables) {
    const fs::path certDir = m_scratch.path() / "certs";
    fs::create_directory(certDir);
    fs::copy_file(Nginx().CertificatePath(), certDir / "server.pem");
    const char* rehash[] = {"openssl", "rehash", certDir.c_str(), nullptr};
    ASSERT_TRUE(redirect_test::RunQuietly(rehash));
    WriteFile(NginxRoot() / "dav" / "tls.txt", "over TLS");
    const std::string cert = Nginx().CertificatePath().string();
    struct Case {
        const char* bundle;
        const char* file;
        const char* dir;
        std::int32_t hr;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, static_cast<std::int32_t>(0x80040200u + 60)},  // unknown CA
        {cert.c_str(), nullptr, nullptr, 0},
        {nullptr, cert.c_str(), nullptr, 0},
        {nullptr, nullptr, certDir.c_str(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bundle ? "CURL_CA_BUNDLE " : "") + (c.file ? "SSL_CERT_FILE " : "") +
                     (c.dir ? "SSL_CERT_DIR" : ""));
        ScopedEnv bundle("CURL_CA_BUNDLE", c.bundle), file("SSL_CERT_FILE", c.file), dir("SSL_CERT_DIR", c.dir);
        if (c.hr != 0) {
            ExpectDownloadFails(Nginx().TlsUrl("/dav/tls.txt"), c.hr);
            continue;
        }
        CHTTPRedirector r(Nginx().TlsUrl("/dav/tls.txt").c_str(), "", CHTTPRedirector::eRead);
        EXPECT_EQ(ReadFile(r.GetFullFileName()), "over TLS");
    }
}

TEST_F(Transfer, RedirectsNeverLeaveTlsAndCredentialsStayWithTheirServer) {
    ScopedEnv bundle("CURL_CA_BUNDLE", Nginx().CertificatePath().c_str());
    WriteFile(NginxRoot() / "dav" / "plain.txt", "unencrypted");
    const std::string text = ExpectDownloadFails(Nginx().TlsUrl("/tohttp/plain.txt"), 0);
    EXPECT_NE(text.find("redirected to an unencrypted protocol"), std::string::npos) << text;
    const std::string login = "alice:s3cret@";
    const std::string http = Nginx().Url("/").insert(7, login);
    struct Case {
        std::string url;
        std::int32_t hr;
        const char* stored;  // under NginxRoot()
    };
    const Case cases[] = {
        {Nginx().TlsUrl("/tohttp307/put.txt"), static_cast<std::int32_t>(0x80040200u + 1), "dav/put.txt"},
        {http + "auth/direct.txt", 0, "auth/direct.txt"},
        {http + "r307auth/t307.txt", 0, "auth/t307.txt"},
        {http + "r308auth/t308.txt", 0, "auth/t308.txt"},
        {http + "r307tls/other.txt", Status(401), "auth/other.txt"},  // another scheme and port
    };
    for (const Case& c : cases) {
        const auto [hr, error] = Upload(c.url, "payload");
        EXPECT_EQ(hr, c.hr) << error;
        EXPECT_EQ(fs::exists(NginxRoot() / c.stored), c.hr == 0) << c.url;
        EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
    }
}

TEST_F(Transfer, RequestsNameTheirAgentAndCompressedBodiesArriveDecoded) {
    const std::string original = "a line that compresses well\n" + std::string(4000, 'z');
    WriteFile(NginxRoot() / "gz" / "t.txt", original);
    const std::string plain = (NginxRoot() / "gz" / "t.txt").string();
    const char* gzip[] = {"gzip", "-kn", plain.c_str(), nullptr};
    ASSERT_TRUE(redirect_test::RunQuietly(gzip));
    CHTTPRedirector agent(Nginx().Url("/agent").c_str(), "", CHTTPRedirector::eRead);
    const std::string headers = ReadFile(agent.GetFullFileName());
    EXPECT_TRUE(headers.starts_with("efi/" EFI_VERSION_STRING "|")) << headers;
    EXPECT_NE(headers.find("gzip"), std::string::npos) << headers;
    CHTTPRedirector compressed(Nginx().Url("/gz/t.txt").c_str(), "", CHTTPRedirector::eRead);
    EXPECT_TRUE(ReadFile(compressed.GetFullFileName()) == original) << "stored compressed";
    EXPECT_EQ(fs::path(compressed.GetFullFileName()).extension(), ".txt");
}

// A thread's downloads reuse its connections; another thread never takes
// them over (the transport cannot share a connection between threads).
TEST_F(Transfer, ConnectionsAreKeptPerThread) {
    auto connection = [] {
        CHTTPRedirector r(Nginx().Url("/connection").c_str(), "", CHTTPRedirector::eRead);
        return ReadFile(r.GetFullFileName());
    };
    const std::string first = connection();
    EXPECT_EQ(connection(), first);
    std::string other;
    std::thread([&] { other = connection(); }).join();
    EXPECT_NE(other, first);
    EXPECT_EQ(connection(), first);
    // Nor does a forked child speak over its parent's connection, whose
    // socket the two processes share.
    const pid_t child = ::fork();
    if (child == 0) {
        std::string own;
        try {
            own = connection();
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(own.empty() ? 2 : own == first ? 1 : 0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << " (exit 1: the child came over its parent's connection; 2: it read nothing; "
        << "3: its download threw)";
    EXPECT_EQ(connection(), first);
}

#ifdef EFI_CALL_BINARY
TEST_F(Transfer, InterruptedEfiCallLeavesNoTemporaryFileAndEndsByTheSignal) {
    struct Case {
        int signal;
        const char* function;
        std::string url;
        const char* request;  // logged once the transfer is under way
    };
    const Case cases[] = {
        {SIGTERM, "fetch", Url("/trickle"), "GET /trickle"},
        {SIGINT, "store", Url("/hold"), "PUT /hold"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        fs::remove(Root() / "requests.log");
        const char* argv[] = {EFI_CALL_BINARY, "--ext", EFI_TRANSFER_MODULE, c.function, c.url.c_str(), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, EFI_CALL_BINARY, nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (Requests().find(c.request) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_NE(Requests().find(c.request), std::string::npos) << "the transfer never began";
        ::kill(pid, c.signal);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "status " << status;
        EXPECT_EQ(TempFiles(), 0);
    }
}
#endif

TEST_F(Transfer, ComponentKeepsItsFileEmptyAfterAFailure) {
    std::unique_ptr<Vrn::Transfer::IComponent> object;
    ASSERT_EQ(Vrn::Transfer::CreateInstance(Vrn::Transfer::kClassId, object), Vrn::Transfer::kOk);
    ASSERT_EQ(object->Run(), Vrn::Transfer::kOk);
    std::unique_ptr<Vrn::Transfer::ITransfer> transfer;
    ASSERT_EQ(object->QueryInterface(Vrn::Transfer::kInterfaceId, transfer), Vrn::Transfer::kOk);
    EXPECT_EQ(object->QueryInterface("{00000000-0000-0000-0000-000000000000}", transfer), Vrn::Transfer::kNoInterface);
    ASSERT_EQ(object->QueryInterface(Vrn::Transfer::kInterfaceId, transfer), Vrn::Transfer::kOk);

    const fs::path file = m_scratch.path() / "out.bin";
    WriteFile(file, "stale content");
    EXPECT_EQ(transfer->DownloadToFile(file.c_str()), Vrn::Transfer::kUnexpected) << "no URL open yet";
    for (const char* failing : {"/short", "/status/206"}) {
        WriteFile(file, "stale content");
        ASSERT_EQ(transfer->OpenURL(Url(failing).c_str(), 0, nullptr), Vrn::Transfer::kOk);
        EXPECT_LT(transfer->DownloadToFile(file.c_str()), 0);
        EXPECT_EQ(fs::file_size(file), 0u) << failing;
        EXPECT_STRNE(transfer->GetErrorText(), "");
    }

    WriteFile(Root() / "ok.bin", "fine");
    ASSERT_EQ(transfer->OpenURL(Url("/ok.bin").c_str(), 0, nullptr), Vrn::Transfer::kOk);
    EXPECT_EQ(transfer->DownloadToFile(file.c_str()), Vrn::Transfer::kOk);
    EXPECT_STREQ(transfer->GetErrorText(), "");
    EXPECT_EQ(ReadFile(file), "fine");
    EXPECT_LT(transfer->UploadFromFile((m_scratch.path() / "absent").c_str()), 0);

    std::unique_ptr<Vrn::Transfer::IComponent> none;
    EXPECT_EQ(Vrn::Transfer::CreateInstance("{00000000-0000-0000-0000-000000000000}", none),
              Vrn::Transfer::kClassNotRegistered);
    EXPECT_EQ(object->QueryInterface(nullptr, transfer), Vrn::Transfer::kPointer);
}

// What a caller can get wrong is refused with its reason, and the
// component goes on: no URL, no file, no URL opened yet, a version it did
// not hand out (another header, or a second header smuggled in).
TEST_F(Transfer, ACallersMistakesAreRefusedWithTheirReason) {
    auto transfer = NewTransfer();
    const fs::path file = m_scratch.path() / "up.bin";
    WriteFile(file, "body");
    std::int32_t status = -1;
    EXPECT_EQ(transfer->UploadFromFile(file.c_str()), Vrn::Transfer::kUnexpected);
    EXPECT_STREQ(transfer->GetErrorText(), "no URL is open");
    EXPECT_EQ(transfer->OpenURL(nullptr, 0, &status), Vrn::Transfer::kPointer);
    EXPECT_STREQ(transfer->GetErrorText(), "no URL given");
    EXPECT_EQ(status, 0);
    ASSERT_EQ(transfer->OpenURL(Url("/up.bin").c_str(), 0, nullptr), Vrn::Transfer::kOk);
    EXPECT_EQ(transfer->DownloadToFile(nullptr), Vrn::Transfer::kPointer);
    EXPECT_STREQ(transfer->GetErrorText(), "no file given");
    EXPECT_EQ(transfer->UploadFromFile(nullptr), Vrn::Transfer::kPointer);
    EXPECT_STREQ(transfer->GetErrorText(), "no file given");
    for (const char* version : {"X-Other: 1", "If-Match: \"a\"\r\nX-Other: 1", "If-Unmodified-Since: x\ny"}) {
        SCOPED_TRACE(version);
        EXPECT_EQ(transfer->RequireVersion(version), _com_error::kFail);
        EXPECT_STREQ(transfer->GetErrorText(), "not a version this component named");
    }
    EXPECT_EQ(transfer->RequireVersion(nullptr), Vrn::Transfer::kOk);
    EXPECT_EQ(transfer->UploadFromFile(file.c_str()), Vrn::Transfer::kOk) << transfer->GetErrorText();
    EXPECT_EQ(ReadFile(Root() / "up.bin"), "body");
}

TEST_F(Transfer, ProtocolsOtherThanResourceTransfersAreRefused) {
    auto transfer = NewTransfer();
    const fs::path file = m_scratch.path() / "out.bin";
    ASSERT_EQ(transfer->OpenURL("dict://127.0.0.1:1/x", 0, nullptr), Vrn::Transfer::kOk);
    EXPECT_LT(transfer->DownloadToFile(file.c_str()), 0);
    // Secure transfers are tried: a closed port, not an unknown protocol.
    const std::string closed = std::to_string(redirect_test::FreePort());
    for (const char* scheme : {"sftp", "scp", "ftps"}) {
        SCOPED_TRACE(scheme);
        const std::string url = std::string(scheme) + "://127.0.0.1:" + closed + "/x";
        ASSERT_EQ(transfer->OpenURL(url.c_str(), 0, nullptr), Vrn::Transfer::kOk);
        EXPECT_EQ(transfer->DownloadToFile(file.c_str()), static_cast<std::int32_t>(0x80040200u + 7))
            << transfer->GetErrorText();
    }
}

}  // namespace
